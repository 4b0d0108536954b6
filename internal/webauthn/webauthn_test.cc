/*
 * Feeds VerifyRegistration and VerifyAssertion with responses assembled in memory from software
 * keys, so no browser or authenticator is involved. Reg and Assert start from valid client data;
 * MakeReg and MakeAssert fill in the rest, and a test then spoils one or more parts and compares
 * the error that comes back. Where several parts are broken at once, the expected error pins the
 * order of the checks: client data, authenticator data length, RP ID hash, presence flags, public
 * key, signature, counter. A new case should therefore break nothing that is checked before its
 * target.
 */
#include "internal/webauthn/webauthn.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/webauthn/internal.h"
#include "internal/webauthn/testauth.h"

namespace tp::webauthn {
namespace {

using namespace testing;
using namespace testing::cbor;

constexpr std::string_view kRP = "example.org";
// The port is part of the origin but not of the RP ID above. The origin must match as a whole, so
// dropping the port or adding a slash is already a mismatch.
constexpr std::string_view kOrigin = "https://example.org:8443";
// The explicit length is needed because of the zero byte in the middle: built from the bare
// literal, the string would end after its first byte.
const std::string kE65537("\x01\x00\x01", 3);
// Unpadded on purpose: 43 characters leave room for exactly one "=", which the "challenge padded"
// case adds to show that the text is compared as it stands, not by its decoded bytes.
constexpr std::string_view kChallenge = "dGhlIGNoYWxsZW5nZSBieXRlcyBhcmUgaGVyZSEhISE";

// The keys are built once, on the first call, and live until the program ends, so references to
// them stay valid and two calls with the same algorithm give the same key pair. Any value other
// than -7 and -8 selects the RSA key.
const SoftKey& Key(int64_t alg) {
  static const SoftKey es(-7), ed(-8), rs(-257);
  return alg == -7 ? es : alg == -8 ? ed : rs;
}

// One registration: client data JSON and attestation object.
struct Reg {
  std::string clientData = ClientData("webauthn.create", kChallenge, kOrigin);
  // Empty until MakeReg or a test fills it; an empty object is itself one of the error cases.
  std::string attestation;
  Result<Credential> Verify() const { return VerifyRegistration(clientData, attestation, kChallenge, kOrigin, kRP); }
};

// Builds from the inside out: the attested credential goes into the authenticator data, and that
// into the attestation object. The id and key bytes are passed on unchecked, so a test can plant a
// malformed key here and let the verifier find it. Bytes in "after" follow the key.
Reg MakeReg(std::string_view credID, std::string_view cose, uint8_t flags = kUP | kUV | kAT, uint32_t count = 0,
            std::string_view after = {}) {
  Reg r;
  r.attestation = AttObject(AuthData(kRP, flags, count, Attested(credID, cose, after)));
  return r;
}

// One sign-in against a stored credential, signed by the software key unless changed.
struct Assert {
  Credential cred;
  std::string clientData = ClientData("webauthn.get", kChallenge, kOrigin);
  std::string authData;
  std::string signature;
  Result<uint32_t> Verify() const {
    return VerifyAssertion(cred, clientData, authData, kChallenge, signature, kOrigin, kRP);
  }
};

// Signs the authenticator data followed by the SHA-256 of the client data, which is what the
// verifier recomputes. Flags and host are parameters so that a response can be wrong in these and
// still carry a good signature. Changing authData or clientData afterwards makes the signature
// stale, while changing cred.SignCount does not, since the stored counter is not signed.
Assert MakeAssert(const SoftKey& key, uint32_t stored, uint32_t count, uint8_t flags = kUP | kUV,
                  std::string_view rp = kRP) {
  Assert a;
  a.cred = Credential{"cred-1", key.Cose(), key.alg(), stored};
  a.authData = AuthData(rp, flags, count);
  a.signature = key.Sign(a.authData + Sha256(a.clientData));
  return a;
}

TEST(WebAuthn, RegisterAndSignInPerAlgorithm) {
  for (int64_t alg : {-7, -8, -257}) {
    SCOPED_TRACE(alg);
    const SoftKey& key = Key(alg);
    // Extension outputs after the key are neither stored nor checked.
    const std::string ext = Map({{Text("credProtect"), Int(2)}});
    const std::string credID(64, '\x5a');
    // The flag 0x80 announces extension data, matching the bytes in ext. The key has no length
    // field of its own, so the verifier has to find its end by parsing the CBOR; the COSE
    // comparison below fails if extension bytes slip into the stored key.
    Result<Credential> cred = MakeReg(credID, key.Cose(), kUP | kUV | kAT | 0x80, 41, ext).Verify();
    ASSERT_TRUE(cred.ok()) << cred.error().Text();
    EXPECT_EQ(cred->ID, credID);
    EXPECT_EQ(cred->COSE, key.Cose());
    EXPECT_EQ(cred->Alg, alg);
    EXPECT_EQ(cred->SignCount, 41u);

    // Filled by hand instead of through MakeAssert so that the credential is the one registration
    // returned. The counter goes from 41 to 42, the smallest step that counts as an increase.
    Assert a;
    a.cred = *cred;
    a.authData = AuthData(kRP, kUP | kUV, 42);
    a.signature = key.Sign(a.authData + Sha256(a.clientData));
    Result<uint32_t> n = a.Verify();
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, 42u);

    // The last byte lies inside the signature value for all three algorithms; for ES256 it belongs
    // to s, so the DER framing stays intact and it is the mathematics that fails, not the parser.
    a.signature.back() ^= 0x01;
    EXPECT_EQ(a.Verify().error(), errSignature);
  }
}

// Client data checks shared by both ceremonies: each case edits valid client data.
TEST(WebAuthn, ClientDataMismatch) {
  const std::string chal(kChallenge);
  // Same length as the real challenge and different only in the last character, so a comparison
  // that stops early would let it through.
  const std::string otherChal = chal.substr(0, chal.size() - 1) + "B";
  const struct {
    const char* name;
    std::string create, get;  // client data for registration and sign-in
  } kCases[] = {
      {"swapped type", ClientData("webauthn.get", kChallenge, kOrigin),
       ClientData("webauthn.create", kChallenge, kOrigin)},
      {"challenge last char", ClientData("webauthn.create", otherChal, kOrigin),
       ClientData("webauthn.get", otherChal, kOrigin)},
      {"challenge longer", ClientData("webauthn.create", chal + "A", kOrigin),
       ClientData("webauthn.get", chal + "A", kOrigin)},
      {"challenge padded", ClientData("webauthn.create", chal + "=", kOrigin),
       ClientData("webauthn.get", chal + "=", kOrigin)},
      {"origin with slash", ClientData("webauthn.create", kChallenge, "https://example.org:8443/"),
       ClientData("webauthn.get", kChallenge, "https://example.org:8443/")},
      {"origin case", ClientData("webauthn.create", kChallenge, "https://Example.org:8443"),
       ClientData("webauthn.get", kChallenge, "https://Example.org:8443")},
      {"origin without port", ClientData("webauthn.create", kChallenge, "https://example.org"),
       ClientData("webauthn.get", kChallenge, "https://example.org")},
      {"not JSON", "{\"type\":", "{\"type\":"},
      {"not an object", "[]", "[]"},
      {"trailing garbage", ClientData("webauthn.create", kChallenge, kOrigin) + "x",
       ClientData("webauthn.get", kChallenge, kOrigin) + "x"},
      {"challenge a number", R"({"type":"webauthn.create","challenge":1,"origin":"https://example.org:8443"})",
       R"({"type":"webauthn.get","challenge":1,"origin":"https://example.org:8443"})"},
      {"origin missing", R"({"type":"webauthn.create","challenge":")" + chal + "\"}",
       R"({"type":"webauthn.get","challenge":")" + chal + "\"}"},
  };
  const SoftKey& key = Key(-8);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Everything else is broken too: the client data is checked first.
    Reg r = MakeReg("id", key.Cose(), kUP);
    r.clientData = c.create;
    // On its own this would give errAttestation, so getting errClientData proves which check runs
    // first.
    r.attestation = "";
    EXPECT_EQ(r.Verify().error(), errClientData);
    Assert a = MakeAssert(key, 0, 0, kUP);
    a.clientData = c.get;
    // Ten bytes are too few for authenticator data and would give errAuthData if they were looked
    // at before the client data.
    a.authData.resize(10);
    EXPECT_EQ(a.Verify().error(), errClientData);
  }
  EXPECT_EQ(errClientData.err().Text(), "webauthn: client data does not match (type, challenge or origin)");

  // Other members are ignored; of two equal members the later counts.
  Reg ok = MakeReg("id", key.Cose());
  // The first "type" is the wrong one and the second the right one, so the response passes only if
  // the later member wins. The nested object and the null show that unknown members may hold
  // values of any kind.
  ok.clientData = R"({"type":"webauthn.get","type":"webauthn.create","challenge":")" + std::string(kChallenge) +
                  R"(","origin":"https://example.org:8443",)" +
                  R"("tokenBinding":{"status":"present"},"topOrigin":null})";
  EXPECT_TRUE(ok.Verify().ok());
}

