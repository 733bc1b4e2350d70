/*
 * Exercises the json package through round trips: typed records, containers and untyped values go
 * to text with json::Marshal and come back with json::Unmarshal, and both the exact text and the
 * exact error wording are compared. The records at the top are fixtures whose JSON_FIELDS lists
 * tie members to names and options, so a change to a name, an option or the order of a list
 * changes the texts expected further down. The tests share no mutable state and can run in any
 * order. Most encoding checks go through the helper M, which folds a failure into the returned
 * string. Decoding checks compare the returned error, where nullptr means success and has the
 * empty text.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jt {
using errors::Error;

struct Item {
  std::string ID;
  int64_t Count = 0;
  std::optional<std::string> Note;
};
// Count and Note differ on purpose: a zero count leaves no trace in the text, while an unset note
// is still written as null because it lacks omit-empty.
JSON_FIELDS(Item, JF(ID, "id"), JF(Count, "count", json::kOmitEmpty), JF(Note, "note"))

enum class Color { kRed = 0, kBlue = 2 };

// Holds one member per kind of value, each omit-empty, so a default instance must encode to {} and
// shows what counts as empty for that kind.
struct Empties {
  bool B = false;
  int32_t I = 0;
  uint16_t U = 0;
  double D = 0;
  float F = 0;
  std::string S;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> O;
  std::shared_ptr<std::string> P;
  json::Value J;
  json::Raw R;
  json::Bytes Y;
  Color C = Color::kRed;
};
JSON_FIELDS(Empties, JF(B, "b", json::kOmitEmpty), JF(I, "i", json::kOmitEmpty), JF(U, "u", json::kOmitEmpty),
            JF(D, "d", json::kOmitEmpty), JF(F, "f", json::kOmitEmpty), JF(S, "s", json::kOmitEmpty),
            JF(V, "v", json::kOmitEmpty), JF(M, "m", json::kOmitEmpty), JF(O, "o", json::kOmitEmpty),
            JF(P, "p", json::kOmitEmpty), JF(J, "j", json::kOmitEmpty), JF(R, "r", json::kOmitEmpty),
            JF(Y, "y", json::kOmitEmpty), JF(C, "c", json::kOmitEmpty))

// Same members without omit-empty, declared in an order that is not alphabetical.
struct Plain {
  std::string Zeta;
  int Alpha = 0;
  std::optional<int> Opt;
  std::shared_ptr<int> Ptr;
  json::Value Any;
  json::Bytes Data;
  Color C = Color::kBlue;
};
// Zeta is given no JSON name and so appears under its member name, capital letter included.
JSON_FIELDS(Plain, JF(Zeta), JF(Alpha, "alpha"), JF(Opt, "opt"), JF(Ptr, "ptr"), JF(Any, "any"), JF(Data, "data"),
            JF(C, "c"))

struct Base {
  std::string ID;
  std::string Name;
  int Level = 0;
};
JSON_FIELDS(Base, JF(ID, "id"), JF(Name, "name"), JF(Level, "level"))

struct Outer {
  Base base;
  std::string Name;
  bool On = false;
};
// An empty name together with kEmbed puts the members of base directly into the outer object.
// "name" then exists at two depths, and the shallower Outer::Name is the one that is written and
// read.
JSON_FIELDS(Outer, JF(base, "", json::kEmbed), JF(Name, "name"), JF(On, "on"))

struct Other {
  std::string Level;
};
JSON_FIELDS(Other, JF(Level, "level"))

// Two embedded records at the same depth both have "level": neither is written.
struct Twin {
  Base a;
  Other b;
};
JSON_FIELDS(Twin, JF(a, "", json::kEmbed), JF(b, "", json::kEmbed))

struct Tagged {
  int64_t N = 0;
  bool B = false;
  std::string S;
  double F = 0;
  std::optional<int> O;
};
// With kString the value's JSON literal is itself wrapped in a JSON string, so 5 becomes "5" and
// the text abc becomes "\"abc\"".
JSON_FIELDS(Tagged, JF(N, "n", json::kString), JF(B, "b", json::kString), JF(S, "s", json::kString),
            JF(F, "f", json::kString), JF(O, "o", json::kString))

struct Inner {
  int64_t count = 0;
};
JSON_FIELDS(Inner, JF(count, "count"))

struct Nest {
  std::string Name;
  Inner In;
  std::vector<Inner> List;
};
JSON_FIELDS(Nest, JF(Name, "name"), JF(In, "in"), JF(List, "list"))

struct Nums {
  int8_t I8 = 0;
  uint32_t U32 = 0;
  int64_t I64 = 0;
  float F32 = 0;
  double F64 = 0;
};
// The widths differ so that the range checks can be hit separately: 128 is just too large for i8,
// 4294967296 for u32 and 1e39 for f32.
JSON_FIELDS(Nums, JF(I8, "i8"), JF(U32, "u32"), JF(I64, "i64"), JF(F32, "f32"), JF(F64, "f64"))

struct Holder {
  json::Raw Raw;
  json::Value Any;
  std::map<int, std::string> ByNumber;
};
JSON_FIELDS(Holder, JF(Raw, "raw"), JF(Any, "any"), JF(ByNumber, "byNumber"))

struct Pair {
  int64_t Lower = 0;
  int64_t Upper = 0;
};
// The two names differ only in case. This makes it visible whether an incoming name was matched
// exactly or by folding, and which member wins when it was folded.
JSON_FIELDS(Pair, JF(Lower, "id"), JF(Upper, "ID"))

struct Floats {
  float F = 0;
  double D = 0;
};
JSON_FIELDS(Floats, JF(F, "f"), JF(D, "d"))

struct Node {
  std::string Name;
  std::vector<Node> Kids;
  std::shared_ptr<Node> Next;
};
// The record contains itself through a vector and a shared_ptr. Omit-empty on both keeps a leaf
// down to its name alone.
JSON_FIELDS(Node, JF(Name, "name"), JF(Kids, "kids", json::kOmitEmpty), JF(Next, "next", json::kOmitEmpty))

struct Shapes {
  std::vector<bool> Flags;
  std::array<int, 3> Three{};
  std::unordered_map<int64_t, std::vector<std::string>> ByID;
  std::map<std::string, Item> Items;
  std::vector<std::optional<double>> Gaps;
  Node Tree;
};
JSON_FIELDS(Shapes, JF(Flags, "flags"), JF(Three, "three"), JF(ByID, "byId"), JF(Items, "items"), JF(Gaps, "gaps"),
            JF(Tree, "tree"))

// A type of another package that brings its own JSON form.
struct Celsius {
  int tenths = 0;
};

}  // namespace jt

// The specialization has to be declared in the enclosing namespace and before the first use of the
// codec for Celsius, which is why jt is closed here and reopened before Reading.
template <>
struct json::Codec<jt::Celsius> {
  static constexpr const char* kName = "Celsius";
  // Writes whole degrees, a point and the remaining tenth as a JSON text: 215 gives 21 and 5,
  // hence "21.5".
  static void Encode(Writer& w, const jt::Celsius& c) {
    w.String(std::to_string(c.tenths / 10) + "." + std::to_string(c.tenths % 10));
  }
  // Turns a text back into tenths. A value that is not a text is refused before c is touched, and
  // a text without a number makes std::stod throw, which the caller in the package has to turn
  // into an error.
  static Error Decode(const Value& v, jt::Celsius& c) {
    if (!v.is_string()) return errors::Plain("celsius: want a text");
    double d = std::stod(v.get<std::string>());
    // Rounds to the nearest tenth instead of cutting off: "21.58" gives 215.8 and is stored as
    // 216.
    c.tenths = static_cast<int>(std::lround(d * 10));
    return nullptr;
  }
  // Decides whether an omit-empty member of this type is left out, so Reading::Low disappears from
  // the text at zero tenths.
  static bool IsEmpty(const jt::Celsius& c) { return c.tenths == 0; }
};

namespace jt {
using errors::Error;

struct Reading {
  Celsius T;
  Celsius Low;
};
JSON_FIELDS(Reading, JF(T, "t"), JF(Low, "low", json::kOmitEmpty))

namespace {

// Returns the encoded text, or "ERROR: " followed by the message. A failed encode therefore shows
// up as a readable string difference, and tests can expect a failure with the same comparison they
// use for success.
template <class T>
std::string M(const T& v) {
  auto r = json::Marshal(v);
  if (!r) return "ERROR: " + errors::Text(r.error());
  return *r;
}

TEST(JsonMarshal, RecordsKeepDeclarationOrderMapsAreSorted) {
  Plain p;
  p.Zeta = "z";
  p.Alpha = 1;
  // An unset optional, a null pointer and a null untyped value are written as null, but empty
  // bytes are written as an empty text. The enum is written as its number, 2 for kBlue.
  EXPECT_EQ(M(p), R"({"Zeta":"z","alpha":1,"opt":null,"ptr":null,"any":null,"data":"","c":2})");

  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}};
  // Keys are ordered by byte value, so the capital B (0x42) comes before a (0x61).
  EXPECT_EQ(M(m), R"({"B":3,"a":2,"b":1})");
  std::unordered_map<std::string, int> u{{"zz", 1}, {"a", 2}, {"m", 3}};
  // An unordered_map has no fixed iteration order, so the text is only predictable because the
  // encoder sorts the keys.
  EXPECT_EQ(M(u), R"({"a":2,"m":3,"zz":1})");
  // integer keys sort by their text, as the other services do
  std::map<int, bool> im{{9, true}, {10, false}, {-1, true}};
  // As text, '-' sorts before the digits and "10" before "9", although numerically 9 comes first.
  EXPECT_EQ(M(im), R"({"-1":true,"10":false,"9":true})");
  json::Value v = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  EXPECT_EQ(M(v), R"({"a":{"b":null,"y":true},"z":1})");
  // The first item loses its zero count but keeps "note":null; the second has both.
  EXPECT_EQ(M(std::vector<Item>{{"x", 0, std::nullopt}, {"y", 2, "n"}}),
            R"([{"id":"x","note":null},{"id":"y","count":2,"note":"n"}])");
  EXPECT_EQ(M(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(M(std::vector<int>{}), "[]");
}

TEST(JsonMarshal, TextEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {std::string("\x01\x1f\n\r\t\b\\/", 8), R"("\u0001\u001f\n\r\t\u0008\\/")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"bad\xff\xfe utf8 \xC3", R"("bad\ufffd\ufffd utf8 \ufffd")"},
      {"温度 ✓ 😀", "\"温度 ✓ 😀\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.in), c.want) << c.in;
    // map keys and untyped values take the same escapes
    EXPECT_EQ(M(std::map<std::string, int>{{c.in, 1}}), "{" + c.want + ":1}");
    EXPECT_EQ(M(json::Value(c.in)), c.want);
  }
}

TEST(JsonMarshal, FloatText) {
  struct Case {
    double in;
    std::string want;
  };
  // The text has the fewest digits that read back as the same double. Plain notation is used from
  // 1e-6 up to just below 1e21 and an exponent outside that range, so 1e20 is spelled out and 1e-7
  // is not. The exponent has no padding zero.
  std::vector<Case> cases = {
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-6, "0.000001"},
      {123456789.0, "123456789"},
      {3.0, "3"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.in), c.want) << c.in;
  EXPECT_EQ(M(json::Value(0.1)), "0.1");
  EXPECT_EQ(M(json::Value(1e21)), "1e+21");

  // float members take their own shortest text
  EXPECT_EQ(M(Floats{0.1f, 0.1}), R"({"f":0.1,"d":0.1})");
  EXPECT_EQ(M(Floats{1e21f, 1e-7}), R"({"f":1e+21,"d":1e-7})");
  EXPECT_EQ(M(Floats{3.4028235e38f, 0}), R"({"f":3.4028235e+38,"d":0})");
}

// Texts the standard encoder of the platform's other services writes for these values (64-bit: the
// same as a JavaScript number's text, apart from -0).
TEST(JsonMarshal, FloatTextsOfTheStandardEncoder) {
  struct Case {
    double in;
    const char* want;
  };
  // Large values show the shortest digits padded with zeros, not the exact integer: 2^63 is
  // written as 9223372036854776000. For 99999999999999990000 the nearest double is
  // 99999999999999983616, since doubles are 16384 apart there. Of the 16-digit texts that read
  // back as it, the one ending in 80000 lies closer than the one ending in 90000, so the output
  // differs from the literal.
  const Case doubles[] = {
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {9007199254740991.0, "9007199254740991"},
      {18014398509481984.0, "18014398509481984"},
      {9223372036854775808.0, "9223372036854776000"},
      {18446744073709551616.0, "18446744073709552000"},
      {1.2345678901234567e19, "12345678901234567000"},
      {123456789012345678.0, "123456789012345680"},
      {4.35e17, "435000000000000000"},
      {1e20, "100000000000000000000"},
      {99999999999999990000.0, "99999999999999980000"},
      {1e21, "1e+21"},
      {1.2345678901234568e21, "1.2345678901234568e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-0.0, "-0"},
      {-1.2345678901234567e19, "-12345678901234567000"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(M(c.in), c.want);
    EXPECT_EQ(M(json::Value(c.in)), c.want);
  }
  // Digits are chosen for 32-bit precision. 3e10f is stored as 30000001024, yet 30000000000 is
  // enough to read the same float back. The switch to an exponent is at the same limits as for
  // doubles.
  const std::pair<float, const char*> floats[] = {
      {3e10f, "30000000000"},
      {16777216.0f, "16777216"},
      {16777218.0f, "16777218"},
      {1.2345678e19f, "12345678000000000000"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {-3.4028235e38f, "-3.4028235e+38"},
      {1e-45f, "1e-45"},
      {1.1754944e-38f, "1.1754944e-38"},
      {1e-6f, "0.000001"},
      {-0.0f, "-0"},
  };
  for (const auto& [f, want] : floats) {
    EXPECT_EQ(M(Floats{f, 0}), std::string(R"({"f":)") + want + R"(,"d":0})") << want;
    // the encoder's own text reads back as the same float
    Floats back;
    ASSERT_EQ(json::Unmarshal(M(Floats{f, 0}), back), nullptr) << want;
    // This comparison treats -0 and 0 as equal; the sign is checked separately in
    // MinusZeroKeepsItsSign.
    EXPECT_EQ(back.F, f) << want;
  }
}

TEST(JsonUnmarshal, FloatLimits) {
  struct Case {
    const char* text;
    std::string err;
  };
  // The limit is not the largest float itself but the halfway point between it and 2^128: below
  // that, a number still rounds to the largest float, and from there on it is an error. The error
  // quotes the number in the encoder's own form, so e38 in the input is reported as e+38.
  const Case cases[] = {
      {R"({"f":3.4028235e+38})", ""},
      {R"({"f":-3.4028235e38})", ""},
      {R"({"f":3.40282356e38})", ""},  // below halfway to 2^128: the largest float
      {R"({"f":3.4028235677973366e38})",
       "json: cannot unmarshal number 3.4028235677973366e+38 into Go struct field "
       "Floats.f of type float32"},
      {R"({"f":1e39})", "json: cannot unmarshal number 1e+39 into Go struct field Floats.f of type float32"},
  };
  for (const auto& c : cases) {
    Floats f;
    EXPECT_EQ(errors::Text(json::Unmarshal(c.text, f)), c.err) << c.text;
  }
  Floats f;
  ASSERT_EQ(json::Unmarshal(R"({"f":3.4028235e+38,"d":-0.0})", f), nullptr);
  EXPECT_EQ(f.F, std::numeric_limits<float>::max());
  // -0.0 equals 0 in a comparison, so only signbit can tell whether the sign survived.
  EXPECT_TRUE(std::signbit(f.D));
}

// "-0" is a negative zero wherever a float takes it, and zero wherever an integer does.
TEST(JsonUnmarshal, MinusZeroKeepsItsSign) {
  // The three texts end the number at a comma, a brace, a space and a newline, so that finding
  // where -0 stops does not depend on compact input.
  for (const char* text : {R"({"f":-0,"d":-0})", R"({"f" : -0 , "d":-0 })", "{\"f\":-0,\n\"d\":\t-0}"}) {
    // Both members start at 1 so that a zero afterwards can only come from decoding.
    Floats f{1, 1};
    ASSERT_EQ(json::Unmarshal(text, f), nullptr) << text;
    EXPECT_TRUE(f.F == 0 && std::signbit(f.F)) << text;
    EXPECT_TRUE(f.D == 0 && std::signbit(f.D)) << text;
  }
  Nums n;
  n.I64 = 5;
  ASSERT_EQ(json::Unmarshal(R"({"i64":-0,"u32":-0})", n), nullptr);
  EXPECT_EQ(n.I64, 0);
  EXPECT_EQ(n.U32, 0u);
  std::vector<double> list;
  ASSERT_EQ(json::Unmarshal("[-0,0,-0]", list), nullptr);
  ASSERT_EQ(list.size(), 3u);
  // The middle element shows that the sign is kept per number and does not spread to a plain 0
  // beside it.
  EXPECT_TRUE(std::signbit(list[0]) && !std::signbit(list[1]) && std::signbit(list[2]));
  // untyped, the value comes back as it was written; a text that holds it is left alone
  auto v = json::Parse(R"({"a":-0,"b":"-0","c":[-0]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Marshal(*v).value_or(""), R"({"a":-0,"b":"-0","c":[-0]})");
  // Special handling of -0 must not let through a leading zero followed by more digits, which JSON
  // forbids.
  EXPECT_NE(errors::Text(json::Unmarshal("[-01]", list)), "");
}

// NaN and the infinities have no JSON form, so encoding must return an error and no text. This is
// checked for a double member, an untyped value and a float member.
TEST(JsonMarshal, UnsupportedFloatsFail) {
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{std::nan(""), "json: unsupported value: NaN"},
                                         {inf, "json: unsupported value: +Inf"},
                                         {-inf, "json: unsupported value: -Inf"}}) {
    auto r = json::Marshal(Floats{0, c.in});
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::Text(r.error()), c.want);
    auto rv = json::Marshal(json::Value{{"x", c.in}});
    ASSERT_FALSE(rv);
    EXPECT_EQ(errors::Text(rv.error()), c.want);
  }
  auto rf = json::Marshal(Floats{std::numeric_limits<float>::quiet_NaN(), 0});
  ASSERT_FALSE(rf);
  EXPECT_EQ(errors::Text(rf.error()), "json: unsupported value: NaN");
}

TEST(JsonMarshal, ContainerShapesRoundTrip) {
  Shapes s;
  s.Flags = {true, false};
  s.Three = {1, 2, 3};
  // The keys are integers but are ordered as text, so the expected order is -3, 100, 12.
  s.ByID = {{12, {"a"}}, {-3, {}}, {100, {"b", "c"}}};
  s.Items = {{"k", Item{"i", 1, "n"}}};
  s.Gaps = {1.5, std::nullopt};
  s.Tree = Node{"root", {Node{"leaf", {}, nullptr}}, std::make_shared<Node>(Node{"sib", {}, nullptr})};
  const std::string want = R"({"flags":[true,false],"three":[1,2,3],"byId":{"-3":[],"100":["b","c"],"12":["a"]},)"
                           R"("items":{"k":{"id":"i","count":1,"note":"n"}},"gaps":[1.5,null],)"
                           R"("tree":{"name":"root","kids":[{"name":"leaf"}],"next":{"name":"sib"}}})";
  EXPECT_EQ(M(s), want);
  Shapes back;
  // Starting from nonzero elements proves that decoding overwrites the array.
  back.Three = {9, 9, 9};
  ASSERT_EQ(json::Unmarshal(want, back), nullptr);
  EXPECT_EQ(M(back), want);
  // A list shorter than the fixed array sets the elements it has and zeroes the rest, so the
  // earlier 2 and 3 do not survive.
  ASSERT_EQ(json::Unmarshal(R"({"three":[7]})", back), nullptr);
  EXPECT_EQ(back.Three, (std::array<int, 3>{7, 0, 0}));
}

TEST(JsonBytes, Base64BothWays) {
  struct Case {
    json::Bytes in;
    std::string want;
  };
  // The inputs of one, two and three bytes cover both padding lengths and none. The last case pins
  // the alphabet: fb ff fe splits into the 6-bit groups 62, 63, 63, 62, which are + / / +.
  std::vector<Case> cases = {
      {{}, R"("")"},
      {{0}, R"("AA==")"},
      {{1, 2}, R"("AQI=")"},
      {{1, 2, 3}, R"("AQID")"},
      {{'h', 'e', 'l', 'l', 'o'}, R"("aGVsbG8=")"},
      {{0xfb, 0xff, 0xfe}, R"("+//+")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.in), c.want);
    // Old content must be replaced, not appended to, which the empty case shows best.
    json::Bytes back{9, 9};
    ASSERT_EQ(json::Unmarshal(c.want, back), nullptr) << c.want;
    EXPECT_EQ(back, c.in) << c.want;
  }
  json::Bytes b;
  // The raw string holds the JSON escapes \r\n, which decode to a line break inside the base64
  // text; the decoder skips it.
  EXPECT_EQ(json::Unmarshal(R"("aGVs\r\nbG8=")", b), nullptr);
  EXPECT_EQ(b, (json::Bytes{'h', 'e', 'l', 'l', 'o'}));
  // A list of numbers is accepted for bytes as well as a base64 text.
  EXPECT_EQ(json::Unmarshal("[1,2,255]", b), nullptr);
  EXPECT_EQ(b, (json::Bytes{1, 2, 255}));
  // These fail in turn for a lone character, missing padding, data after the padding, a character
  // outside the alphabet and a trailing character.
  for (std::string bad : {R"("A")", R"("AQ=")", R"("AQ==AA")", R"("A*ID")", R"("AQI=x")"}) {
    EXPECT_NE(json::Unmarshal(bad, b), nullptr) << bad;
  }
  // The reported position counts from zero within the decoded text, so the star after A is byte 1.
  EXPECT_EQ(errors::Text(json::Unmarshal(R"("A*ID")", b)), "illegal base64 data at input byte 1");
}

TEST(JsonMarshal, OmitEmptyPerKind) {
  Empties e;
  // Besides zeros and empty containers, this needs a null untyped value, a Raw without text and
  // the enum value 0 to count as empty.
  EXPECT_EQ(M(e), "{}");
  e.J = json::Value::object();  // an empty object is still a value
  EXPECT_EQ(M(e), R"({"j":{}})");

  Empties f;
  f.B = true;
  f.I = -1;
  f.U = 1;
  f.D = 0.5;
  f.F = 2;
  f.S = "s";
  f.V = {0};
  f.M = {{"k", 0}};
  f.O = 0;  // present although zero
  // Only a null pointer is empty; one that points to an empty text is written as "". In the same
  // way an untyped false is written, although the bool member b would be dropped when false.
  f.P = std::make_shared<std::string>();
  f.J = false;
  f.R = json::Raw{"[]"};
  f.Y = {0};
  f.C = Color::kBlue;
  EXPECT_EQ(M(f), R"({"b":true,"i":-1,"u":1,"d":0.5,"f":2,"s":"s","v":[0],"m":{"k":0},"o":0,"p":"","j":false,)"
                  R"("r":[],"y":"AA==","c":2})");
}

TEST(JsonEmbed, MembersInlineAndOuterWins) {
  Outer o;
  o.base = Base{"b1", "inner", 3};
  o.Name = "outer";
  o.On = true;
  // The members of base appear where base is declared, ahead of Outer's own, and its "name" is
  // left out because the outer one hides it.
  EXPECT_EQ(M(o), R"({"id":"b1","level":3,"name":"outer","on":true})");

  Outer back;
  // "ID" reaches the embedded id by case folding, while "name" goes to Outer alone and leaves
  // base.Name empty.
  ASSERT_EQ(json::Unmarshal(R"({"ID":"x","name":"n","level":7,"on":true})", back), nullptr);
  EXPECT_EQ(back.base.ID, "x");
  EXPECT_EQ(back.base.Level, 7);
  EXPECT_EQ(back.base.Name, "");
  EXPECT_EQ(back.Name, "n");
  EXPECT_TRUE(back.On);

  Twin t;
  t.a = Base{"i", "n", 1};
  t.b = Other{"high"};
  // Only the clashing "level" is dropped; id and name exist once and are still written from a.
  EXPECT_EQ(M(t), R"({"id":"i","name":"n"})");
}

TEST(JsonStringOption, BothWays) {
  Tagged t{5, true, "abc", 0.5, std::nullopt};
  // An unset optional is a bare null and is not wrapped in quotes, unlike the "7" it gives once it
  // is set.
  EXPECT_EQ(M(t), R"({"n":"5","b":"true","s":"\"abc\"","f":"0.5","o":null})");
  t.O = 7;
  std::string text = M(t);
  EXPECT_EQ(text, R"({"n":"5","b":"true","s":"\"abc\"","f":"0.5","o":"7"})");

  Tagged back;
  ASSERT_EQ(json::Unmarshal(text, back), nullptr);
  EXPECT_EQ(back.N, 5);
  EXPECT_TRUE(back.B);
  EXPECT_EQ(back.S, "abc");
  EXPECT_EQ(back.F, 0.5);
  EXPECT_EQ(back.O, 7);

  Tagged bad;
  // A bare number is refused for a kString member, even though it would fit the type.
  EXPECT_EQ(errors::Text(json::Unmarshal(R"({"n":5})", bad)),
            "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64");
  EXPECT_EQ(errors::Text(json::Unmarshal(R"({"n":"x1"})", bad)),
            R"(json: invalid use of ,string struct tag, trying to unmarshal "x1" into int64)");

  // the text holds one literal and nothing around it
  struct Case {
    const char* text;
    std::string err;
  };
  // Which error appears depends on how the text starts. If its first character cannot begin a
  // literal of the wanted kind, as in " 1", "+1" or "a", the option is reported as misused. If it
  // starts like a number but does not fit as a whole, as in "1 ", "1.5" or "0.5x", the number
  // error quotes it unchanged, which explains the double space after 1. The last case, with the
  // empty error, decodes.
  const Case cases[] = {
      {R"({"n":" 1"})", R"(json: invalid use of ,string struct tag, trying to unmarshal " 1" into int64)"},
      {R"({"n":"+1"})", R"(json: invalid use of ,string struct tag, trying to unmarshal "+1" into int64)"},
      {R"({"n":""})", R"(json: invalid use of ,string struct tag, trying to unmarshal "" into int64)"},
      {R"({"n":"1 "})", "json: cannot unmarshal number 1  into Go struct field Tagged.n of type int64"},
      {R"({"n":"1.5"})", "json: cannot unmarshal number 1.5 into Go struct field Tagged.n of type int64"},
      {R"({"n":"9223372036854775808"})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Tagged.n of type int64"},
      {R"({"o":"2147483648"})", "json: cannot unmarshal number 2147483648 into Go struct field Tagged.o of type int32"},
      {R"({"f":" 0.5"})", R"(json: invalid use of ,string struct tag, trying to unmarshal " 0.5" into float64)"},
      {R"({"f":"0.5x"})", "json: cannot unmarshal number 0.5x into Go struct field Tagged.f of type float64"},
      {R"({"b":" true"})", R"(json: invalid use of ,string struct tag, trying to unmarshal " true" into bool)"},
      {R"({"s":" \"a\""})", R"(json: invalid use of ,string struct tag, trying to unmarshal " \"a\"" into string)"},
      {R"({"s":"a"})", R"(json: invalid use of ,string struct tag, trying to unmarshal "a" into string)"},
      {R"({"n":"-7","f":"1e3","b":"false","s":"\"x\"","o":"null"})", ""},
  };
  for (const auto& c : cases) {
    Tagged t2;
    EXPECT_EQ(errors::Text(json::Unmarshal(c.text, t2)), c.err) << c.text;
  }
  Tagged ok;
  ASSERT_EQ(json::Unmarshal(R"({"n":"-7","f":"1e3","b":"false","s":"\"x\"","o":"null"})", ok), nullptr);
  EXPECT_EQ(ok.N, -7);
  EXPECT_EQ(ok.F, 1000);
  EXPECT_EQ(ok.S, "x");
  // The quoted "null" is accepted for an optional and leaves it without a value.
  EXPECT_FALSE(ok.O.has_value());
}

TEST(JsonUnmarshal, MemberNames) {
  Item it;
  // Names match regardless of case, and a name that matches no member is skipped together with its
  // nested value.
  ASSERT_EQ(json::Unmarshal(R"({"ID":"a","COUNT":3,"Note":"n","other":[1,{"x":2}]})", it), nullptr);
  EXPECT_EQ(it.ID, "a");
  EXPECT_EQ(it.Count, 3);
  EXPECT_EQ(it.Note, "n");

  // members apply in document order, so the last name that reaches a member wins; a name that is no
  // member's exact name goes to the first member it folds to
  struct Case {
    std::string text;
    int64_t lower, upper;
  };
  // In the first case "ID" matches Upper exactly and sets 1, "id" sets Lower to 2, then "Id"
  // matches neither exactly, folds to Lower as the first declared, and overwrites it with 3. Upper
  // keeps 1.
  for (const Case& c : std::vector<Case>{{R"({"ID":1,"id":2,"Id":3})", 3, 1},
                                         {R"({"Id":3,"id":2})", 2, 0},
                                         {R"({"ID":1,"id":2})", 2, 1},
                                         {R"({"iD":5})", 5, 0},
                                         {R"({"id":2,"iD":5,"id":7})", 7, 0}}) {
    Pair p;
    ASSERT_EQ(json::Unmarshal(c.text, p), nullptr);
    EXPECT_EQ(p.Lower, c.lower) << c.text;
    EXPECT_EQ(p.Upper, c.upper) << c.text;
  }
  Item it2;
  ASSERT_EQ(json::Unmarshal(R"({"note":"a","NOTE":"b"})", it2), nullptr);
  EXPECT_EQ(it2.Note, "b");
  ASSERT_EQ(json::Unmarshal(R"({"NOTE":"b","note":"a"})", it2), nullptr);
  EXPECT_EQ(it2.Note, "a");
  // the same inside lists and nested records, and with a member that is itself a record
  Nest n;
  // The later spelling wins at each level: the list item ends at 2, "in" at 4 and the name at y.
  // This needs the document order and both spellings to survive until the members are set.
  ASSERT_EQ(json::Unmarshal(R"({"list":[{"count":1,"Count":2}],"in":{"COUNT":3,"count":4},"Name":"x","name":"y"})", n),
            nullptr);
  ASSERT_EQ(n.List.size(), 1u);
  EXPECT_EQ(n.List[0].count, 2);
  EXPECT_EQ(n.In.count, 4);
  EXPECT_EQ(n.Name, "y");
}

TEST(JsonUnmarshal, TypeErrorsKeepOtherMembers) {
  Item it;
  it.Note = "old";
  // A member of the wrong type is left as it was and reported, but decoding goes on, so the note
  // that follows still replaces "old".
  Error e = json::Unmarshal(R"({"id":"a","count":"3","note":"n"})", it);
  EXPECT_EQ(errors::Text(e), "json: cannot unmarshal string into Go struct field Item.count of type int64");
  EXPECT_EQ(it.ID, "a");
  EXPECT_EQ(it.Count, 0);
  EXPECT_EQ(it.Note, "n");

  Nest n;
  // Two members are wrong here, and the first in the document is the one reported. The message
  // names the record type that owns the member, Inner, and then the path in.count.
  e = json::Unmarshal(R"({"name":"x","in":{"count":true},"list":[{"count":1},{"count":"2"}]})", n);
  EXPECT_EQ(errors::Text(e), "json: cannot unmarshal bool into Go struct field Inner.in.count of type int64");
  EXPECT_EQ(n.Name, "x");
  ASSERT_EQ(n.List.size(), 2u);
  EXPECT_EQ(n.List[0].count, 1);

  int64_t top = 4;
  // Without a surrounding record there is no member to name, so the message speaks of a value and
  // its type.
  EXPECT_EQ(errors::Text(json::Unmarshal(R"("x")", top)), "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(errors::Text(json::Unmarshal(R"([1])", it)), "json: cannot unmarshal array into Go value of type Item");
  std::vector<std::string> list;
  EXPECT_EQ(errors::Text(json::Unmarshal(R"({"a":1})", list)),
            "json: cannot unmarshal object into Go value of type []string");
}

// An integer beyond the 64 bits is a double beyond them, on either side, never one of their ends.
TEST(JsonParse, IntegersBeyond64BitsStayBeyondThem) {
  const double min = -9223372036854775808.0;
  EXPECT_TRUE(json::Parse("-9223372036854775808")->is_number_integer());
  // Doubles below -2^63 are 2048 apart, so ordinary rounding would pull the first two onto -2^63
  // itself: one is 1 away, the other exactly halfway at 1024. The parser must instead give a
  // double strictly below, or an out-of-range integer would look like the valid minimum.
  for (const char* below : {"-9223372036854775809", "-9223372036854776832", "-9223372036854775808000"}) {
    auto v = json::Parse(below);
    ASSERT_TRUE(v) << below;
    EXPECT_LT(v->get<double>(), min) << below;
  }
  // a fraction or an exponent is read as written
  EXPECT_EQ(json::Parse("-9223372036854775808.0")->get<double>(), min);
  EXPECT_EQ(json::Parse("-9.223372036854775808e18")->get<double>(), min);
  // 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit integer, and may not
  // come out smaller.
  EXPECT_GE(json::Parse("18446744073709551616")->get<double>(), 18446744073709551616.0);
}

TEST(JsonUnmarshal, Numbers) {
  struct Case {
    std::string text;
    std::string err;  // empty: decodes
  };
  // Integer members refuse a fraction or an exponent even when the value is whole, as with 1.0 and
  // 1e2. The message shows the number as the encoder would write it, hence 1 and 100.
  std::vector<Case> cases = {
      {R"({"i8":-128,"u32":4294967295,"i64":-9223372036854775808,"f32":1.5,"f64":1e300})", ""},
      {R"({"i64":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Nums.i64 of type int64"},
      {R"({"i64":1e2})", "json: cannot unmarshal number 100 into Go struct field Nums.i64 of type int64"},
      {R"({"i64":1.0})", "json: cannot unmarshal number 1 into Go struct field Nums.i64 of type int64"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Nums.i64 of type int64"},
      {R"({"i8":128})", "json: cannot unmarshal number 128 into Go struct field Nums.i8 of type int8"},
      {R"({"u32":-1})", "json: cannot unmarshal number -1 into Go struct field Nums.u32 of type uint32"},
      {R"({"u32":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Nums.u32 of type uint32"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e+39 into Go struct field Nums.f32 of type float32"},
      {R"({"f64":"1"})", "json: cannot unmarshal string into Go struct field Nums.f64 of type float64"},
  };
  for (const auto& c : cases) {
    Nums n;
    EXPECT_EQ(errors::Text(json::Unmarshal(c.text, n)), c.err) << c.text;
  }
  Nums n;
  // This relies on the first case being the one that decodes; its values are the extremes of the
  // integer members.
  ASSERT_EQ(json::Unmarshal(cases[0].text, n), nullptr);
  EXPECT_EQ(n.I8, -128);
  EXPECT_EQ(n.U32, 4294967295u);
  EXPECT_EQ(n.I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(n.F32, 1.5f);
  EXPECT_EQ(n.F64, 1e300);
  Color c = Color::kRed;
  ASSERT_EQ(json::Unmarshal("2", c), nullptr);
  EXPECT_EQ(c, Color::kBlue);
}

TEST(JsonUnmarshal, DocumentShape) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", false},        {"  \n", false}, {"{} x", false},   {"1 2", false},          {"{", false},   {"[1,]", false},
      {"{'a':1}", false}, {"nul", false},  {"/*c*/1", false}, {" {\"a\":1} \n", true}, {"null", true}, {"\"x\"", true},
  };
  // Unmarshal and Parse must agree on what a document is, so each text goes through both.
  for (const auto& c : cases) {
    json::Value v;
    Error e = json::Unmarshal(c.text, v);
    EXPECT_EQ(e == nullptr, c.ok) << c.text << " " << errors::Text(e);
    EXPECT_EQ(json::Parse(c.text).has_value(), c.ok) << c.text;
  }
  json::Value v;
  // a byte-order mark is not JSON, at the start or after white space
  // (also with a NUL byte after it)
  for (std::string text : {std::string("\xEF\xBB\xBF{}"),
                           std::string(" \xEF\xBB\xBF"
                                       "1"),
                           std::string("\xEF\xBB\xBF"
                                       "1\0",
                                       5)}) {
    EXPECT_EQ(errors::Text(json::Unmarshal(text, v)), "invalid character '\u00ef' looking for beginning of value");
    Item it;
    EXPECT_NE(json::Unmarshal(text, it), nullptr);
    EXPECT_FALSE(json::Parse(text).has_value());
  }
  EXPECT_EQ(errors::Text(json::Unmarshal("", v)), "unexpected end of JSON input");
  EXPECT_EQ(errors::Text(json::Unmarshal("[1,", v)), "unexpected end of JSON input");
  // a NUL byte does not end the text
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal; a plain C string would end at the NUL and
  // hide the bytes after it.
  EXPECT_EQ(errors::Text(json::Unmarshal("true\0{\"a\":1}"s, v)), "invalid character '\\x00' after top-level value");
  EXPECT_EQ(errors::Text(json::Unmarshal("[1,\0]"s, v)), "invalid character '\\x00' looking for beginning of value");
  EXPECT_EQ(errors::Text(json::Unmarshal("\0"s, v)), "invalid character '\\x00' looking for beginning of value");
  EXPECT_FALSE(json::Parse("{\"a\":1}\0"s));
  EXPECT_FALSE(json::Parse("\"a\0\""s));

  // Nesting is accepted up to 10000 levels and refused at 10001, which bounds the depth of the
  // input. The value at the limit must also encode again.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  EXPECT_EQ(errors::Text(json::Unmarshal(deep, v)), "exceeded max depth");
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_EQ(json::Unmarshal(ok, v), nullptr);
  EXPECT_EQ(M(v), ok);
}

