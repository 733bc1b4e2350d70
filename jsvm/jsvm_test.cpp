/*
 * Drives cached and bare script VMs with small JavaScript handlers and checks what comes back:
 * values, error codes, state kept or lost, and the number of VMs held. The cache tests send script
 * text to a cache on a fake clock, so sleeps, deadlines, expiry and sweeps happen when a test
 * moves that clock. Tests with threads first wait until the expected callers sleep on the clock
 * and then advance it, which orders the events without real delays. The tests at the end take a VM
 * without a cache and look at engine values inside a callback.
 */
#include "jsvm/jsvm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "jsvm/engine.h"

// libnode is not built for ThreadSanitizer: its platform workers' own synchronisation is invisible
// to it and shows up as races inside the library.
extern "C" const char* __tsan_default_suppressions() { return "race:libnode.so\n"; }

namespace jsvm {
namespace {

namespace code = errors::code;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const ctx::Context kBg = ctx::Context::Background();

// Gives a vector that owns its values, because the cache takes a span. A temporary made in the
// call expression lives until that expression ends, which covers the whole run.
std::vector<json::Value> Args(std::initializer_list<json::Value> a = {}) { return std::vector<json::Value>(a); }

// The code of a failed call's ResponseError (0 when it is none), and its HTTP status checked on the way.
int64_t CodeOf(const errors::Error& e) {
  // The code sits on the ResponseError inside the error. Zero for an error without one makes a
  // comparison with an expected code fail instead of dereferencing null.
  auto* r = errors::UnWrapResponse(e);
  if (!r) return 0;
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function that returns a number.
  EXPECT_EQ(r->StatusCode, 400) << errors::Text(e);
  return r->Code;
}

// Waits, without a time limit of its own, until `n` callers block on the fake clock.
void AwaitWaiters(const ctx::FakeClock& clock, int n) {
  while (clock.Waiters() < n) std::this_thread::yield();
}

// Gives each test a new clock and an empty cache, so counters in _state start from nothing and
// Len() counts just the VMs that the test itself caused.
class CacheTest : public ::testing::Test {
 protected:
  // Declared before the cache, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the cache and its sweeper.
  ctx::FakeClock clock;
  Cache cache{clock};

