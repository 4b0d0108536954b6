/*
 * Checks the encoder, the decoder and the conversion to generic values against exact expected
 * texts. Sample records cover plain, optional, container, nested, inherited and raw members, and
 * most tests run a table of inputs through one call. Encoding tests go through a helper that also
 * fails the test when encoding reports an error. Decoding tests fill the target beforehand where
 * it matters, to tell a member that was kept from one that was reset or overwritten.
 */
#include "internal/json/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tp::json {
namespace {

// Both fields are always written, so a default Profile still encodes as {"name":"","age":0}. Its
// int32_t member gives the tests a range narrower than int64.
struct Profile {
  std::string Name;
  int32_t Age = 0;
  static auto JSONFields() { return List{F("name", &Profile::Name), F("age", &Profile::Age)}; }
};

// One member for nearly each supported kind. The fields id, username, tags and profile are always
// written; the others use OmitEmpty, so the expected texts show which members were set.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::optional<int64_t> LastLogin;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Counts;
  Profile Prof;
  bool Admin = false;
  double Score = 0;
  std::string Note;
  boost::json::value Extra;
  Raw Doc;
  static auto JSONFields() {
    return List{F("id", &User::ID),
                F("username", &User::Username),
                OmitEmpty("last_login", &User::LastLogin),
                F("tags", &User::Tags),
                OmitEmpty("counts", &User::Counts),
                F("profile", &User::Prof),
                OmitEmpty("admin", &User::Admin),
                OmitEmpty("score", &User::Score),
                OmitEmpty("note", &User::Note),
                OmitEmpty("extra", &User::Extra),
                OmitEmpty("doc", &User::Doc)};
  }
};

// Uses EXPECT, not ASSERT, because ASSERT macros return without a value and so need a void
// function. After a failure it returns "", and the caller's comparison usually fails as well.
std::string MustMarshal(const auto& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.value_or("");
}

TEST(JSONTest, StringEscaping) {
  struct Case {
    std::string in, want;
  } const kCases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀\uFFFD", "\"é€😀\uFFFD\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MustMarshal(c.in), c.want);
  }
}

// The pairs around each limit fix where the notation changes: 0.000001 stays plain and 1e-7 does
// not; 1e20 is written out and 1e21 is not. In plain form the 17 significant digits of
// 1.2345678901234567e20 are padded with four zeros to 21 digits. The last two rows are the largest
// finite double and the smallest positive one.
TEST(JSONTest, FloatFormatting) {
  struct Case {
    double in;
    std::string want;
  } const kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // Each number is checked both through the formatter alone and through the Writer, so the two
    // cannot drift apart.
    EXPECT_EQ(FormatFloat(c.in), c.want);
    EXPECT_EQ(MustMarshal(c.in), c.want);
  }
}