TEST(JsonUnmarshal, InvalidUtf8BecomesReplacement) {
  Item it;
  ASSERT_EQ(json::Unmarshal("{\"id\":\"a\xff\xc3(b\",\"note\":\"\\ud800x\\udc00\\ud83d\\ude00\"}", it), nullptr);
  EXPECT_EQ(it.ID, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
  EXPECT_EQ(it.Note, "\xEF\xBF\xBDx\xEF\xBF\xBD\xF0\x9F\x98\x80");
  auto v = json::Parse("[\"\xed\xa0\x80\", \"\xf4\x90\x80\x80\"]");
  ASSERT_TRUE(v);
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(M(*v), "[\"" + r + r + r + "\",\"" + r + r + r + r + "\"]");
  // invalid bytes outside texts are still a syntax error, not a crash
  EXPECT_FALSE(json::Parse("[1,\xff]"));
}

// Damaged documents from drivers: every outcome is a value or an error, and a parsed value always
// encodes to text that parses back to the same value.
TEST(JsonUnmarshal, DamagedInputNeverCrashes) {
  const std::string good =
      R"({"id":"温度\u00e9\ud83d\ude00","count":12,"note":null,"in":{"count":-3},"list":[{"count":1e2},[true,false]],)"
      R"("raw":{"a":[1,2.5,"x"]},"byNumber":{"1":"a"},"y":"AQID"})";
  // A fixed seed makes the same damaged texts on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  // The generator wraps at 32 bits, which is well defined for unsigned values. The lowest bits of
  // such a generator repeat quickly, so they are shifted out before the result is reduced to a
  // small range.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int ok = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    int edits = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < edits; ++k) {
      size_t at = next() % text.size();
      switch (next() % 3) {
        case 0:
          text[at] = static_cast<char>(next() & 0xFF);
          break;
        case 1:
          text.erase(at, 1 + next() % 3);
          break;
        default:
          // The literal lists exactly 10 bytes to match the modulus: JSON punctuation, two bytes
          // that are invalid alone, and a letter that can break or form an escape.
          text.insert(at, 1, "{}[]\",:\xff\x80u"[next() % 10]);
          break;
      }
      // An empty text would make the next modulo divide by zero. It would also upset the
      // comparison below, since an empty Raw encodes as null while Parse refuses an empty text.
      if (text.empty()) text.push_back('{');
    }
    auto v = json::Parse(text);
    if (v) {
      auto again = json::Marshal(*v);
      ASSERT_TRUE(again) << text;
      auto back = json::Parse(*again);
      ASSERT_TRUE(back) << *again;
      EXPECT_EQ(*back, *v) << text;
    }
    // The typed decodes have no expected result; they only have to return. Nest and Holder cover
    // the members present in the good text between them.
    Nest n;
    (void)json::Unmarshal(text, n);
    Holder h;
    (void)json::Unmarshal(text, h);
    auto raw = json::Marshal(json::Raw{text});
    // Raw is checked by its own pass over the text, and it must accept exactly what Parse accepts
    // and mean the same value.
    EXPECT_EQ(raw.has_value(), v.has_value()) << text;
    if (raw && v) {
      auto parsed = json::Parse(*raw);
      ASSERT_TRUE(parsed) << *raw;
      EXPECT_EQ(*parsed, *v);
    }
    ok += v.has_value();
  }
  // Guards the test itself: if hardly any damaged text still parsed, the round-trip checks above
  // would prove nothing.
  EXPECT_GT(ok, 100);
}