  // Goes by the digest of the text: the same text finds the same entry again, and a text that
  // differs by one character gets another. The arguments are taken by value, so they live for the
  // whole call.
  errors::Result<Value> Run(std::string_view script, std::vector<json::Value> args = {}, const ctx::Context& c = kBg) {
    return cache.Run(c, script, args);
  }
  // The value of a handler that returns `expr`.
  json::Value Eval(const std::string& expr) {
    // The expression becomes part of the script text, so different expressions run under different
    // cache ids and cannot see each other's globals. The parentheses make the text one operand of
    // the return.
    auto r = Run("function handler() { return (" + expr + "); }");
    EXPECT_TRUE(r) << expr << ": " << (r ? "" : errors::Text(r.error()));
    // A value that no case expects, so the caller's comparison fails as well and names its
    // expression.
    return r ? r->value : json::Value("<failed>");
  }
};

// ---- the preloaded libraries and globals ----

TEST_F(CacheTest, EveryLibraryWorks) {
  struct Case {
    const char* expr;
    json::Value want;
  };
  // The cases with === check that two names hold one object, not two copies of a library. AES is
  // tested as a round trip because encrypting with a passphrase salts the output, so its text
  // changes from run to run. One month after 31 January is cut to 29 February, 2024 being a leap
  // year. The German number format needs the engine's locale data: with English data alone it
  // would read 1,234,567.891.
  const Case cases[] = {
      {"_.chunk([1, 2, 3, 4, 5], 2)", json::Value::parse("[[1,2],[3,4],[5]]")},
      {"_.template('hi <%= n %>')({ n: 'x' })", "hi x"},
      {"_ === lodash", true},
      {"moment.utc('2024-01-02T03:04:05Z').format('YYYY-MM-DD HH:mm:ss')", "2024-01-02 03:04:05"},
      {"moment.utc('2024-01-31').add(1, 'month').format('YYYY-MM-DD')", "2024-02-29"},
      {"/^\\d{4}-\\d\\d-\\d\\dT/.test(moment().format())", true},
      {"CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"CryptoJS.HmacSHA256('msg', 'key').toString()",
       "2d93cbc1be167bcb1637a4a23cbff01a7878f0c50ee833954ea5221bb1b8c628"},
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('secret text', 'pass').toString(), "
       "'pass').toString(CryptoJS.enc.Utf8)",
       "secret text"},
      {"CryptoJS === cryptoJs", true},
      {"xmlJs.js2xml(xmlJs.xml2js('<a x=\"1\"><b>t</b></a>', { compact: true }), { compact: true })",
       "<a x=\"1\"><b>t</b></a>"},
      {"formulajs.SUM([1, 2, 3], 4)", 10},
      {"formulajs.ROUND(2.345, 2)", 2.35},
      {"formulajs.CONCATENATE('a', 'b')", "ab"},
      {"formulajs === formulajsformulajs", true},
      {"iconv.encode('中文abc', 'gbk').toString('hex')", "d6d0cec4616263"},
      {"iconv.decode(iconv.encode('中文abc', 'gbk'), 'gbk')", "中文abc"},
      {"Buffer.isBuffer(iconv.encode('a', 'gbk'))", true},  // one Buffer class for all libraries
      {"iconv === iconvLite", true},
      {"Buffer.from('abc').toString('base64')", "YWJj"},
      {"Buffer.concat([Buffer.from([1]), Buffer.from([2, 3])]).readUInt16BE(1)", 0x0203},
      {"(1234567.891).toLocaleString('de-DE')", "1.234.567,891"},
      {"JSON.stringify(_state)", "{}"},
      {"typeof apilib.SleepMill + typeof logger.Info + typeof console.log", "functionfunctionfunction"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

TEST_F(CacheTest, BcdPacksTwoDigitsPerByte) {
  struct Case {
    const char* expr;
    json::Value want;
  };
  // The second argument is a byte count or a Buffer to fill. With 3 bytes, 1234 is padded to 00 12
  // 34; with 2 bytes, 123456 keeps its last four digits, 34 56; without a size, 123 takes two
  // bytes, 01 23, and 0 takes none. The Buffer case starts from 0xff bytes, so the expected 000099
  // shows that the leading bytes are overwritten with zeros too.
  const Case cases[] = {
      {"bcd.encode(1234, 3).toString('hex')", "001234"},
      {"bcd.encode(123456, 2).toString('hex')", "3456"},  // cut to the last bytes
      {"bcd.encode(123).toString('hex')", "0123"},
      {"bcd.encode(0).length", 0},
      {"bcd.encode(-1).toString('hex')", "4294967295"},  // taken as unsigned 32 bits
      {"(() => { const b = Buffer.alloc(3, 0xff); bcd.encode(99, b); return b.toString('hex'); })()", "000099"},
      {"Buffer.isBuffer(bcd.encode(5, 1))", true},
      {"bcd.decode(Buffer.from([0x00, 0x12, 0x34]))", 1234},
      {"bcd.decode(bcd.encode(87654321))", 87654321},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;

  // The low half of 0x1a is 10, which is no decimal digit. The script does not catch what decode
  // throws, so it surfaces as a failed handler call.
  auto r = Run("function handler() { return bcd.decode(Buffer.from([0x1a])); }");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), code::kJsHandler);
  EXPECT_THAT(errors::Text(r.error()), HasSubstr("wrong buffer"));
}

TEST_F(CacheTest, RequireGivesOnlyThePreloadedModules) {
  // Identity is compared, not behaviour: a second copy of a module would have its own classes and
  // settings, and values of one copy could fail the checks of the other.
  EXPECT_EQ(Eval("require('lodash') === _ && require('buffer').Buffer === Buffer && require('bcd') === bcd"), true);
  EXPECT_EQ(Eval("require('console') === console && require('util').format('%s=%d', 'a', 5)"), "a=5");
  // A built-in module name, a relative path and an absolute path are all refused with the asked
  // name in the message, so a script cannot reach the file system or start processes through
  // require.
  for (const char* name : {"fs", "child_process", "./packages/lodash.js", "/etc/passwd"}) {
    auto r = Run(std::string("function handler() { return require('") + name + "'); }");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(CodeOf(r.error()), code::kJsHandler);
    EXPECT_THAT(errors::Text(r.error()), HasSubstr(std::string("Cannot find module '") + name + "'"));
  }
}

TEST_F(CacheTest, ModernSyntaxAndScriptScopedHandler) {
  // A top-level const does not become a property of the global object, so a handler declared this
  // way is missed by a lookup on that object alone. With the arguments below, label falls back to
  // 'sum', the values add up to 6, rest holds the single 7, and the reversed copy starts with 3.
  auto r = Run(R"(
    class Acc { #s = 0; add(v) { this.#s += v; return this; } get sum() { return this.#s; } }
    const handler = ({ values, label = 'sum' }, ...rest) => {
      let acc = new Acc();
      for (const v of values) acc.add(v);
      return `${label}=${acc.sum} rest=${rest.length} ${[...values].reverse()[0] ?? 0}`;
    };
  )",
               Args({json::Value::parse(R"({"values":[1,2,3]})"), 7}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value, "sum=6 rest=1 3");
}

TEST_F(CacheTest, ConsoleWritesFormattedLines) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r =
      Run("function handler() { console.log('n=%d', 5, { a: 1 }); console.error('bad', [1]); "
          "logger.Info('x', 1, { b: 2 }); logger.Debug('quiet'); return 1; }");
  // Both captures end before the first assertion. An early return with a capture still open would
  // leave the stream redirected and swallow the output of later tests.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  // The format takes 5 for %d, and the object left over is appended as JSON text after a space.
  // console.log is looked for on stdout and console.error on stderr, which shows that the two are
  // kept apart.
  EXPECT_THAT(out, HasSubstr("n=5 {\"a\":1}\n"));
  EXPECT_THAT(err, HasSubstr("bad [1]\n"));
}

// ---- values in and out ----

TEST_F(CacheTest, ArgumentsAndResultsConvert) {
  // The script turns its arguments into text itself, so a mistake in converting arguments cannot
  // be hidden by an opposite mistake in converting the result.
  auto r = Run("function handler(a, b) { return JSON.stringify([a, b]); }",
               Args({json::Value::parse(R"({"k":[1,"s",null,true,2.5]})"), "文"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value, R"([{"k":[1,"s",null,true,2.5]},"文"])");
  // Texts of one-byte characters beyond ASCII, in and out.
  auto latin = Run("function handler(a) { return a; }", Args({json::Value::parse(R"({"s":"né","t":"文","n":[1]})")}));
  ASSERT_TRUE(latin) << latin.error();
  EXPECT_EQ(latin->value, json::Value::parse(R"({"s":"né","t":"文","n":[1]})"));

  struct Case {
    const char* expr;
    json::Value value;
    // Null where the text form is not compared.
    const char* text;
  };
  // A list keeps the place of an undefined item as null, while an undefined or function property
  // is left out. 2n ** 64n - 1n still fits an unsigned 64-bit number; 2n ** 70n does not and comes
  // back as decimal text. The value of 2 ** 60 is exact, but its text has the shortest digits that
  // identify the double, hence the zeros at its end. Byte 255 is not valid UTF-8, so the Buffer's
  // text has the replacement character there. undefined and null share a value and differ in text
  // alone.
  const Case cases[] = {
      {"({ a: 1, b: [true, null, 'x', undefined], c: 1.5, d: undefined, f() {} })",
       json::Value::parse(R"({"a":1,"b":[true,null,"x",null],"c":1.5})"), "[object Object]"},
      {"[1, 2]", json::Value::parse("[1,2]"), "1,2"},
      {"'caf\\u00e9'", "café", "café"},
      {"({ s: 'caf\\u00e9' })", json::Value::parse(R"({"s":"café"})"), "[object Object]"},
      {"Buffer.from([1, 2, 255])", json::Value::parse(R"({"type":"Buffer","data":[1,2,255]})"), "\x01\x02\xef\xbf\xbd"},
      {"moment.utc('2024-01-02T03:04:05Z')", "2024-01-02T03:04:05.000Z", nullptr},
      {"({ big: 2n ** 64n - 1n, list: [1n] })", json::Value::parse(R"({"big":18446744073709551615,"list":[1]})"),
       nullptr},
      {"new Date(Date.UTC(2024, 0, 2, 3, 4, 5))", "2024-01-02T03:04:05.000Z", nullptr},
      {"2n ** 70n", "1180591620717411303424", "1180591620717411303424"},
      {"2 ** 60", int64_t{1} << 60, "1152921504606847000"},
      {"0.1 + 0.2", 0.30000000000000004, "0.30000000000000004"},
      {"undefined", nullptr, "undefined"},
      {"null", nullptr, "null"},
  };
  for (const auto& c : cases) {
    auto v = Run(std::string("function handler() { return ") + c.expr + "; }");
    ASSERT_TRUE(v) << c.expr << ": " << v.error();
    EXPECT_EQ(v->value, c.value) << c.expr;
    if (c.text) {
      EXPECT_EQ(v->text, c.text) << c.expr;
    }
  }
}

// Equal values with the same kind of number (signed, unsigned, double) all the way down.
::testing::AssertionResult SameJson(const json::Value& a, const json::Value& b) {
  // The type is compared apart from the value, so a signed 1 and a double 1.0 are told apart here
  // even where == takes them as equal.
  if (a.type() != b.type()) return ::testing::AssertionFailure() << a.dump() << " is not of the type of " << b.dump();
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    // One direction is enough: the sizes are equal, so when each key of a is also in b, b has no
    // further keys.
    for (const auto& [k, v] : a.items()) {
      if (!b.contains(k)) return ::testing::AssertionFailure() << "no " << k << " in " << b.dump();
      if (auto r = SameJson(v, b[k]); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    for (size_t i = 0; i < a.size(); ++i) {
      if (auto r = SameJson(a[i], b[i]); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

// Objects and lists a handler gives back read as the engine's JSON text of them reads.
TEST_F(CacheTest, ObjectResultsReadLikeTheirJsonText) {
  // Numbers near the 64-bit edges decide which kind of number is read. 2 ** 64 prints as
  // 18446744073709552000, too large for 64 bits, and is read as a double, while
  // 18446744073709550000 still fits an unsigned integer. The other rows cover what JSON.stringify
  // drops or replaces: functions, symbols, inherited properties, holes in a list, NaN, and objects
  // with toJSON, which is given the key. The last row nests 150 rounds of a list in an object,
  // about 300 levels.
  const char* exprs[] = {
      "({ a: 1, b: -2, c: 2.5, d: -0, e: 2 ** 53, f: 2 ** 60, g: -(2 ** 63), h: 2 ** 64, i: 1e21, j: 1e-7, "
      "k: NaN, l: -Infinity, m: 18446744073709550000, n: -9223372036854777000, o: 123.456e5 })",
      "[0, -1, 1.5, 2 ** 70, -(2 ** 64), 123456789012345680000, 4.35, 0.1 + 0.2, Number.MAX_VALUE, 5e-324]",
      "({ s: 'q\"\\\\ \\n\\t\\b\\f\\r\\u0001\\u001f\\u007f/', u: 'é文😀\\u2028', 'k\\u00e9y': [[], {}, [null]], 2: "
      "'two', '': 0 })",
      "({ nested: { deeper: { list: [true, false, null, 'x', [[[[1]]]]] } } })",
      "({ d: new Date(0), b: Buffer.from('hi'), t: { toJSON(k) { return 'key:' + k; } }, l: [{ toJSON(k) { return k; } "
      "}] })",
      "({ f() {}, u: undefined, s: Symbol('x'), [Symbol('y')]: 1, n: null, l: [undefined, function () {}] })",
      "Object.assign(Object.create({ inherited: 1 }), { own: 2 })",
      "new Uint8Array([1, 2])",
      "({ o: new Number(3), s: new String('x'), b: new Boolean(false) })",
      "({ get g() { return [1, 2]; } })",
      "(() => { const a = []; a[3] = 1; return a; })()",
      "({ t: { toJSON() { return { inner: 2 ** 60 }; } } })",
      "(() => { let a = [1]; for (let i = 0; i < 150; i++) a = [{ a }]; return a; })()",
  };
  for (const char* e : exprs) {
    // The expression runs twice in separate scripts: once handed back as an object, so that the VM
    // converts it, and once turned into text by the engine. The parsed text is the reference, so
    // no expected values have to be written by hand.
    auto got = Run(std::string("function handler() { return ") + e + "; }");
    auto text = Run(std::string("function handler() { return JSON.stringify(") + e + "); }");
    ASSERT_TRUE(got) << e << ": " << got.error();
    ASSERT_TRUE(text) << e << ": " << text.error();
    EXPECT_TRUE(SameJson(got->value, json::Value::parse(text->value.get<std::string>()))) << e;
  }
  // What the JSON text cannot carry (a lone surrogate, BigInts) takes the walk: integers signed there.
  auto lone = Run("function handler() { return { lone: '\\ud800', ok: 1 }; }");
  ASSERT_TRUE(lone) << lone.error();
  EXPECT_TRUE(lone->value["ok"].is_number_integer()) << lone->value.dump();
  EXPECT_TRUE(lone->value["lone"].is_string());
  // The BigInt changes how its neighbours are read as well: n is the exact 1152921504606846976
  // here, whereas by way of JSON text it would be read from its printed digits,
  // 1152921504606847000.
  auto big = Run("function handler() { return { big: 1n, n: 2 ** 60, l: [1.5] }; }");
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(SameJson(big->value, json::Value{{"big", int64_t{1}}, {"n", int64_t{1} << 60}, {"l", {1.5}}}))
      << big->value.dump();
}

// Objects and lists given to a handler arrive as JSON.parse of their dump would make them.
TEST_F(CacheTest, ObjectArgumentsArriveAsTheirJsonText) {
  // -0 and the kind of every value shown, since JSON.stringify hides both.
  const std::string show =
      "function show(v) { return JSON.stringify(v, (k, x) => typeof x === 'number' ? "
      "(Object.is(x, -0) ? '-0' : 'n' + x) : typeof x === 'string' ? 's' + x : x); }";
  json::Value nested = json::Value::array(), deep = json::Value::object();
  // array() is spelled out so that each turn adds exactly one list level, 300 in the end. The next
  // loop builds 100 levels of objects, which tests depth in the other kind of container.
  for (int i = 0; i < 300; ++i) nested = json::Value::array({nested});
  for (int i = 0; i < 100; ++i) deep = json::Value{{"d", deep}, {"n", i}};
  const json::Value cases[] = {
      json::Value::parse(R"({"a":1,"b":-2,"c":2.5,"d":-0.0,"e":18446744073709551615,"f":-9223372036854775808,
                             "g":9007199254740993,"h":1e300,"i":5e-324,"j":0.1})"),
      json::Value{{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}, {"l", {1, -0.0, "x"}}},
      json::Value{{"s", "q\"\\ \n\t\b\f\r\x01\x1f\x7f/"},
                  {"u", "é文😀\u2028"},
                  {"k\xc3\xa9y", {json::Value::array(), json::Value::object()}},
                  {"2", "two"},
                  {"", nullptr},
                  {"__proto__", 1}},
      json::Value{{"bad",
                   "a\xff\xfe"
                   "b\xc3"},
                  {"ok", true}},  // not UTF-8: replaced as the dump does
      json::Value{{"bin", json::Value::binary({1, 2})}},
      nested,
      deep,
  };
  // Some cases need care on the way in. 9007199254740993 is 2^53 + 1, which a Number cannot hold,
  // so both sides must round it alike. "__proto__" must become an ordinary own property, as
  // JSON.parse makes it; a plain assignment would reach the prototype setter and lose the value.
  for (const auto& v : cases) {
    // The replace handler makes the dump write a replacement character for bytes that are not
    // UTF-8; the strict handler would throw on that case before the script ran.
    std::string dump = v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    auto got = Run(show + " function handler(a) { return show(a); }", Args({v}));
    // The reference gets the dump as one plain string and parses it inside the engine. Both sides
    // then print through the same show function, so a difference can come only from how the object
    // argument was converted.
    auto want = Run(show + " function handler(t) { return show(JSON.parse(t)); }", Args({dump}));
    ASSERT_TRUE(got) << dump << ": " << got.error();
    ASSERT_TRUE(want) << dump << ": " << want.error();
    EXPECT_EQ(got->value, want->value) << dump;
  }
}

TEST(GoFormat, PrintsLikePercentPlusV) {
  struct Case {
    json::Value v;
    const char* want;
  };
  // The decimal exponent picks the form of a fraction: 0.0001 (exponent -4) is written out, while
  // 0.00001 (-5) and 1234567.5 (6) switch to an exponent of at least two digits. Map keys come out
  // sorted, a before b, although the input has them the other way round.
  const Case cases[] = {
      {"abc", "abc"},
      {42, "42"},
      {1.5, "1.5"},
      {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {nullptr, "<nil>"},
      {true, "true"},
      {json::Value::parse(R"({"b":[1,"x"],"a":{"c":null}})"), "map[a:map[c:<nil>] b:[1 x]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoFormat(c.v), c.want) << c.v.dump();
}

// ---- crc helpers ----

TEST_F(CacheTest, ChecksumsOfTheCheckInput) {
  struct Case {
    const char* expr;
    json::Value want;
  };
  // checksumModbus agrees with checksum16 for 0xA001, so it is that polynomial built in.
  // 0x1EDB88320 has a 33rd bit, which is dropped. The 64-bit literal compared with === is rounded
  // by the engine to the same double as the result, and adding 1 would throw a TypeError if the
  // result were a BigInt. Over no bytes the Modbus sum is its start value 0xFFFF, while the 32-bit
  // and 64-bit sums are 0.
  const Case cases[] = {
      {"crc.checksumModbus(Buffer.from('123456789'))", 0x4B37},
      {"crc.checksum16(Buffer.from('123456789'), 0xA001)", 0x4B37},
      {"crc.checksum16(Buffer.from('123456789'), 0x8408)", 0x6F91},
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", 0xCBF43926u},
      {"crc.checksum32(Buffer.from('123456789'), 0x1EDB88320)", 0xCBF43926u},   // cut to 32 bits
      {"crc.checksum32(Buffer.from('123456789'), '0xEDB88320')", 0xCBF43926u},  // converted like a number
      {"crc.checksum32(Buffer.from('123456789'), 0x82F63B78)", 0xE3069283u},
      // always a number: results above 2^53 are the nearest double, and arithmetic with numbers works
      {"typeof crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42n)", "number"},
      {"crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42n) === 0x995DC9BBDF1939FA", true},
      {"crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42n) + 1 > 2 ** 63", true},
      {"crc.checksum64(Buffer.alloc(0), 0xC96C5795D7870F42n)", 0},
      // a view into a larger buffer checks only its own bytes
      {"crc.checksumModbus(Buffer.from('xx123456789yy').subarray(2, 11))", 0x4B37},
      // bytes that cannot be taken (an empty Buffer, a typed array without "offset") count as none
      {"crc.checksumModbus(Buffer.alloc(0))", 0xFFFF},
      {"crc.checksum32(new Uint8Array([1, 2]), 0xEDB88320)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

TEST_F(CacheTest, ChecksumArgumentErrorsStopOnlyThatCall) {
  // The script catches exceptions on purpose: a refused argument that could be caught would give
  // 'caught' and a successful call. The cases expect a failed call, so such an error ends the
  // handler past its own catch block. The word 'buf' makes the script build the Buffer itself,
  // since a JSON argument arrives as a plain value.
  const std::string script =
      "function handler(x, p) { try { return crc.checksum16(x === 'buf' ? Buffer.from('123456789') : x, p); }"
      " catch (e) { return 'caught'; } }";
  struct Case {
    json::Value data, poly;
    const char* text;
  };
  const Case cases[] = {
      {"abc", 0xA001, "data 参数不是有效的 Buffer 对象, abc"},
      {5, 0xA001, "data 参数不是有效的 Buffer 对象, 5"},
      {json::Value::parse(R"({"a":1,"b":[1,2]})"), 0xA001, "data 参数不是有效的 Buffer 对象, map[a:1 b:[1 2]]"},
      {"buf", nullptr, "无效的二项式"},
  };
  // Bad and good calls alternate on the same text and so on the same cache entry, which shows that
  // ending a call this way leaves nothing behind that would spoil the next one.
  for (const auto& c : cases) {
    auto r = Run(script, Args({c.data, c.poly}));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(CodeOf(r.error()), code::kJsHandler);
    EXPECT_THAT(errors::Text(r.error()), StartsWith(c.text));
    auto ok = Run(script, Args({"buf", 0xA001}));  // same VM, still usable
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->value, 0x4B37);
  }
  for (const char* poly : {"", "null", "NaN", "undefined"}) {
    // When poly has no text the comma goes too, so the function is called with one argument. A
    // missing polynomial and an explicit undefined must be refused alike.
    auto r = Run(std::string("function handler() { return crc.checksum32(Buffer.from('a')") + (*poly ? ", " : "") +
                 poly + "); }");
    ASSERT_FALSE(r) << poly;
    // The whole text is compared, so the message may carry neither an "Error: " prefix nor a
    // stack.
    EXPECT_EQ(errors::Text(r.error()), "无效的二项式");
  }
}

// ---- failures of scripts ----

TEST_F(CacheTest, ScriptFailuresCarryTheirCodes) {
  struct Case {
    const char* script;
    int64_t code;
    const char* text;
  };
  // The code tells the stage that failed: loading the text, finding the handler, or calling it. A
  // handler that exists but is no function counts as not found. In the 'boom' script the function
  // is hoisted and already defined when the throw happens, yet the load fails. The endless
  // recursion ends as an ordinary RangeError inside the call and not as a crash of the process.
  const Case cases[] = {
      {"var x = 1;", code::kJsNoHandler, "脚本函数handler未找到"},
      {"var handler = 5;", code::kJsNoHandler, "脚本函数handler未找到"},
      {"function handler( {", code::kJsScript, "SyntaxError"},
      {"throw new Error('boom'); function handler() {}", code::kJsScript, "Error: boom"},
      {"function handler() { throw new Error('bad'); }", code::kJsHandler, "Error: bad"},
      {"function handler() { return undefinedName; }", code::kJsHandler, "ReferenceError"},
      {"function handler() { const f = () => f() + 1; return f(); }", code::kJsHandler, "RangeError"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.script;
    EXPECT_THAT(errors::Text(r.error()), HasSubstr(c.text)) << c.script;
  }
}

// ---- cache ----

TEST_F(CacheTest, StateLivesUntilTheVmHasBeenIdleFiveMinutes) {
  const char* counter = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }";
  for (int want : {1, 2, 3}) EXPECT_EQ(Run(counter)->value, want);
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(Run(counter)->value, 4);  // every use stores the VM again
  clock.Advance(std::chrono::minutes(4));
  // Eight minutes after the VM was made, more than the expiry, so the count can go on to 5 only
  // because the call at four minutes renewed the entry.
  EXPECT_EQ(Run(counter)->value, 5);
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(Run(counter)->value, 1);  // a fresh VM
  // The new entry took the place of the expired one under the same id. No sweep is due yet, so a
  // count of 2 would mean that the old VM was still held.
  EXPECT_EQ(cache.Len(), 1u);
}

// A cache on a fake clock whose sweeps a test can wait for.
class CacheSweep : public ::testing::Test {
 protected:
  void AwaitSweeps(int n) {
    std::unique_lock lk(mu_);
    // The predicate is checked under the lock before the wait, so a sweep that finished earlier is
    // counted and not missed.
    cv_.wait(lk, [&] { return sweeps_ >= n; });
  }

  ctx::FakeClock clock;
  std::mutex mu_;
  std::condition_variable cv_;
  int sweeps_ = 0;
  // Declared last, so it is destroyed first: the hook uses the mutex, the condition variable and
  // the counter, which must outlive any sweep still running while the cache shuts down.
  Cache cache{clock, Cache::Options{.after_sweep = [this] {
                std::lock_guard g(mu_);
                ++sweeps_;
                cv_.notify_all();
              }}};
};

TEST_F(CacheSweep, ExpiredEntriesAreSweptEveryTenMinutes) {
  ASSERT_TRUE(cache.Run(kBg, "function handler() { return 1; }", {}));
  ASSERT_TRUE(cache.Run(kBg, "function handler() { return 2; }", {}));
  // The first entry expires at 5 minutes. The second is used again at 6 and so lasts until 11,
  // which makes the sweep at 10 remove the first and leave the second.
  clock.Advance(std::chrono::minutes(6));
  ASSERT_TRUE(cache.Run(kBg, "function handler() { return 2; }", {}));  // renewed
  EXPECT_EQ(cache.Len(), 2u);                                           // the expired one waits for the sweep
  clock.Advance(std::chrono::minutes(4));
  AwaitSweeps(1);
  EXPECT_EQ(cache.Len(), 1u);
}

TEST_F(CacheTest, ReusedIdTakesTheNewScriptInTheSameVm) {
  // Both texts run under one id, so the second is loaded into the context that ran the first. It
  // can assign to handler without declaring it because the earlier function made that global, and
  // 'kept2' shows that _state survived the change of script.
  auto first = cache.RunByIdAndScript(kBg, "cmd-1", "function handler() { _state.v = 'kept'; return 1; }", {});
  ASSERT_TRUE(first) << first.error();
  auto second = cache.RunByIdAndScript(kBg, "cmd-1", "handler = function () { return _state.v + 2; };", {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->value, "kept2");
  auto vm = cache.GetJsVm("cmd-1", "handler = function () { return _state.v + 2; };");
  ASSERT_TRUE(vm);
  EXPECT_EQ((*vm)->Script(), "handler = function () { return _state.v + 2; };");

  auto bad = cache.RunByIdAndScript(kBg, "cmd-1", "function (", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), code::kJsScript);
}

// Run finds its VM by the script's digest only: not under another id holding the same text, and
// not under its digest once that id holds another text.
TEST_F(CacheTest, RunKeysByTheDigestOfTheText) {
  const std::string s1 = "function handler() { _state.n = (_state.n || 0) + 1; return 'a' + _state.n; }";
  const std::string s2 = "function handler() { _state.n = (_state.n || 0) + 1; return 'b' + _state.n; }";
  // With no id the call goes through Run and is keyed by the digest of the text; otherwise the
  // given id is the key, whatever the text.
  auto calls = [&](std::string_view id, const std::string& script) {
    auto r = id.empty() ? Run(script) : cache.RunByIdAndScript(kBg, id, script, {});
    EXPECT_TRUE(r) << r.error();
    return r ? r->value.get<std::string>() : std::string();
  };
  // The counter shows which VM answered. "custom" and the digest of s1 count separately, although
  // both run the same text, while naming the digest as an explicit id reaches the VM that Run
  // uses, hence a3 after a2.
  EXPECT_EQ(calls("custom", s1), "a1");
  EXPECT_EQ(calls("", s1), "a1");
  EXPECT_EQ(calls("", s1), "a2");
  EXPECT_EQ(calls(ScriptId(s1), s1), "a3");
  EXPECT_EQ(calls("custom", s1), "a2");
  // The digest's VM given another script: Run of that script takes its own VM; Run of the first
  // script loads it back into the digest's VM, whose state stays.
  EXPECT_EQ(calls(ScriptId(s1), s2), "b4");
  // Run may not take the VM of s1's digest, though it has just run this very text, because s2 has
  // another digest. It starts a VM whose count is 1.
  EXPECT_EQ(calls("", s2), "b1");
  // Loading s1 again does not reset the state: the count goes on from the b4 left by the other
  // script.
  EXPECT_EQ(calls("", s1), "a5");
  // The ids are "custom", the digest of s1 and the digest of s2. Both texts name _state, so no id
  // may hold a second VM.
  EXPECT_EQ(cache.Len(), 3u);
}

TEST_F(CacheTest, SetObjSetsAGlobal) {
  const char* script = "function handler() { return typeof limit === 'undefined' ? null : limit.max * 2; }";
  // Asking by ScriptId gives the same entry that Run looks up later, so the global set on it
  // reaches that call: 21 * 2 = 42. Under another id the script would find limit undefined and
  // return null.
  auto vm = cache.GetJsVm(ScriptId(script), script);
  ASSERT_TRUE(vm) << vm.error();
  ASSERT_EQ((*vm)->SetObj("limit", json::Value::parse(R"({"max":21})")), nullptr);
  EXPECT_EQ(Run(script)->value, 42);
}

// ---- ending calls with their context ----

TEST_F(CacheTest, EndlessLoopEndsAtTheDeadlineAndTheVmStaysUsable) {
  // The short sleep gives the test a point it can see from outside: once the clock has no sleeper
  // left, the script has passed the sleep and has only the loop ahead.
  const char* script =
      "function handler(x) { if (x === 'loop') { apilib.SleepMill(10); for (;;) {} } "
      "_state.n = (_state.n || 0) + 1; return _state.n; }";
  ASSERT_EQ(Run(script, Args({"count"}))->value, 1);
  auto [c, cancel] = ctx::WithTimeout(kBg, clock, std::chrono::seconds(1));
  auto looping = std::async(std::launch::async, [&, c = c] { return Run(script, Args({"loop"}), c); });
  // Past the sleep, the call is inside the loop (or about to enter it) when the deadline comes.
  AwaitWaiters(clock, 1);
  // Ten milliseconds end the sleep but not the context, whose deadline is at one second. The next
  // advance takes the clock to 1.01 s and past it. One single advance could end the call in its
  // sleep, and the loop would not be tested.
  clock.Advance(std::chrono::milliseconds(10));
  while (clock.Waiters() > 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(1));
  auto r = looping.get();
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), code::kJsHandler);
  EXPECT_TRUE(errors::Is(r.error(), ctx::DeadlineExceeded)) << r.error();
  // The looping call was stopped before its counting line, so the count goes from 1 to 2. It also
  // shows that the same VM answered: a replacement would start at 1.
  EXPECT_EQ(Run(script, Args({"count"}))->value, 2);
}

TEST_F(CacheTest, CancelWakesSleepMillWhileOtherScriptsRun) {
  // The text names _state, so there is one VM for it and a second call has to queue. A script
  // without that name would be given another VM.
  const char* sleeper =
      "function handler(ms) { apilib.SleepMill(ms); _state.n = (_state.n || 0) + 1; return _state.n; }";
  auto [c, cancel] = ctx::WithCancel(kBg);
  auto pending = std::async(std::launch::async, [&, c = c] { return Run(sleeper, Args({600000}), c); });
  AwaitWaiters(clock, 1);  // asleep, holding its VM

  // Other scripts run meanwhile; a call queued behind the sleeper gives up when its own context ends.
  EXPECT_EQ(Eval("formulajs.SUM(1, 2)"), 3);
  auto [short_c, short_cancel] = ctx::WithTimeout(kBg, clock, std::chrono::milliseconds(50));
  // The result does not depend on when this thread starts: if the clock moves before the call is
  // queued, its context has already ended and it fails with the same error.
  auto queued_call = std::async(std::launch::async, [&, c = short_c] { return Run(sleeper, Args({0}), c); });
  clock.Advance(std::chrono::milliseconds(50));  // the sleeper's 600 s are far off
  auto queued = queued_call.get();
  short_cancel();
  ASSERT_FALSE(queued);
  EXPECT_TRUE(errors::Is(queued.error(), ctx::DeadlineExceeded)) << queued.error();

  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), code::kJsHandler);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled)) << r.error();
  EXPECT_EQ(Run(sleeper, Args({0}))->value, 1);  // the interrupted call never got to count
}

TEST_F(CacheTest, SleepMillSleepsOnTheClock) {
  auto pending = std::async(std::launch::async, [&] {
    return Run("function handler() { const t = Date.now(); apilib.SleepMill(1500); return 'woke'; }");
  });
  // The clock may move only once the script is asleep. An advance before that would not count
  // towards the sleep, and nothing would wake the script later.
  AwaitWaiters(clock, 1);
  clock.Advance(std::chrono::milliseconds(1500));
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value, "woke");
}

TEST_F(CacheTest, AnEndedContextFailsBeforeRunning) {
  auto [c, cancel] = ctx::WithCancel(kBg);
  cancel();
  // The handler would succeed if it ran, so the Canceled error shows that the context stopped the
  // call.
  auto r = Run("function handler() { _state.ran = true; return 1; }", {}, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled));
}

// ---- limits ----

// Scripts come from flow settings and command definitions: one that eats memory must fail alone.
TEST(CacheLimits, UnboundedAllocationEndsTheCallAndDropsOnlyThatVm) {
  ctx::FakeClock clock;
  // Half the default limit, so that the scripts reach it sooner. Buffer memory has a separate
  // allowance of the same size.
  Cache cache(clock, Cache::Options{.heap_limit = size_t{32} << 20});
  const char* keep = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }";
  // Each kind grows in its own way: many small objects, one growing string, or a single step
  // asking for 30 million numbers, about 240 MB at eight bytes each, which no check between
  // smaller allocations could stop in time. The last loop takes 1 MB buffers, which lie outside
  // the heap and so do not count towards its limit.
  const char* hog = R"(function handler(kind) {
    const a = [];
    if (kind === 'objects') for (;;) a.push({ x: new Array(1000).fill(kind) });
    if (kind === 'text') { let s = ''; for (;;) s += String(Math.random()); }
    if (kind === 'one step') return new Array(3e7).fill(1.5).length;
    for (;;) a.push(new Uint8Array(1 << 20));
  })";
  ASSERT_EQ(cache.Run(kBg, keep, {})->value, 1);
  struct Case {
    const char* kind;
    const char* text;
    bool dropped;  // the VM reached its heap limit
  };
  for (const Case& tc :
       {Case{"objects", "heap limit", true}, Case{"text", "heap limit", true}, Case{"one step", "heap limit", true},
        Case{"buffers", "Array buffer allocation failed", false}}) {
    SCOPED_TRACE(tc.kind);
    auto r = cache.Run(kBg, hog, Args({tc.kind}));
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), code::kJsHandler);
    EXPECT_THAT(errors::Text(r.error()), HasSubstr(tc.text));
    // A VM that reached the heap limit is gone when the call returns, leaving just the one of the
    // keep script. A refused buffer is an ordinary RangeError in the script, so that VM stays and
    // makes two.
    EXPECT_EQ(cache.Len(), tc.dropped ? 1u : 2u);
  }
  EXPECT_EQ(cache.Run(kBg, "function handler() { return 'fine'; }", {})->value, "fine");
  EXPECT_EQ(cache.Run(kBg, keep, {})->value, 2);  // the other VM kept its state
}

TEST(CacheLimits, BeyondItsCapTheVmUsedLongestAgoGoes) {
  ctx::FakeClock clock;
  Cache cache(clock, Cache::Options{.max_vms = 2});
  auto counter = [](const char* name) {
    return std::string("function handler() { _state.n = (_state.n || 0) + 1; return '") + name + "' + _state.n; }";
  };
  auto run = [&](const char* name) {
    // A second passes before each run, so no two uses carry the same time and the VM used longest
    // ago is well defined.
    clock.Advance(std::chrono::seconds(1));
    auto r = cache.Run(kBg, counter(name), {});
    return r ? r->value.get<std::string>() : errors::Text(r.error());
  };
  EXPECT_EQ(run("a"), "a1");
  EXPECT_EQ(run("b"), "b1");
  EXPECT_EQ(run("a"), "a2");
  // The uses so far are a at 1 s, b at 2 s and a again at 3 s. When c comes at 4 s, b has the
  // oldest use although a was made first; dropping by age of creation would fail here.
  EXPECT_EQ(run("c"), "c1");  // b goes: a was used since
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(run("a"), "a3");
  EXPECT_EQ(run("b"), "b1");  // a fresh VM; c goes
  EXPECT_EQ(run("a"), "a4");
  EXPECT_EQ(cache.Len(), 2u);
}

// ---- concurrency ----

TEST_F(CacheTest, EightThreadsOnOneVmKeepAnExactCounter) {
  const char* counter = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }";
  constexpr int kThreads = 8, kCalls = 300;
  ASSERT_EQ(Run(counter)->value, 1);  // cached before the threads start, so they all share it
  // One list per thread, created before the threads start, so they can append without a lock. They
  // are merged after the joins.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = Run(counter);
        // A failed call is recorded as -1, which the expected list does not hold, so the final
        // comparison reports it.
        got[t].push_back(r ? r->value.get<int64_t>() : -1);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<int64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> want(kThreads * kCalls);
  // The warm-up call took 1, so the 8 * 300 = 2400 calls must give 2 to 2401 once each. Two
  // overlapping calls could lose an increment and would leave a duplicate and a gap in the sorted
  // list.
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 2;
  EXPECT_EQ(all, want);
  EXPECT_EQ(cache.Len(), 1u);  // a script that keeps _state has one VM
}

