// The one validator of an account's profile fields, and the audit diff of a profile change.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/server/signin.h"

namespace tp::server {

namespace {

// Both user name limits count code points and are inclusive; profile::apply also sends them along
// in its refusal.
constexpr int kUsernameMin = 2;
constexpr int kUsernameMax = 64;
// Compared with the byte size of the address, unlike the name limits, which count decoded code
// points.
constexpr size_t kEmailMaxBytes = 254;
constexpr size_t kDisplayNameMax = 100;

// The characters of a user name; the length (2 to 64 characters) is counted apart, since a
// bounded repetition of these large classes makes the matcher's automaton huge.
const RE2& usernameChars() {
  // Built on the first call and kept for later ones. The pattern needs no anchors because
  // validUsername uses FullMatch, which has to cover the whole name.
  static const RE2 re(R"([\p{L}\p{N}._@-]+)");
  return re;
}

}  // namespace

namespace {

// A character an address may not hold because a reader cannot see it or it breaks a header.
bool hiddenInAddress(char32_t r) {
  return auth::IsControl(r) || auth::IsSpace(r) || auth::ShowsBlank(r) || auth::IsDefaultIgnorable(r);
}

}  // namespace

bool validEmail(std::string_view e) {
  if (e.size() > kEmailMaxBytes) return false;
  if (e.find_first_of(" <>") != std::string_view::npos) return false;
  // This also turns away the empty string, so the front() and back() calls below always have a
  // character to read.
  if (e.find('@') == std::string_view::npos) return false;
  if (e.front() == '@' || e.back() == '@') return false;
  for (char32_t r : auth::DecodeUTF8(e)) {
    if (hiddenInAddress(r)) return false;
  }
  // A "," or ";" makes a list of addresses, except inside a quoted local part ("a,b"@x).
  size_t from = 0;
  if (e.front() == '"') {
    for (size_t i = 1; i < e.size(); i++) {
      if (e[i] == '\\') {
        i++;
      } else if (e[i] == '"') {
        // The separator search starts after the closing quote: for "a,b"@x the quote closes at
        // index 4, from becomes 5 and only @x is searched. Without a closing quote from stays 0,
        // and a comma anywhere refuses the address.
        from = i + 1;
        break;
      }
    }
  }
  return e.find_first_of(",;", from) == std::string_view::npos;
}

// Expects an address that validEmail has refused. The detailed answer is given only when a hidden
// character is the remaining cause; excess length, a space or an angle bracket gets the plain
// message.
Err emailRefusal(std::string_view e) {
  std::u32string runes = auth::DecodeUTF8(e);
  auto first = std::find_if(runes.begin(), runes.end(), hiddenInAddress);
  if (e.size() > kEmailMaxBytes || e.find_first_of(" <>") != std::string_view::npos || first == runes.end()) {
    return apierr::New("user.emailInvalid", "invalid e-mail address");
  }
  std::u32string marked;
  for (char32_t r : runes) marked += hiddenInAddress(r) ? U'\u25AE' : r;
  // The position counts code points from 1, so a hidden second character reports 2.
  return apierr::New("user.emailInvalid", "invalid e-mail address", "reason", "invisible", "char",
                     fmt::format("U+{:04X}", uint32_t(*first)), "position", int64_t(first - runes.begin()) + 1,
                     "marked", auth::EncodeUTF8(marked));
}

bool validUsername(std::string_view name) {
  // Counting decoded code points keeps the limits independent of byte length: one two-byte letter
  // is one character and too short.
  size_t n = auth::DecodeUTF8(name).size();
  return n >= size_t(kUsernameMin) && n <= size_t(kUsernameMax) && RE2::FullMatch(name, usernameChars());
}

// Fields that are not set stay untouched. Each field is written as soon as it passes, so a refused
// Email can leave a new Username in u; use u only after success.
Err profile::apply(store::User& u) const {
  if (Username) {
    std::string name(auth::TrimSpace(*Username));
    if (!validUsername(name)) {
      return apierr::New("user.usernameInvalid", "username: 2–64 characters, letters, digits and . _ @ - only", "min",
                         kUsernameMin, "max", kUsernameMax);
    }
    u.Username = std::move(name);
  }
  if (Email) {
    std::string email(auth::TrimSpace(*Email));
    // An empty address is accepted and clears the stored one.
    if (!email.empty() && !validEmail(email)) return emailRefusal(email);
    u.Email = std::move(email);
  }
  if (DisplayName) {
    std::string display = auth::VisibleName(*DisplayName);
    // The limit applies to the text VisibleName returns, which is what gets stored, not to the raw
    // input.
    if (auth::DecodeUTF8(display).size() > kDisplayNameMax) {
      return apierr::New("user.displayNameTooLong", "display name too long (max. 100 characters)", "max",
                         static_cast<int>(kDisplayNameMax));
    }
    u.DisplayName = std::move(display);
  }
  if (Locale) {
    bool known = false;
    for (std::string_view l : kLocales) known = known || *Locale == l;
    if (!known) return apierr::New("user.localeInvalid", "unknown interface language", "value", *Locale);
    u.Locale = *Locale;
  }
  if (Role) {
    if (*Role != "admin" && *Role != "user") {
      return apierr::New("user.roleInvalid", "role must be admin or user", "value", *Role);
    }
    u.Role = *Role;
  }
  return {};
}

// Unchanged fields are left out, so an empty object means no difference. Changing only the role
// from user to admin gives one key, role, with from and to.
boost::json::object changes(const store::User& before, const store::User& after) {
  boost::json::object diff;
  // A profile field reaches the audit diff only through a row here.
  const std::pair<const char*, std::string store::User::*> fields[] = {
      {"username", &store::User::Username}, {"email", &store::User::Email}, {"display_name", &store::User::DisplayName},
      {"locale", &store::User::Locale},     {"role", &store::User::Role},
  };
  for (const auto& [key, member] : fields) {
    if (before.*member == after.*member) continue;
    diff[key] = boost::json::object{{"from", before.*member}, {"to", after.*member}};
  }
  return diff;
}

}  // namespace tp::server
