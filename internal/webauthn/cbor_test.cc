/*
 * Runs the CBOR reader against hand-written hex and against items built with the writer helpers,
 * which check nothing and so can also produce input the reader must refuse. Two tables cover
 * refusals and scalars; the other tests pin the limits, the map lookups and the bytes left after
 * an item. The limits are tried from both sides, with 256 and 257 elements and depths 8 and 9, so
 * moving a bound either way breaks a test.
 */
#include "internal/webauthn/cbor.h"

#include <gtest/gtest.h>

#include "internal/webauthn/testauth.h"

namespace tp::webauthn {
namespace {

using namespace testing::cbor;

// Reads two digits per byte; an odd last digit is dropped, so "123" gives the single byte 0x12.
std::string Hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// n arrays nested in one another around inner.
std::string Nested(int n, const std::string& inner) {
  // Each pass puts the head of a one-element array in front, so inner ends up at depth n:
  // Nested(2, Int(0)) is 81 81 00.
  std::string out = inner;
  for (int i = 0; i < n; ++i) out = Head(4, 1) + out;
  return out;
}

TEST(CBOR, InvalidInputs) {
  struct Case {
    const char* name;
    std::string in;
  };
  // The inputs fail at different stages: 1c is refused by its info alone, 4501020304 declares five
  // bytes but brings four, and 8201 declares two elements with one byte left.
  const Case kCases[] = {
      {"empty", ""},
      {"uint beyond int64", Hex("1b8000000000000000")},
      {"negative beyond int64", Hex("3b8000000000000000")},
      {"argument cut short", Hex("1901")},
      {"reserved info 28", Hex("1c")},
      {"reserved info 30", Hex("5e")},
      {"indefinite bytes", Hex("5f4101ff")},
      {"indefinite text", Hex("7f6161ff")},
      {"indefinite array", Hex("9f01ff")},
      {"indefinite map", Hex("bf616101ff")},
      {"break code", Hex("ff")},
      {"bytes longer than input", Hex("4501020304")},
      {"text longer than input", Hex("6261")},
      {"huge declared byte length", Hex("5bffffffffffffffff00")},
      {"huge declared text length", Hex("7b7fffffffffffffff00")},
      {"huge array count", Hex("9bffffffffffffffff")},
      {"array of 257", Head(4, 257) + Repeat(Int(0), 257)},
      {"map of 257", Head(5, 257) +
                         [] {
                           // Distinct keys with complete values make the count the only thing
                           // wrong with this map.
                           std::string s;
                           for (int i = 0; i < 257; ++i) s += Int(i) + Int(0);
                           return s;
                         }()},
      {"array element missing", Hex("8201")},
      {"map value missing", Hex("a101")},
      {"byte string key", Map({{Bytes("k"), Int(1)}})},
      {"map key", Map({{Map({}), Int(1)}})},
      {"array key", Map({{Array({}), Int(1)}})},
      {"bool key", Map({{Hex("f5"), Int(1)}})},
      {"null key", Map({{Hex("f6"), Int(1)}})},
      {"half float", Hex("f93c00")},
      {"single float", Hex("fa3f800000")},
      {"double float", Hex("fb3ff0000000000000")},
      {"float inside a key map", Map({{Int(1), Int(2)}, {Int(-2), Hex("fa3f800000")}})},
      {"simple value", Hex("f0")},
      {"one-byte simple value", Hex("f8ff")},
      {"value at depth 9", Nested(9, Int(0))},
      {"tag counts as a level", Nested(8, Tag(1, Int(0)))},
      {"tag without item", Hex("c1")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Decoded> r = decodeItem(c.in, 0);
    // ASSERT leaves the test at the first input that is accepted, so the error below is read only
    // from a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), errInvalidCBOR);
    EXPECT_EQ(r.error().Text(), "webauthn: invalid CBOR");
  }
}

TEST(CBOR, Scalars) {
  struct Case {
    std::string in;
    Value::Kind kind;
    int64_t num;
    std::string str;
  };
  // The first two rows sit on either side of a head format: 23 still fits in the head byte, 24
  // needs a byte after it.
  const Case kCases[] = {
      {Hex("17"), Value::Kind::Int, 23, ""},
      {Hex("1818"), Value::Kind::Int, 24, ""},
      {Hex("1b7fffffffffffffff"), Value::Kind::Int, INT64_MAX, ""},
      {Hex("20"), Value::Kind::Int, -1, ""},
      {Hex("3b7fffffffffffffff"), Value::Kind::Int, INT64_MIN, ""},
      {Hex("40"), Value::Kind::Bytes, 0, ""},
      {Hex("430001ff"), Value::Kind::Bytes, 0, Hex("0001ff")},
      {Hex("6461bc6364"), Value::Kind::Text, 0, Hex("61bc6364")},  // not UTF-8: kept as is
      {Hex("c11a00000001"), Value::Kind::Int, 1, ""},              // tag dropped
      {Hex("f6"), Value::Kind::Null, 0, ""},
      {Hex("f7"), Value::Kind::Null, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.size());
    Result<Decoded> r = decodeItem(c.in, 0);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->value.kind, c.kind);
    // Fields that the kind does not use must keep their defaults, which is why the table gives 0
    // or an empty string for them.
    EXPECT_EQ(r->value.num, c.num);
    EXPECT_EQ(r->value.str, c.str);
    EXPECT_TRUE(r->rest.empty());
  }
  // The Hex strings are temporaries that end with this statement, so rest must not be read from t
  // or f; value holds its own data.
  Result<Decoded> t = decodeItem(Hex("f5"), 0), f = decodeItem(Hex("f4"), 0);
  ASSERT_TRUE(t.ok() && f.ok());
  EXPECT_TRUE(t->value.Is(Value::Kind::Bool) && t->value.flag);
  EXPECT_TRUE(f->value.Is(Value::Kind::Bool) && !f->value.flag);
}

TEST(CBOR, LimitsAccepted) {
  std::string map256 = Head(5, 256);
  // Key and value are equal, so finding 255 under key 255 shows that the last of the 256 entries
  // was stored.
  for (int i = 0; i < 256; ++i) map256 += Int(i) + Int(i);
  Result<Decoded> m = decodeItem(map256, 0);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->value.entries.size(), 256u);
  EXPECT_EQ(m->value.Get(255)->num, 255);