TEST_F(CacheTest, DifferentScriptsRunInParallel) {
  constexpr int kThreads = 8, kCalls = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // The thread number is part of the text, so each thread has its own id, VM and state.
      std::string script = "function handler(x) { _state.n = (_state.n || 0) + 1; return [" + std::to_string(t) +
                           ", _state.n, crc.checksumModbus(Buffer.from(x))]; }";
      for (int i = 1; i <= kCalls; ++i) {
        auto r = Run(script, Args({"123456789"}));
        // The count must equal the thread's own call number i: a VM shared with another thread
        // would run ahead, and one replaced midway would start again at 1.
        if (!r || r->value != json::Value::array({t, i, 0x4B37})) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.Len(), static_cast<size_t>(kThreads));
}

// ---- more than one VM per script ----

// A caller that finds the script's VM busy gets one of its own: it neither waits for the first call nor
// misses a global set on the first VM.
TEST_F(CacheTest, ASecondCallerOfAScriptDoesNotWaitForTheFirst) {
  // Does not name _state, so the entry may hold several VMs. It returns limit to show whether the
  // VM that answered was given the global.
  const char* script =
      "function handler(ms) { apilib.SleepMill(ms); return [ms, typeof limit === 'undefined' ? null : limit.max]; }";
  auto vm = cache.GetJsVm(ScriptId(script), script);
  ASSERT_TRUE(vm) << vm.error();
  ASSERT_EQ((*vm)->SetObj("limit", json::Value::parse(R"({"max":21})")), nullptr);
  auto first = std::async(std::launch::async, [&] { return Run(script, Args({600000})); });
  AwaitWaiters(clock, 1);  // asleep, holding the script's VM

  auto [c, cancel] = ctx::WithCancel(kBg);
  auto second = std::async(std::launch::async, [&, c = c] { return Run(script, Args({0}), c); });
  // Not a measure of time: only keeps a caller stuck behind the first from hanging the test.
  if (second.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the second call waited for the first";
    // Ends the wait of a stuck caller, so that the get below returns and the test can report its
    // failure.
    cancel();
  }
  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  // limit was set while the entry had one VM. Finding 21 in the second shows that the entry
  // remembers its globals and gives them to VMs made later.
  EXPECT_EQ(r->value, json::Value::array({0, 21}));
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(clock.Waiters(), 1);  // the first is still asleep

  clock.Advance(std::chrono::seconds(600));
  auto f = first.get();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->value, json::Value::array({600000, 21}));
}