TEST(JsonUnmarshal, Nulls) {
  Plain p;
  p.Zeta = "keep";
  p.Alpha = 5;
  p.Opt = 1;
  p.Ptr = std::make_shared<int>(2);
  p.Any = 3;
  p.Data = {1};
  // Null leaves the plain text and the number as they were, but clears the optional, the pointer,
  // the untyped value and the bytes, which have a state for absence.
  ASSERT_EQ(json::Unmarshal(R"({"Zeta":null,"alpha":null,"opt":null,"ptr":null,"any":null,"data":null})", p), nullptr);
  EXPECT_EQ(p.Zeta, "keep");
  EXPECT_EQ(p.Alpha, 5);
  EXPECT_FALSE(p.Opt);
  EXPECT_FALSE(p.Ptr);
  EXPECT_TRUE(p.Any.is_null());
  EXPECT_TRUE(p.Data.empty());

  ASSERT_EQ(json::Unmarshal(R"({"opt":4,"ptr":6})", p), nullptr);
  EXPECT_EQ(p.Opt, 4);
  ASSERT_TRUE(p.Ptr);
  EXPECT_EQ(*p.Ptr, 6);
}

TEST(JsonRaw, KeepsTextCompacted) {
  Holder h;
  ASSERT_EQ(json::Unmarshal(R"({"raw": { "b" : [1, 2.50, "<"] , "a":null }, "any": {"x": 1.0, "y": 2},
                                "byNumber": {"2": "b", "10": "a"}})",
                            h),
            nullptr);
  // A Raw filled by decoding holds re-encoded text, not the source bytes: keys are sorted, 2.50
  // becomes 2.5 and < is escaped.
  EXPECT_EQ(h.Raw.text, R"({"a":null,"b":[1,2.5,"\u003c"]})");
  // The untyped value remembers that 1.0 was written as a fraction, though the encoder later
  // writes it as 1.
  EXPECT_TRUE(h.Any["x"].is_number_float());
  EXPECT_TRUE(h.Any["y"].is_number_integer());
  EXPECT_EQ(h.ByNumber, (std::map<int, std::string>{{2, "b"}, {10, "a"}}));
  EXPECT_EQ(M(h), R"({"raw":{"a":null,"b":[1,2.5,"\u003c"]},"any":{"x":1,"y":2},"byNumber":{"10":"a","2":"b"}})");

  EXPECT_EQ(errors::Text(json::Unmarshal(R"({"byNumber":{"x":"a"}})", h)),
            "json: cannot unmarshal number x into Go struct field Holder.byNumber of type int32");

  h = Holder{};
  ASSERT_EQ(json::Unmarshal(R"({"raw":null})", h), nullptr);
  // Null is kept as the text null, unlike the string member in Nulls, which ignores it.
  EXPECT_EQ(h.Raw.text, "null");

  struct Case {
    std::string raw;
    std::string want;
  };
  // A Raw built by hand is checked and compacted but not re-encoded: the spelling of numbers,
  // repeated keys, key order and existing escapes stay. Inside texts, &, U+2028, invalid bytes and
  // unpaired surrogate escapes are still rewritten. A text that is not one complete JSON value
  // fails the whole encode.
  std::vector<Case> cases = {
      {" { \"k\" : [ 1 , -0.5e+3 , true , false , null , { } , [ ] ] } ", R"({"k":[1,-0.5e+3,true,false,null,{},[]]})"},
      {"\"a&b\\u0041\xE2\x80\xA8\xff\"", R"("a\u0026b\u0041\u2028\ufffd")"},
      {R"("\ud83d\ude00 \udc00\ud800")", R"("\ud83d\ude00 \ufffd\ufffd")"},
      {"", "null"},
      {"{\"a\":1,\"a\":2}", R"({"a":1,"a":2})"},
      {"{\"a\" 1}", "ERROR: json: error calling MarshalJSON for type json.Raw: invalid character '1' after object key"},
      {"[1,]",
       "ERROR: json: error calling MarshalJSON for type json.Raw: invalid character ']' looking for beginning of "
       "value"},
      {"01", "ERROR: json: error calling MarshalJSON for type json.Raw: invalid character '1' after top-level value"},
      {"[1", "ERROR: json: error calling MarshalJSON for type json.Raw: unexpected end of JSON input"},
      {"\"a\nb\"",
       "ERROR: json: error calling MarshalJSON for type json.Raw: invalid character '\\x0a' in string literal"},
      {"tru", "ERROR: json: error calling MarshalJSON for type json.Raw: unexpected end of JSON input"},
      {"1 2", "ERROR: json: error calling MarshalJSON for type json.Raw: invalid character '2' after top-level value"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(json::Raw{c.raw}), c.want) << c.raw;
}