  Result<Decoded> a = decodeItem(Head(4, 256) + Repeat(Int(7), 256), 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->value.items.size(), 256u);

  // Nine nested arrays (depths 0 to 8), the innermost empty.
  Result<Decoded> deep = decodeItem(Nested(8, Array({})), 0);
  ASSERT_TRUE(deep.ok());
  const Value* v = &deep->value;
  // Each step goes one level down, and at() throws if an array is empty too early; eight steps
  // reach the array at depth 8.
  for (int i = 0; i < 8; ++i) v = &v->items.at(0);
  EXPECT_TRUE(v->Is(Value::Kind::Array) && v->items.empty());
  // The depth a caller starts at counts.
  EXPECT_FALSE(decodeItem(Array({}), 9).ok());
  // An empty array has no element to decode at depth 9, so it still passes at depth 8.
  EXPECT_TRUE(decodeItem(Array({}), 8).ok());
}

TEST(CBOR, Maps) {
  // A tagged integer key reads as that integer; a repeated key keeps the later value.
  const std::string in =
      Map({{Tag(2, Int(3)), Int(-8)}, {Text("authData"), Bytes("ad")}, {Int(3), Int(-7)}, {Int(-1), Text("x")}});
  Result<Decoded> r = decodeItem(in, 0);
  ASSERT_TRUE(r.ok());
  // Four pairs go in; the tagged 3 and the plain 3 merge, which leaves three.
  EXPECT_EQ(r->value.entries.size(), 3u);
  EXPECT_EQ(r->value.Get(3)->num, -7);
  EXPECT_EQ(r->value.Get("authData")->str, "ad");
  EXPECT_EQ(r->value.Get(-1)->str, "x");
  EXPECT_EQ(r->value.Get(4), nullptr);
  EXPECT_EQ(r->value.Get("fmt"), nullptr);
  // Integer and text keys live apart; lookups on a non-map find nothing.
  Result<Decoded> mixed = decodeItem(Map({{Int(1), Int(10)}, {Text("1"), Int(20)}}), 0);
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->value.Get(1)->num, 10);
  EXPECT_EQ(mixed->value.Get("1")->num, 20);
  // The value under -1 is a text, so its entries are empty and the lookup has nothing to search.
  EXPECT_EQ(r->value.Get(-1)->Get(1), nullptr);
}

TEST(CBOR, ReturnsTheRest) {
  // The trailing ff is a break code, which would fail as an item, so success shows that the reader
  // stops at the end of the array.
  const std::string in = Array({Int(1), Bytes("ab")}) + Hex("ffff00");
  Result<Decoded> r = decodeItem(in, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rest, Hex("ffff00"));
  // Comparing addresses proves that rest is a view into in, not a copy, so the input buffer has to
  // outlive it.
  EXPECT_EQ(r->rest.data(), in.data() + in.size() - 3);
}

}  // namespace
}  // namespace tp::webauthn