// Callers beyond the caps wait for a VM instead of making one, and all of them are served.
TEST(CacheLimits, VmsOfOneScriptStayWithinTheCaps) {
  struct Case {
    const char* name;
    size_t max_vms, per_script;
    bool other_script;  // another script holds a VM of the cache first
    int callers;
    size_t want;  // VMs of the script
  };
  // The first case is bound by the limit per script. In the second the other script holds one of
  // the three VMs, which leaves two, well below the eight allowed per script. In the third the
  // total is one, and the callers have to share the single VM in turn.
  for (const Case& tc : {Case{"per script", 128, 2, false, 5, 2}, Case{"in all", 3, 8, true, 5, 2},
                         Case{"in all, first VM", 1, 8, false, 4, 1}}) {
    SCOPED_TRACE(tc.name);
    ctx::FakeClock clock;
    Cache cache(clock, Cache::Options{.max_vms = tc.max_vms, .max_vms_per_script = tc.per_script});
    const char* other = "function handler() { return 'other'; }";
    if (tc.other_script) {
      ASSERT_EQ(cache.Run(kBg, other, {})->value, "other");
    }
    const char* script = "function handler(ms) { apilib.SleepMill(ms); return 'slept'; }";
    std::atomic<int> done{0};
    // Declared after the cache and the counter that the threads use: the destructor of a future
    // from std::async waits for its thread, so the threads end before those two are destroyed.
    std::vector<std::future<errors::Result<Value>>> calls;
    for (int i = 0; i < tc.callers; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        auto r = cache.Run(kBg, script, Args({1000}));
        ++done;
        return r;
      }));
    }
    // Round by round: every VM asleep, the rest of the callers waiting; moving time wakes the sleepers,
    // and the callers that waited take their VMs.
    for (int finished = 0; finished < tc.callers;) {
      // Five callers on two VMs sleep in rounds of 2, 2 and 1; four callers on one VM sleep one at
      // a time.
      const int asleep = std::min(static_cast<int>(tc.want), tc.callers - finished);
      AwaitWaiters(clock, asleep);
      EXPECT_EQ(clock.Waiters(), asleep);
      EXPECT_EQ(cache.Len(), tc.want + (tc.other_script ? 1 : 0));
      clock.Advance(std::chrono::milliseconds(1000));
      // The next round starts only after the woken calls have returned, so the number of sleepers
      // checked then belongs to the callers that took over their VMs.
      finished += asleep;
      while (done.load() < finished) std::this_thread::yield();
    }
    for (auto& f : calls) {
      auto r = f.get();
      EXPECT_TRUE(r && r->value == "slept") << (r ? r->value.dump() : errors::Text(r.error()));
    }
    EXPECT_EQ(cache.Len(), tc.want + (tc.other_script ? 1 : 0));
  }
}

