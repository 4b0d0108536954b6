// libFuzzer target for the signed-token and key-set parsing of the sign-on module (built by
// scripts/fuzz-jose.sh, not by CMake).
//
// The input is a key set document and a compact token separated by the first newline. Besides
// "no crash, no leak, no read past the input" it checks what the parsers promise: a parsed token
// never has the algorithm "none", its signing input is the start of the token, every parsed key
// holds an OpenSSL key, and the signature and claim checks run on whatever parsed.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loginbridge/internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::string> kAlgs = {"RS256", "ES256", "EdDSA"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tp::sso;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view set = in.substr(0, nl);
  const std::string_view token = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  tp::Result<std::vector<jwk>> keys = parseKeySet(set);
  if (keys.ok()) {
    for (const jwk& k : *keys) check(k.key != nullptr);
  }
  tp::Result<jws> t = parseJWS(token);
  if (!t.ok()) return 0;
  std::string alg = t->alg;
  for (char& c : alg) c = char(std::tolower(static_cast<unsigned char>(c)));
  check(alg != "none");
  check(token.substr(0, t->signingInput.size()) == t->signingInput);
  check(token.size() > t->signingInput.size() && token[t->signingInput.size()] == '.');
  if (keys.ok()) verifySignature(*t, *keys, kAlgs);
  const tp::Time now = tp::FromUnix(1'700'000'000);
  (void)checkClaims(t->claims, "https://op.test", "app", now, false);
  std::string sub, sid;
  (void)checkLogoutClaims(t->claims, now, sub, sid);
  (void)identityFrom("p", t->claims);
  return 0;
}