TEST(WebAuthn, RegistrationErrorsInOrder) {
  const SoftKey& ec = Key(-7);
  const std::string cose = ec.Cose();
  // Valid authenticator data for the cases that damage only the wrapper around it, so that their
  // error can come from nothing else.
  const std::string ad = AuthData(kRP, kUP | kUV | kAT, 0, Attested("id", cose));
  std::string offCurveY = ec.y();
  // For a given x only y and its negative lie on the curve, so flipping the lowest bit of y yields
  // a point of the right size that fails only the curve equation.
  offCurveY[31] ^= 0x01;
  const std::string pRaw(32, '\xff');  // x beyond the field prime
  // Takes its values already encoded as CBOR, so a case can pass the wrong type, such as text for
  // a curve or coordinate. Labels 1 and 3 are key type and algorithm; -1, -2 and -3 are curve, x
  // and y.
  const auto ecKey = [](std::string kty, std::string crv, std::string x, std::string y) {
    return Map({{Int(1), kty}, {Int(3), Int(-7)}, {Int(-1), crv}, {Int(-2), x}, {Int(-3), y}});
  };
  // For RSA the labels -1 and -2 mean modulus and exponent, not curve and x as in the other two
  // builders. The arguments are raw bytes because the cases vary only their lengths.
  const auto rsaKey = [](std::string n, std::string e) {
    return Map({{Int(1), Int(3)}, {Int(3), Int(-257)}, {Int(-1), Bytes(n)}, {Int(-2), Bytes(e)}});
  };
  // Curve 6 is Ed25519 and 4 is X25519. Both have 32-byte keys, so only the curve number tells a
  // signing key from a key agreement key.
  const auto okpKey = [](std::string crv, std::string x) {
    return Map({{Int(1), Int(1)}, {Int(3), Int(-8)}, {Int(-1), crv}, {Int(-2), x}});
  };
  const std::string x32 = Key(-8).x();

  // The attested part begins with a 16-byte AAGUID and a 2-byte id length, 18 bytes together. With
  // 17 bytes there is no credential at all, hence errNoCredential; with 18 bytes that announce a
  // 2-byte id but are followed by only one byte, the data is malformed, hence errAuthData.
  const struct {
    const char* name;
    std::string attestation;
    Err want;
  } kCases[] = {
      {"empty attestation object", "", errAttestation},
      {"indefinite-length map", "\xbf" + Text("authData") + Bytes(ad) + "\xff", errAttestation},
      {"attestation object is an array", Array({Bytes(ad)}), errAttestation},
      {"authData missing", Map({{Text("fmt"), Text("none")}}), errAttestation},
      {"authData is text", Map({{Text("authData"), Text(ad)}}), errAttestation},
      {"authData under an integer key", Map({{Int(1), Bytes(ad)}}), errAttestation},
      {"authData of 36 bytes", AttObject(ad.substr(0, 36)), errAuthData},
      {"rp id hash before flags", AttObject(AuthData("evil.example", kUP, 0)), errRPIDHash},
      {"presence without verification", AttObject(AuthData(kRP, kUP | kAT, 0, Attested("id", cose))), errPresence},
      {"verification without presence", AttObject(AuthData(kRP, kUV | kAT, 0, Attested("id", cose))), errPresence},
      {"flags before a bad key", AttObject(AuthData(kRP, kUP | kAT, 0, Attested("id", "\xff"))), errPresence},
      {"37 bytes, AT clear", AttObject(AuthData(kRP, kUP | kUV, 0)), errNoCredential},
      {"AT clear with attested bytes", AttObject(AuthData(kRP, kUP | kUV, 0, Attested("id", cose))), errNoCredential},
      {"attested part of 17 bytes", AttObject(AuthData(kRP, kUP | kUV | kAT, 0, std::string(17, 0))), errNoCredential},
      {"credential id length 0", AttObject(AuthData(kRP, kUP | kUV | kAT, 0, Attested("", cose))), errAuthData},
      {"credential id length 1024",
       AttObject(AuthData(kRP, kUP | kUV | kAT, 0, Attested(std::string(1024, 'i'), cose))), errAuthData},
      {"credential id beyond the data",
       AttObject(AuthData(kRP, kUP | kUV | kAT, 0, Attested("id", "").substr(0, 18) + "i")), errAuthData},
      {"no key after the id", MakeReg("id", "").attestation, errPublicKey},
      {"key not CBOR", MakeReg("id", "\x1c").attestation, errPublicKey},
      {"key is an array", MakeReg("id", Array({Int(1)})).attestation, errPublicKey},
      {"float in the key",
       MakeReg("id", ecKey(Int(2), Int(1), std::string("\xfa\x3f\x80\x00\x00", 5), Bytes(ec.y()))).attestation,
       errPublicKey},
      {"EC x of 33 bytes",
       MakeReg("id", ecKey(Int(2), Int(1), Bytes(std::string(1, '\0') + ec.x()), Bytes(ec.y()))).attestation,
       errPublicKey},
      {"EC y of 31 bytes", MakeReg("id", ecKey(Int(2), Int(1), Bytes(ec.x()), Bytes(ec.y().substr(1)))).attestation,
       errPublicKey},
      {"EC point off the curve", MakeReg("id", ecKey(Int(2), Int(1), Bytes(ec.x()), Bytes(offCurveY))).attestation,
       errPublicKey},
      {"EC x beyond the prime", MakeReg("id", ecKey(Int(2), Int(1), Bytes(pRaw), Bytes(ec.y()))).attestation,
       errPublicKey},
      {"EC curve 2", MakeReg("id", ecKey(Int(2), Int(2), Bytes(ec.x()), Bytes(ec.y()))).attestation, errPublicKey},
      {"EC curve as text", MakeReg("id", ecKey(Int(2), Text("P-256"), Bytes(ec.x()), Bytes(ec.y()))).attestation,
       errPublicKey},
      {"EC x as text", MakeReg("id", ecKey(Int(2), Int(1), Text(ec.x()), Bytes(ec.y()))).attestation, errPublicKey},
      {"alg -7 with kty 1", MakeReg("id", ecKey(Int(1), Int(1), Bytes(ec.x()), Bytes(ec.y()))).attestation,
       errPublicKey},
      {"alg missing", MakeReg("id", Map({{Int(1), Int(2)}, {Int(-1), Int(1)}})).attestation, errPublicKey},
      {"RSA modulus of 127 bytes", MakeReg("id", rsaKey(std::string(127, '\xc1'), kE65537)).attestation, errPublicKey},
      {"RSA modulus of 1025 bytes", MakeReg("id", rsaKey(std::string(1025, '\xc1'), kE65537)).attestation,
       errPublicKey},
      {"RSA exponent of 5 bytes",
       MakeReg("id", rsaKey(std::string(256, '\xc1'), std::string("\x01\x00\x00\x00\x01", 5))).attestation,
       errPublicKey},
      {"RSA exponent empty", MakeReg("id", rsaKey(std::string(256, '\xc1'), "")).attestation, errPublicKey},
      {"Ed25519 x of 31 bytes", MakeReg("id", okpKey(Int(6), Bytes(x32.substr(1)))).attestation, errPublicKey},
      {"Ed25519 x of 33 bytes", MakeReg("id", okpKey(Int(6), Bytes(x32 + "x"))).attestation, errPublicKey},
      {"OKP curve X25519", MakeReg("id", okpKey(Int(4), Bytes(x32))).attestation, errPublicKey},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The default client data is valid, so the attestation alone decides the outcome.
    Reg r;
    r.attestation = c.attestation;
    Result<Credential> got = r.Verify();
    // ASSERT rather than EXPECT: the next line reads the error, which exists only when the call
    // failed.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << got.error().Text();
  }
}