// The VMs made for a burst of callers go once they have been idle for the expiry; the one still in use
// stays with its state.
TEST_F(CacheSweep, VmsOfAPastBurstAreSwept) {
  // The count is kept in globalThis because a text naming _state would be held to one VM, and
  // there would be no burst to sweep.
  const char* script =
      "function handler(ms) { apilib.SleepMill(ms); globalThis.calls = (globalThis.calls || 0) + 1; "
      "return calls; }";
  auto first = std::async(std::launch::async, [&] { return cache.Run(kBg, script, Args({1000})); });
  AwaitWaiters(clock, 1);
  auto second = std::async(std::launch::async, [&] { return cache.Run(kBg, script, Args({1000})); });
  // The second call sleeps while the first still does, so they hold different VMs, and each ends
  // with a count of 1.
  AwaitWaiters(clock, 2);
  EXPECT_EQ(cache.Len(), 2u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // One caller at a time from now on: it takes the first VM every time.
  for (int i = 0; i < 3; ++i) {
    // These calls run at 3:01, 6:01 and 9:01. They bring the first VM to a count of 4 and keep it
    // in use, while the second was last used at 0:01.
    clock.Advance(std::chrono::minutes(3));
    ASSERT_TRUE(cache.Run(kBg, script, Args({0})));
  }
  clock.Advance(std::chrono::minutes(1));
  AwaitSweeps(1);  // at 10 minutes: the second VM was idle for 10
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(cache.Run(kBg, script, Args({0}))->value, 5);  // the first VM, with its count
}

// ---- BufferToBytes and IsBuffer ----

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made without a cache, so nothing expires or replaces it and its engine values can be
    // examined directly. An ASSERT that fails in SetUp keeps the test body from running with a
    // null pointer.
    auto v = GetVm();
    ASSERT_TRUE(v) << v.error();
    vm = std::make_unique<VM>(std::move(*v));
  }
  std::unique_ptr<VM> vm;
};