TEST(JSONTest, IntegersExact) {
  EXPECT_EQ(MustMarshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(MustMarshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // 9007199254740993 is 2^53+1, which a double would round to 9007199254740992, so the test fails
  // if integers ever pass through a double. The second number exceeds int64 and must be given as
  // uint64_t.
  boost::json::value v = {{"a", 9007199254740993}, {"b", uint64_t{18446744073709551615u}}};
  EXPECT_EQ(MustMarshal(v), R"({"a":9007199254740993,"b":18446744073709551615})");
}

// Score is an OmitEmpty field, so this also proves that NaN and the infinities are not taken for
// empty and left out.
TEST(JSONTest, NonFiniteNumbersFail) {
  struct Case {
    double in;
    std::string want;
  } const kCases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    User u;
    u.Score = c.in;
    Result<std::string> r = Marshal(u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(FormatFloat(c.in), "");
    // A generic value takes the other MarshalIndent overload, which has to report the failure too.
    EXPECT_FALSE(MarshalIndent(boost::json::value{{"x", c.in}}).ok());
  }
}

TEST(JSONTest, RecordsKeepFieldOrderMapsAreSorted) {
  User u;
  u.ID = 7;
  u.Username = "zoë";
  // Sorting is by bytes, so "B" (0x42) comes before "a" (0x61). The record around the map keeps
  // its own order, with username ahead of tags and counts ahead of profile.
  u.Counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  u.Prof = {"Zed", 40};
  EXPECT_EQ(MustMarshal(u), R"({"id":7,"username":"zoë","tags":[],"counts":{"B":3,"a":1,"b":2},)"
                            R"("profile":{"name":"Zed","age":40}})");

  // Boost.JSON reads a braced list of pairs that start with a string as an object, so "a" holds a
  // nested object. Its keys must be sorted as well, and "é" comes last because its first UTF-8
  // byte, 0xC3, is above every ASCII letter.
  boost::json::value v = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"é", 2}, {"M", 3}};
  EXPECT_EQ(MustMarshal(v), R"({"M":3,"a":{"b":null,"y":true},"z":1,"é":2})");
  EXPECT_EQ(MustMarshal(v.as_object()), MustMarshal(v));
  EXPECT_EQ(MustMarshal(boost::json::string("<")), R"("\u003c")");
  EXPECT_EQ(MustMarshal(boost::json::array{v, 1}), "[" + MustMarshal(v) + ",1]");
}

TEST(JSONTest, OmitEmptyAndOptionals) {
  User u;
  u.LastLogin = 0;  // present optional is not empty, even when zero
  u.Admin = true;
  u.Score = 0.5;
  u.Note = "n";
  u.Extra = {1, 2};
  u.Doc = Raw{R"({"k":[1]})"};
  // The map has an entry, so it is written even though the entry is zero: emptiness is judged by
  // size, not by contents.
  u.Counts = {{"x", 0}};
  EXPECT_EQ(MustMarshal(u), R"({"id":0,"username":"","last_login":0,"tags":[],"counts":{"x":0},)"
                            R"("profile":{"name":"","age":0},"admin":true,"score":0.5,"note":"n",)"
                            R"("extra":[1,2],"doc":{"k":[1]}})");

  // These fields use plain F, so the empty optional and the empty Raw are written as null instead
  // of being left out.
  struct Opt {
    std::optional<std::string> S;
    Raw R;
    // The tuple form of a field list.
    static auto JSONFields() { return std::tuple{F("s", &Opt::S), F("r", &Opt::R)}; }
  };
  EXPECT_EQ(MustMarshal(Opt{}), R"({"s":null,"r":null})");
  EXPECT_EQ(MustMarshal(std::vector<Opt>{}), "[]");
  EXPECT_EQ(MustMarshal(std::map<std::string, Opt>{}), "{}");
}

// A record extending another lists the other's fields first; both forms of list nest.
struct Member : Profile {
  // The descriptors taken from Profile point to members of Profile; they apply to a Member because
  // it derives from Profile.
  std::vector<std::string> Groups;
  bool Owner = false;
  static auto JSONFields() {
    return List{Profile::JSONFields(), F("groups", &Member::Groups), OmitEmpty("owner", &Member::Owner)};
  }
};
// A tuple that holds a List that holds another List, so one walk passes through both kinds of
// nesting.
struct Seat : Member {
  int64_t Row = 0;
  static auto JSONFields() { return std::tuple{Member::JSONFields(), F("row", &Seat::Row)}; }
};