TEST(JsonCodec, SpecializationIsUsed) {
  Reading r{{215}, {0}};
  // Low holds zero tenths, so the codec's IsEmpty makes it vanish; T would be written even at
  // zero.
  EXPECT_EQ(M(r), R"({"t":"21.5"})");
  Reading back;
  ASSERT_EQ(json::Unmarshal(R"({"t":"19.5","low":"-1.0"})", back), nullptr);
  EXPECT_EQ(back.T.tenths, 195);
  EXPECT_EQ(back.Low.tenths, -10);
  // An error returned by a codec is passed on as it is, with no member name added.
  EXPECT_EQ(errors::Text(json::Unmarshal(R"({"t":3})", back)), "celsius: want a text");
  // an exception thrown by a codec stays inside the package
  EXPECT_EQ(errors::Text(json::Unmarshal(R"({"t":"warm"})", back)), "json: stod");
}

TEST(JsonValue, ToValueAndFromValue) {
  Item it{"a", 2, std::nullopt};
  auto v = json::ToValue(it);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (json::Value{{"id", "a"}, {"count", 2}, {"note", nullptr}}));
  Item back;
  ASSERT_EQ(json::FromValue(*v, back), nullptr);
  EXPECT_EQ(back.ID, "a");
  EXPECT_EQ(back.Count, 2);
  EXPECT_EQ(*json::ToValue(int64_t{7}), json::Value(7));
  // The untyped value holds the plain character; escaping happens only when text is written.
  EXPECT_EQ(*json::ToValue(std::string("x<")), json::Value("x<"));
  // Conversion to a value fails for NaN just as encoding to text does.
  EXPECT_FALSE(json::ToValue(std::nan("")));
  EXPECT_EQ(errors::Text(json::FromValue(json::Value("s"), back)),
            "json: cannot unmarshal string into Go value of type Item");
}

