// Helpers of package notify, included only by its own files and tests.
//
// Thread-safety: stateless; all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "internal/base/errors.h"
#include "internal/notify/notify.h"

namespace tp::notify {

// The category with that ID and whether it exists (an unknown ID gives an empty row).
std::pair<Category, bool> categoryByID(std::string_view id);

// Replaces every "{name}" of the text by the parameter's text form (placeholders without a
// parameter stay); each placeholder of the text is filled once, left to right, so a value that
// holds "{title}" is not expanded again.
std::string fill(std::string_view text, const boost::json::object* params);
// A parameter's default text form: a text unchanged, a whole number without decimals, true/false.
std::string paramText(const boost::json::value& v);

// The keys of the English table, in table order (every language has the same keys).
std::vector<std::string> TextKeys();
// The text of key in exactly that language's table (no fallback); nullopt when missing.
std::optional<std::string> RawText(std::string_view lang, std::string_view key);

// The HTML page around content rows.
std::string page(std::string_view lang, std::string_view name, std::string_view workspace, std::string_view rows,
                 std::string_view footer);

// n random bytes as 2n lower-case hex digits.
std::string randHex(size_t n);

// Quoted-printable (RFC 2045) of text whose line ends are CR LF; soft breaks keep lines at 76.
std::string quotedPrintable(std::string_view text);
// The "From" value after "From: ": the display name (quoted, or Q-encoded words that keep only
// the characters a phrase allows) and the address in angle brackets. Encoded words are folded
// so that no line passes 76 characters.
std::string formatAddress(std::string_view name, std::string_view addr);
// The "Subject" value after "Subject: ": unchanged when plain printable ASCII, else Q-encoded
// words folded so that no line passes 76 characters.
std::string encodeSubject(std::string_view subject);

// The coded send error: code, the error's text as message, and param "error" with the same text.
Err smtpErr(std::string_view code, const Err& err);

// The SMTP authentication mechanisms. Start gives the mechanism name and the initial response
// (nullopt: none); Next answers one decoded server challenge.
struct plainAuth {
  std::string Username, Password;
  std::pair<std::string, std::optional<std::string>> Start() const;
  Result<std::string> Next(std::string_view challenge) const;
};
struct loginAuth {
  std::string Username, Password;
  std::pair<std::string, std::optional<std::string>> Start() const;
  Result<std::string> Next(std::string_view challenge) const;
};
// LOGIN only when the announced mechanisms hold LOGIN and not PLAIN (without regard to case).
bool chooseLogin(std::string_view mechanisms);

}  // namespace tp::notify