TEST(WebAuthn, RegistrationAccepts) {
  const SoftKey& ec = Key(-7);
  // A credential id of 1023 bytes.
  Result<Credential> longID = MakeReg(std::string(1023, 'i'), ec.Cose()).Verify();
  ASSERT_TRUE(longID.ok()) << longID.error().Text();
  // The longest id allowed; the error table refuses 1024, so the two tests together fix the limit
  // from both sides.
  EXPECT_EQ(longID->ID.size(), 1023u);

  // A 128-byte modulus with exponent 01 00 01 passes the key check.
  const std::string rsa = Map(
      {{Int(1), Int(3)}, {Int(3), Int(-257)}, {Int(-1), Bytes(std::string(128, '\xc1'))}, {Int(-2), Bytes(kE65537)}});
  // The counterpart of the refused 127-byte modulus. Registration only checks the shape of the key
  // here, so a made-up modulus will do.
  Result<Credential> small = MakeReg("id", rsa).Verify();
  ASSERT_TRUE(small.ok()) << small.error().Text();
  EXPECT_EQ(small->Alg, -257);

  // A repeated label keeps the last value, in registration and again at sign-in; the stored key is
  // the bytes exactly as sent.
  const std::string dup = Map({{Int(1), Int(2)},
                               {Int(3), Int(-8)},
                               {Int(-1), Int(1)},
                               {Int(-2), Bytes(ec.x())},
                               {Int(-3), Bytes(ec.y())},
                               {Int(3), Int(-7)}});
  Result<Credential> cred = MakeReg("id", dup).Verify();
  ASSERT_TRUE(cred.ok()) << cred.error().Text();
  // Label 3 appears twice, first as -8 and at the end as -7. A reader that kept the first value
  // could not arrive at -7.
  EXPECT_EQ(cred->Alg, -7);
  // Parsing the map and encoding it again would lose the repeated label, so this comparison holds
  // only if the original bytes are kept.
  EXPECT_EQ(cred->COSE, dup);
  Assert a = MakeAssert(ec, 0, 1);
  // Swapping the credential leaves the signature good, because MakeAssert signs with the key and
  // not with anything in cred. Sign-in now has to read the map with the repeated label itself.
  a.cred = *cred;
  EXPECT_TRUE(a.Verify().ok());

  // Attestation statement and format are not looked at; other flags are fine.
  Reg odd;
  // The statement is a number where a map belongs, and the flags 0xff announce extension data
  // although nothing follows the key. Neither stops the registration.
  odd.attestation = Map({{Text("fmt"), Text("packed")},
                         {Text("attStmt"), Int(5)},
                         {Text("authData"), Bytes(AuthData(kRP, 0xff, 3, Attested("id", ec.Cose())))}});
  EXPECT_TRUE(odd.Verify().ok());
}