struct Src {
  std::string Name;
  double Score = 0;
  std::vector<int> Tags;
};
JSON_FIELDS(Src, JF(Name, "name"), JF(Score, "score"), JF(Tags, "tags"))
struct Dst {
  std::string Name;
  std::vector<int> Tags;
};
// "NAME" differs in case from the source's "name", so the copy works only through case folding.
// Score has no counterpart here and is dropped.
JSON_FIELDS(Dst, JF(Name, "NAME"), JF(Tags, "tags"))
struct WrongDst {
  int Name = 0;
};
JSON_FIELDS(WrongDst, JF(Name, "name"))

TEST(JsonCopyByJson, CopiesAndReportsErrors) {
  Src s{"n", 1.5, {1, 2}};
  Dst d;
  // The copy encodes the source and decodes that text into the destination, so members pair up by
  // JSON name and not by position or C++ type.
  EXPECT_EQ(json::CopyByJson(&d, &s), nullptr);
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Tags, (std::vector<int>{1, 2}));

  EXPECT_EQ(errors::Text(json::CopyByJson(static_cast<Dst*>(nullptr), &s)), "dst cannot be nil");
  EXPECT_EQ(errors::Text(json::CopyByJson(&d, static_cast<const Src*>(nullptr))), "src cannot be nil");
  Src bad{"n", std::nan(""), {}};
  // The prefix tells which half failed: NaN stops the encoding of src, while the type clash below
  // appears only when decoding into dst.
  EXPECT_EQ(errors::Text(json::CopyByJson(&d, &bad)), "unable to marshal src: json: unsupported value: NaN");
  WrongDst w;
  EXPECT_EQ(errors::Text(json::CopyByJson(&w, &s)),
            "unable to unmarshal into dst: json: cannot unmarshal string into Go struct field WrongDst.name of type "
            "int32");
}

