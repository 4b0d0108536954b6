// The e-mail addresses and names that the account, user administration, group, SCIM and
// single-sign-on tests send through their routes: whichever road one takes, it ends the same way.
#pragma once

#include <string>

namespace tp::server {

struct addressCase {
  std::string text;
  bool kept;  // stored as sent; else refused as "user.emailInvalid" (or left out)
};

// Addresses that do not read as what they are, or name several recipients, and those the profile
// rules have always taken.
inline const addressCase kAddressCases[] = {
    {"ann\u202e@idp.test", false},  // right-to-left override
    {"ann\u200b@idp.test", false},  // zero-width space
    {"\ufeffann@idp.test", false},  // byte order mark
    {"ann\u00a0lee@idp.test", false},
    {"ann@idp\u3000test", false},
    {"ann\u2066@idp.test", false},  // isolate
    {"ann\u200f@idp.test", false},  // right-to-left mark
    {"ann@idp.test,eve@evil.test", false},
    {"ann@idp.test;eve@evil.test", false},
    {"\"ann\"@idp.test,eve@evil.test", false},
    {"a@b", true},
    {"zo\u00eb@ex\u00e4mple.org", true},
    {"\"ann,lee\"@idp.test", true},
    {"ann.lee+tag@idp.test", true},
    {"a@" + std::string(252, 'b'), true},  // 254 bytes
};

struct nameCase {
  std::string in;
  std::string want;  // "": nothing visible is left
};

// Display and group names: overrides, isolates, marks and zero-width characters are dropped; a
// joiner stays where a script or an emoji needs it. Each kept name differs from the others in
// more than letter case (group names are unique so).
inline const nameCase kNameCases[] = {
    {"adm\u202enimda", "admnimda"},
    {"\u2066Eve\u2069 Lee\u200f", "Eve Lee"},
    {"A\u200bnn\ufeff Lee", "Ann Lee"},
    {"Jo\u200dhn", "John"},      // a joiner between Latin letters
    {"Bo\u200cb\ufe0f", "Bob"},  // a non-joiner between them, a selector after one
    {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
     "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645"},      // Persian: the non-joiner stays
    {"\u0915\u094d\u200d\u0937", "\u0915\u094d\u200d\u0937"},  // Devanagari: the joiner after the virama
    {"Kim \U0001F469\u200d\U0001F4BB", "Kim \U0001F469\u200d\U0001F4BB"},
    {"\u200e\u202a\u200b\u2069", ""},
};

}  // namespace tp::server