TEST(WebAuthn, AssertionErrorsInOrder) {
  const SoftKey &ec = Key(-7), &ed = Key(-8), &rs = Key(-257);
  std::string offCurveY = ec.y();
  offCurveY[0] ^= 0x01;
  const std::string offCurve = Map(
      {{Int(1), Int(2)}, {Int(3), Int(-7)}, {Int(-1), Int(1)}, {Int(-2), Bytes(ec.x())}, {Int(-3), Bytes(offCurveY)}});
  const struct {
    const char* name;
    // Receives a valid ES256 sign-in with stored counter 0 and new counter 1. An edit either
    // changes single fields, which may leave the signature stale, or replaces the whole value with
    // a freshly signed one when the signature must stay good.
    std::function<void(Assert&)> edit;
    Err want;
  } kCases[] = {
      {"authenticator data of 36 bytes", [](Assert& a) { a.authData.resize(36); }, errAuthData},
      {"rp id hash before flags", [&](Assert& a) { a = MakeAssert(ec, 0, 1, kUP, "other.example"); }, errRPIDHash},
      {"presence without verification, good signature", [&](Assert& a) { a = MakeAssert(ec, 0, 1, kUP); }, errPresence},
      {"flags before a broken key",
       [&](Assert& a) {
         // Verification without presence, correctly signed, so the flags are the first thing
         // wrong; the broken key on the next line must not be reached.
         a = MakeAssert(ec, 0, 1, kUV);
         a.cred.COSE = "\xff";
       },
       errPresence},
      {"stored key not CBOR", [](Assert& a) { a.cred.COSE = ""; }, errPublicKey},
      {"stored key not a map", [](Assert& a) { a.cred.COSE = Int(1); }, errPublicKey},
      {"stored key off the curve", [&](Assert& a) { a.cred.COSE = offCurve; }, errPublicKey},
      {"key before signature",
       [&](Assert& a) {
         a.cred.COSE = offCurve;
         a.signature = "";
       },
       errPublicKey},
      {"alg -7 with an Ed25519 key",
       [&](Assert& a) {
         a = MakeAssert(ed, 0, 1);
         // The key bytes still describe a valid Ed25519 key, and the signature was made with it.
         // Only the separately stored algorithm disagrees, and that is reported as a bad
         // signature, not as a bad key.
         a.cred.Alg = -7;
       },
       errSignature},
      {"alg -257 with a P-256 key", [&](Assert& a) { a.cred.Alg = -257; }, errSignature},
      {"alg -8 with an RSA key",
       [&](Assert& a) {
         a = MakeAssert(rs, 0, 1);
         a.cred.Alg = -8;
       },
       errSignature},
      {"empty signature", [](Assert& a) { a.signature = ""; }, errSignature},
      {"raw r||s instead of DER", [](Assert& a) { a.signature = std::string(64, '\x42'); }, errSignature},
      {"DER with trailing byte", [](Assert& a) { a.signature += '\0'; }, errSignature},
      {"signature over other client data", [&](Assert& a) { a.signature = ec.Sign(a.authData + Sha256("{}")); },
       errSignature},
      {"RSA signature cut short",
       [&](Assert& a) {
         a = MakeAssert(rs, 0, 1);
         // An RSA signature is as long as the modulus, so one missing byte is enough to refuse it.
         a.signature.pop_back();
       },
       errSignature},
      {"signature before counter",
       [](Assert& a) {
         // Stored 9 against the new 1 would be a counter error, but the signature is damaged as
         // well and has to win: a counter from unsigned data means nothing.
         a.cred.SignCount = 9;
         // In a DER signature the bytes of r start at index 4, so index 8 lies inside r and the
         // framing stays readable.
         a.signature[8] ^= 0x10;
       },
       errSignature},
      {"same counter", [&](Assert& a) { a = MakeAssert(ec, 5, 5); }, ErrSignCounter},
      {"counter back to 0", [&](Assert& a) { a = MakeAssert(ec, 5, 0); }, ErrSignCounter},
      {"counter decreased", [&](Assert& a) { a = MakeAssert(ed, 0xffffffff, 1); }, ErrSignCounter},
  };
  // The last case, stored 0xffffffff and new 1, also guards against signed arithmetic: read as
  // signed, the stored value would be -1 and 1 would look like an increase.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Assert a = MakeAssert(ec, 0, 1);
    c.edit(a);
    Result<uint32_t> got = a.Verify();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << got.error().Text();
  }
  EXPECT_EQ(ErrSignCounter.err().Text(), "webauthn: signature counter did not increase (cloned authenticator?)");
}