TEST(JsonIndent, LikeTheOtherServices) {
  json::Value v = {
      {"a", 1}, {"b", json::Value::array()}, {"c", json::Value::object()}, {"d", {1, "x,y:{}", {{"e", nullptr}}}}};
  auto r = json::MarshalIndent(v, "", "  ");
  ASSERT_TRUE(r);
  // Empty lists and objects stay closed on one line, and the comma, colon and braces inside
  // "x,y:{}" must not be taken for structure.
  EXPECT_EQ(*r,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    \"x,y:{}\",\n"
            "    {\n"
            "      \"e\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  r = json::MarshalIndent(std::vector<int>{1, 2}, "> ", "\t");
  ASSERT_TRUE(r);
  // The prefix starts each line except the first, followed by one indent per level, so the caller
  // has to write any prefix for the opening line.
  EXPECT_EQ(*r, "[\n> \t1,\n> \t2\n> ]");
  EXPECT_EQ(*json::MarshalIndent(7, "", " "), "7");
  // Indent works on existing text: it drops the old spacing first, and the escaped quote in the
  // key must not end the string early.
  EXPECT_EQ(json::Indent(" { \"a\\\"\" : [ ] } ", "", " "), "{\n \"a\\\"\": []\n}");
  EXPECT_FALSE(json::MarshalIndent(std::nan(""), "", " "));
}

}  // namespace
}  // namespace jt