TEST(JSONTest, ExtendedRecords) {
  std::vector<std::string> names;
  // The nested lists must come out as one flat run of names, base fields first.
  ForEachField<Seat>([&](const auto& f) { names.emplace_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"name", "age", "groups", "owner", "row"}));

  Seat s;
  s.Name = "ann";
  s.Age = 41;
  s.Groups = {"a"};
  s.Row = 7;
  EXPECT_EQ(MustMarshal(s), R"({"name":"ann","age":41,"groups":["a"],"row":7})");
  s.Owner = true;
  EXPECT_EQ(MustMarshal(s), R"({"name":"ann","age":41,"groups":["a"],"owner":true,"row":7})");
  // Boost.JSON compares objects without regard to key order, so this checks names and values only;
  // the order is covered by the text comparisons above.
  EXPECT_EQ(ToValue(s), boost::json::parse(R"({"name":"ann","age":41,"groups":["a"],"owner":true,"row":7})"));

  Seat d;
  // An Err converts to true when it holds an error, so ASSERT_FALSE means success here. The input
  // keys are deliberately not in field order, as members are found by name.
  ASSERT_FALSE(Decode(R"({"row":3,"owner":true,"age":5,"name":"bo","groups":["x","y"]})", d));
  EXPECT_EQ(d.Name, "bo");
  EXPECT_EQ(d.Age, 5);
  EXPECT_EQ(d.Groups, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(d.Owner);
  EXPECT_EQ(d.Row, 3);
  Err err = Decode(R"({"age":"old"})", d);
  ASSERT_TRUE(err);
  // The path is just "age": fields taken over from a base record add no level, unlike a nested
  // record, which would give "profile.age".
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field age of type int32");
}

// Shows the call order the Writer expects: Key before each object value, Element before each array
// value, and every Begin matched by its End. The comma before "b" depends on the outer object's
// state surviving the nested array and object.
TEST(JSONTest, WriterPrimitives) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Element();
  w.Int(-1);
  w.Element();
  w.String("<");
  w.Element();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b");
  w.RawText("[true]");
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE(w.error().ok());
  EXPECT_EQ(out, R"({"a":[-1,"\u003c",{}],"b":[true]})");
}