TEST_F(VmTest, BufferToBytesSharesTheViewedMemory) {
  // The view starts at index 2 of the larger buffer, so its bytes are 3 and 4; ignoring the offset
  // would give 1 and 2. The buffer is stored on globalThis so that the next Eval, a separate
  // script, can find it.
  ASSERT_EQ(Eval(*vm, "globalThis.whole = Buffer.from([1, 2, 3, 4, 5, 6]); whole.subarray(2, 4)",
                 [](v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
                   auto bytes = BufferToBytes(c, v);
                   ASSERT_TRUE(bytes) << bytes.error();
                   ASSERT_EQ(bytes->size(), 2u);
                   EXPECT_EQ((*bytes)[0], 3);
                   EXPECT_EQ((*bytes)[1], 4);
                   (*bytes)[0] = 99;
                 }),
            nullptr);
  // The 99 written through the bytes shows up in the script's own buffer, so BufferToBytes gives a
  // view of the memory and not a copy.
  ASSERT_EQ(Eval(*vm, "whole[2]",
                 [](v8::Local<v8::Context>, v8::Local<v8::Value> v) { EXPECT_EQ(v.As<v8::Number>()->Value(), 99); }),
            nullptr);
}

TEST_F(VmTest, BufferToBytesRefusals) {
  struct Case {
    const char* expr;
    int64_t code;
    const char* message;
    json::Value data;
  };
  // The rows follow the checks in order: an object, a buffer property, a real ArrayBuffer, then
  // the range. A missing offset or length is reported as -1. Offset 2 plus length 3 is 5, beyond
  // the 4 bytes, and a length of 0 is refused too. The range errors alone carry the two numbers as
  // data.
  const Case cases[] = {
      {"5", code::kJsNotObject, "参数格式非Object", json::Value::object()},
      {"({})", code::kJsNoBuffer, "未找到buffer", json::Value::object()},
      {"({ buffer: 5 })", code::kJsNotArrayBuffer, "参数格式非arrayBuffer", json::Value::object()},
      {"Buffer.alloc(0)", code::kJsBufferRange, "offset 0 或 length 0 超出 buffer 大小",
       json::Value::parse(R"({"offset":0,"length":0})")},
      {"({ buffer: new ArrayBuffer(4), offset: 2, length: 3 })", code::kJsBufferRange,
       "offset 2 或 length 3 超出 buffer 大小", json::Value::parse(R"({"offset":2,"length":3})")},
      {"({ buffer: new ArrayBuffer(4) })", code::kJsBufferRange, "offset -1 或 length -1 超出 buffer 大小",
       json::Value::parse(R"({"offset":-1,"length":-1})")},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Eval(*vm, c.expr,
                   [&](v8::Local<v8::Context> cx, v8::Local<v8::Value> v) {
                     auto bytes = BufferToBytes(cx, v);
                     // An ASSERT inside the callback returns from the callback alone; the loop
                     // goes on with the next case.
                     ASSERT_FALSE(bytes) << c.expr;
                     auto* r = errors::UnWrapResponse(bytes.error());
                     ASSERT_NE(r, nullptr);
                     EXPECT_EQ(r->Code, c.code) << c.expr;
                     EXPECT_EQ(r->StatusCode, 400);
                     EXPECT_EQ(r->Message, c.message) << c.expr;
                     EXPECT_EQ(r->Data, c.data) << c.expr;
                   }),
              nullptr);
  }
}