TEST(WebAuthn, AssertionCounters) {
  // The new counter must be greater than the stored one, except that 0 after 0 passes, as
  // authenticators without a counter report 0 each time. The last pair sits at the top of the
  // 32-bit range.
  const struct { uint32_t stored, now; } kAccepted[] = {{0, 0}, {0, 7}, {5, 6}, {0xfffffffe, 0xffffffff}};
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.now);
    // Exactly 37 bytes, AT clear: sign-in accepts it.
    Assert a = MakeAssert(Key(-8), c.stored, c.now);
    // 32 bytes of RP ID hash, 1 of flags and 4 of counter make 37, the shortest authenticator data
    // there can be.
    ASSERT_EQ(a.authData.size(), 37u);
    Result<uint32_t> got = a.Verify();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.now);
  }
  // Attested data and other flag bits in sign-in authenticator data are covered by the signature
  // but otherwise ignored.
  const SoftKey& ec = Key(-7);
  // Put together by hand because MakeAssert cannot append bytes after the counter. The text added
  // there is neither a credential nor an extension, although the flags 0xff promise both.
  Assert a;
  a.cred = Credential{"id", ec.Cose(), -7, 0};
  a.authData = AuthData(kRP, 0xff, 3, "anything");
  a.signature = ec.Sign(a.authData + Sha256(a.clientData));
  // A failed verification becomes 0 here, which differs from 3, so one comparison covers both
  // success and value.
  EXPECT_EQ(a.Verify().value_or(0), 3u);
}

