// Mail settings of package server (private header): the settings documents "smtp" and
// "notifications", the request body of the mail settings routes and the reader of the retention.
// The state that holds the settings in memory, `notifyState`, is in notify.h.
//
// Thread-safety: the records are plain values; `retentionDays` reads the store at every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/errors.h"
#include "internal/json/json.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// The settings document "smtp"; a removed configuration is stored as "{}".
struct smtpSettings {
  std::string Host;
  int Port = 0;
  std::string Security;     // "starttls", "tls" or "none"
  std::string Username;     // empty: no authentication
  std::string PasswordEnc;  // sealed with the SMTP box; empty: no password
  std::string FromName;
  std::string FromAddr;
  int64_t UpdatedAt = 0;
  std::string UpdatedBy;

  // Host, port and sender address are set.
  bool configured() const { return !Host.empty() && Port > 0 && !FromAddr.empty(); }

  static auto JSONFields() {
    return json::List{json::F("host", &smtpSettings::Host),
                      json::F("port", &smtpSettings::Port),
                      json::F("security", &smtpSettings::Security),
                      json::F("username", &smtpSettings::Username),
                      json::OmitEmpty("password_enc", &smtpSettings::PasswordEnc),
                      json::F("from_name", &smtpSettings::FromName),
                      json::F("from_addr", &smtpSettings::FromAddr),
                      json::F("updated_at", &smtpSettings::UpdatedAt),
                      json::F("updated_by", &smtpSettings::UpdatedBy)};
  }
};

// The settings document "notifications".
struct notifySettings {
  int64_t RetentionDays = 0;  // days a read notification is kept; below 1 means 90

  static auto JSONFields() { return json::List{json::F("retention_days", &notifySettings::RetentionDays)}; }
};

// The body of PUT "/api/v1/settings/mail" and of the test mail.
struct smtpInput {
  std::string Host;
  int Port = 0;
  std::string Security;
  std::string Username;
  std::string Password;  // in clear; empty keeps the stored one or means none
  bool ClearPassword = false;
  std::string FromName;
  std::string FromAddr;
  std::optional<int64_t> RetentionDays;  // PUT only

  static auto JSONFields() {
    return json::List{json::F("host", &smtpInput::Host),
                      json::F("port", &smtpInput::Port),
                      json::F("security", &smtpInput::Security),
                      json::F("username", &smtpInput::Username),
                      json::F("password", &smtpInput::Password),
                      json::F("clear_password", &smtpInput::ClearPassword),
                      json::F("from_name", &smtpInput::FromName),
                      json::F("from_addr", &smtpInput::FromAddr),
                      json::F("retention_days", &smtpInput::RetentionDays)};
  }
};

// Reads the "notifications" document: the retention in days (90 when missing, undecodable or
// below 1). Read at every use, never cached.
int64_t retentionDays(store::Store& st);

}  // namespace tp::server
