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
    {"ann\u2800@idp.test", false},  // blank Braille pattern
    {"ann@idp\ufff9.test", false},  // interlinear annotation anchor
    {"\ufffaann@idp.test", false},
    {"ann@idp.test\ufffb", false},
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

// Display and group names: overrides, isolates, marks, zero-width characters and what only shows
// as blank are dropped; a joiner or tag stays where a script or an emoji needs it. Each kept name differs from the
// others in more than letter case (group names are unique so).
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
    {"Isla \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
     "Isla \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"},  // a subdivision flag
    {"\u0d9a\u200d\u0dca\u0dc0", "\u0d9a\u200d\u0dca\u0dc0"},  // Sinhala: the joiner before al-lakuna
    {"Ruth\u2800Ng\ufff9\ufffa\ufffb", "RuthNg"},              // what only shows as blank
    {"\u200e\u202a\u200b\u2069", ""},
    {"\u2800\ufff9 \ufffb", ""},
};

}  // namespace tp::server