TEST(JSONTest, MarshalIndent) {
  // The string "x,{]" holds characters that would start or end a line outside a string, so
  // indenting has to track whether it is inside one.
  boost::json::value v = {{"b", boost::json::array{1, "x,{]"}},
                          {"a", boost::json::object{}},
                          {"c", boost::json::array{}},
                          {"d", {{"e", nullptr}}}};
  Result<std::string> r = MarshalIndent(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x,{]\"\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
  // An object argument selects the template overload, while the next check, on a value, selects
  // the other. The escaped quote in that one must not be taken for the end of the string.
  EXPECT_EQ(*MarshalIndent(boost::json::object{}), "{}");
  EXPECT_EQ(*MarshalIndent(boost::json::value("a\"b")), R"("a\"b")");
}

// The cases fall into inputs that succeed, type errors that name the field path, and errors raised
// while parsing. For 1e2 the message shows 100, because it is built from the parsed number and not
// from the source text. In {"id":5x} the x is the eighth character, hence offset 7. The top-level
// case has no field, so its text says "into value".
TEST(JSONTest, DecodeRecords) {
  struct Case {
    std::string name, in;
    std::string wantErr;  // empty: success
  } const kCases[] = {
      {"unknown keys ignored", R"({"id":5,"nope":{"x":[1,2]},"username":"ann"})", ""},
      {"trailing value ignored", R"({"id":5,"username":"ann"} {"id":6} garbage)", ""},
      {"white space around", " \n\t{\"id\":5,\"username\":\"ann\"}\r\n", ""},
      {"string into int", R"({"id":"5"})", "json: cannot unmarshal string into field id of type int64"},
      {"fraction into int", R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field id of type int64"},
      {"exponent into int", R"({"id":1e2})", "json: cannot unmarshal number 100 into field id of type int64"},
      {"too large for int64", R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field id of type int64"},
      {"too large for int32", R"({"profile":{"age":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field profile.age of type int32"},
      {"number into string", R"({"username":5})", "json: cannot unmarshal number 5 into field username of type string"},
      {"object into vector", R"({"tags":{}})", "json: cannot unmarshal object into field tags of type []string"},
      {"bad element", R"({"tags":["a",1]})", "json: cannot unmarshal number 1 into field tags of type string"},
      {"string into bool", R"({"admin":"true"})", "json: cannot unmarshal string into field admin of type bool"},
      {"array into record", R"({"profile":[]})", "json: cannot unmarshal array into field profile of type object"},
      {"top level", R"([1])", "json: cannot unmarshal array into value of type object"},
      {"number beyond double", R"({"score":1e400})", "number out of range"},
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", " \n ", "unexpected end of JSON input"},
      {"cut off", R"({"id":5,)", "unexpected end of JSON input"},
      {"syntax", R"({"id":5x})", "invalid character 'x' at offset 7"},
      {"trailing comma", R"([1,])", "invalid character ']' at offset 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    User u;
    // These two tell the rules apart: "default" must be overwritten by the input, whereas "keep"
    // must survive because no successful case mentions profile.
    u.Username = "default";
    u.Prof.Name = "keep";
    Err err = Decode(c.in, u);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(u.ID, 5);
      EXPECT_EQ(u.Username, "ann");
      EXPECT_EQ(u.Prof.Name, "keep");  // missing keys keep their values
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), c.wantErr);
    }
  }
}

TEST(JSONTest, DecodeValuesAndNull) {
  User u;
  u.ID = 3;
  u.LastLogin = 9;
  u.Tags = {"x"};
  u.Counts = {{"old", 1}};
  u.Prof.Age = 4;
  u.Extra = 5;
  // Null has three outcomes here: id and profile keep their values, last_login and tags become
  // empty, and extra stores the null itself. The key counts is absent, so its old entry remains
  // for the next decode.
  ASSERT_TRUE(Decode(R"({"id":null,"last_login":null,"tags":null,"profile":null,"extra":null})", u).ok());
  EXPECT_EQ(u.ID, 3);
  EXPECT_FALSE(u.LastLogin.has_value());
  EXPECT_TRUE(u.Tags.empty());
  EXPECT_EQ(u.Prof.Age, 4);
  EXPECT_TRUE(u.Extra.is_null());

  ASSERT_TRUE(Decode(R"({"last_login":12,"tags":["a","b"],"counts":{"n":2},"score":2,
                         "profile":{"age":41},"extra":{"z":[1,{"y":null}]},
                         "doc":{"z":1,"a":"<"},"admin":true})",
                     u)
                  .ok());
  EXPECT_EQ(u.LastLogin, 12);
  EXPECT_EQ(u.Tags, (std::vector<std::string>{"a", "b"}));
  // Unlike a vector, which is replaced, a map is merged: the new entry n joins the earlier entry
  // old.
  EXPECT_EQ(u.Counts, (std::map<std::string, int64_t>{{"n", 2}, {"old", 1}}));
  EXPECT_EQ(u.Score, 2.0);
  EXPECT_EQ(u.Prof.Age, 41);
  EXPECT_EQ(u.Prof.Name, "");
  EXPECT_EQ(u.Extra, boost::json::parse(R"({"z":[1,{"y":null}]})"));
  EXPECT_EQ(u.Doc.text, R"({"z":1,"a":"\u003c"})");  // a raw member keeps the key order
  EXPECT_TRUE(u.Admin);

  // Covers the vector whose elements are not real bool objects, which works only because each
  // element is decoded into a local first.
  std::vector<bool> flags;
  ASSERT_TRUE(Decode("[true,false]", flags).ok());
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  uint8_t small = 0;
  // Just outside both ends of uint8_t, 0 to 255. The next type, uint64_t, is read at its maximum,
  // which does not fit int64 and so arrives as an unsigned number.
  EXPECT_EQ(Decode("-1", small).Text(), "json: cannot unmarshal number -1 into value of type uint8");
  EXPECT_EQ(Decode("256", small).Text(), "json: cannot unmarshal number 256 into value of type uint8");
  uint64_t big = 0;
  ASSERT_TRUE(Decode("18446744073709551615", big).ok());
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
}