// The texts of errClientData and ErrSignCounter are compared in the tests that provoke them, which
// makes ten in all.
TEST(WebAuthn, ErrorTexts) {
  const std::pair<Err, const char*> kTexts[] = {
      {errInvalidCBOR, "webauthn: invalid CBOR"},
      {errRPIDHash, "webauthn: relying party id hash does not match"},
      {errPresence, "webauthn: user presence and user verification are required"},
      {errAuthData, "webauthn: invalid authenticator data"},
      {errPublicKey, "webauthn: unsupported or invalid public key"},
      {errSignature, "webauthn: invalid signature"},
      {errAttestation, "webauthn: invalid attestation object"},
      {errNoCredential, "webauthn: no credential in attestation"},
  };
  for (const auto& [e, text] : kTexts) EXPECT_EQ(e.Text(), text);
}

// Four characters carry three bytes. A rest of two characters holds 12 bits and gives one byte, so
// "QUJDRA" is "ABCD"; a lone fifth character holds only 6 bits and gives none, so "QUJDR" is
// "ABC". In "QU=JD" the bad character falls in the first group, so no complete group precedes it
// and the result is empty.
TEST(WebAuthn, FromB64) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", ""},
      {"AQID", "\x01\x02\x03"},
      {"_-8", "\xff\xef"},
      {"_-8=", "\xff\xef"},
      {"_-8===", "\xff\xef"},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"QUJDRA", "ABCD"},
      {"QUJD!EFG", "ABC"},  // invalid character: the whole groups before it
      {"QUJDRE+G", "ABC"},  // standard alphabet is not base64url
      {"QUJDR", "ABC"},     // a lone last character
      {"QU=JD", ""},        // "=" inside the text
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FromB64(c.in), c.want);
  }
}

}  // namespace
}  // namespace tp::webauthn
