// The notification service's place in the server: made at start-up with the SMTP settings reader
// and the public base address, and told when sessions and accounts end so that their live event
// streams close.
#include <string>

#include "internal/notify/notify.h"
#include "internal/server/internal.h"
#include "internal/server/mail.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

void Server::initNotify() {
  notify_ = std::make_unique<notifyState>(signin_->totpBox.With(secretbox::labels::SMTPPassword));
  loadSMTP();
  notify::Config cfg;
  cfg.Store = &Store;
  cfg.Now = now_;
  notifyState* n = notify_.get();
  cfg.SMTP = [n] { return n->smtpRuntime(); };
  cfg.BaseURL = [this] {
    std::string base = cmsPublicURL(Store);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  };
  notify_->svc = notify::New(std::move(cfg));
}

void Server::closeSessionStreams(std::string_view tokenHash) {
  notify_->svc->hub().CloseSession(tokenHash);
}

void Server::closeUserStreams(int64_t userID, std::string_view keepHash) {
  if (keepHash.empty()) return notify_->svc->hub().CloseUser(userID);
  notify_->svc->hub().CloseUserExcept(userID, keepHash);
}

}  // namespace tp::server