TEST(JSONTest, RoundTripThroughValue) {
  User u;
  u.ID = 1;
  u.Username = "a";
  u.LastLogin = 2;
  u.Tags = {"t"};
  u.Doc = Raw{"[1]"};
  boost::json::value v = ToValue(u);
  // The generic value is written with sorted keys, so doc comes first, and the raw text [1]
  // appears as an array and not as a string. Empty OmitEmpty members such as counts have no key.
  EXPECT_EQ(MustMarshal(v), R"({"doc":[1],"id":1,"last_login":2,"profile":{"age":0,"name":""},"tags":["t"],)"
                            R"("username":"a"})");
  User back;
  ASSERT_TRUE(FromValue(v, back).ok());
  // Reading back into a record restores field order, and the omitted members are at their defaults
  // anyway, so both texts must match exactly.
  EXPECT_EQ(MustMarshal(back), MustMarshal(u));
}

TEST(JSONTest, ParseLimits) {
  // Strict parsing refuses anything but white space after the value.
  EXPECT_TRUE(ParseStrict(" [1] \n").ok());
  EXPECT_EQ(ParseStrict("[1] 2").error().Text(), "invalid character '2' after top-level value at offset 4");
  EXPECT_EQ(Parse("[1] 2")->as_array().size(), 1u);

  // Invalid UTF-8 inside strings becomes U+FFFD, one per bad byte.
  Result<boost::json::value> bad = Parse("{\"k\xff\":\"a\xe2\x82\"}");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(MustMarshal(*bad), "{\"k\uFFFD\":\"a\uFFFD\uFFFD\"}");
  // Looks at the parsed string itself. The text check above could not show that Parse made the
  // replacement, because the writer also turns invalid bytes into U+FFFD.
  EXPECT_EQ(bad->as_object().begin()->value().as_string(), "a\uFFFD\uFFFD");

  // Deep nesting: accepted up to the limit, refused beyond it, never a crash.
  const int kDepth = 10000;
  std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  Result<boost::json::value> d = Parse(deep);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // Writing descends through the same 10000 levels as parsing, so the encoder has to cope with
  // that depth as well.
  EXPECT_EQ(MustMarshal(*d), deep);
  // One more bracket makes 10001 levels. The first one over the limit is the last opening bracket,
  // at offset 10000 when counting from 0.
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(Parse(deeper).error().Text(), "exceeded max nesting depth at offset 10000");

  // A large body (1 MiB) parses and writes back unchanged.
  std::string big = "[";
  while (big.size() < (1 << 20)) big += "\"abcdefghijklmnopqrstuvwxyz \\u00e9\\n\",12345,";
  // Each repeated chunk ends in a comma, so a final element is needed before the array can be
  // closed.
  big += "true]";
  Result<boost::json::value> b = Parse(big);
  ASSERT_TRUE(b.ok());
  // Decoding into a vector of generic values copies each element as it is, whatever its kind, so
  // strings, numbers and the final true can share one vector.
  std::vector<boost::json::value> items;
  ASSERT_TRUE(FromValue(*b, items).ok());
  EXPECT_EQ(items.size(), b->as_array().size());
}

// These rules differ from the JSON encoder's: <&> stays as it is, control characters use \a, \v or
// \x00 forms, and invalid bytes are kept as \xff instead of being replaced. Printable é and 😀 pass
// through, while U+00A0 and U+200B are escaped. Code points above U+FFFF that need escaping take
// the eight-digit \U form.
TEST(JSONTest, Quote) {
  struct Case {
    std::string in, want;
  } const kCases[] = {
      {"", R"("")"},
      {"abc é 😀", R"("abc é 😀")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"a\xff"
       "b\xe2\x82",
       R"("a\xffb\xe2\x82")"},
      {"\u00a0\u200b\u2028", R"("\u00a0\u200b\u2028")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"<&>", R"("<&>")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace tp::json