TEST_F(VmTest, IsBuffer) {
  struct Case {
    const char* expr;
    bool want;
  };
  // Having a buffer property is enough, whatever it holds: { buffer: 1 } counts as a buffer here,
  // while BufferToBytes refuses such an object because the property is no ArrayBuffer. A true
  // result is therefore no promise that the bytes can be taken.
  const Case cases[] = {{"undefined", false},
                        {"null", false},
                        {"NaN", false},
                        {"'abc'", false},
                        {"({})", false},
                        {"Buffer.from('a')", true},
                        {"({ buffer: 1 })", true},
                        {"new Uint8Array(2)", true}};
  for (const auto& c : cases) {
    ASSERT_EQ(
        Eval(*vm, c.expr,
             [&](v8::Local<v8::Context> cx, v8::Local<v8::Value> v) { EXPECT_EQ(IsBuffer(cx, v), c.want) << c.expr; }),
        nullptr);
  }
}

TEST_F(VmTest, VmsDoNotShareState) {
  auto other = GetVm();
  ASSERT_TRUE(other);
  // The assignment to _state runs while the script loads, before any call, and stays for the later
  // Call. The other VM counts the keys of its own _state, where a shared object would give 1 and
  // not 0.
  ASSERT_EQ(vm->Load(kBg, "_state.mine = 1; function handler() { return Object.keys(_state).length; }"), nullptr);
  ASSERT_EQ(other->Load(kBg, "function handler() { return Object.keys(_state).length; }"), nullptr);
  EXPECT_EQ(vm->Call(kBg, {})->value, 1);
  EXPECT_EQ(other->Call(kBg, {})->value, 0);
}

}  // namespace
}  // namespace jsvm
