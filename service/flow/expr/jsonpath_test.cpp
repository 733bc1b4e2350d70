/*
 * Checks GetPath and the two ways of reading its result, Text and Native, against one hand-written
 * document and a series of generated ones. A table of paths into the fixed document states the
 * kind, raw text and decoded text expected of each. The generated documents shift escapes and
 * brackets through many offsets and compare what comes back with the value they were dumped from.
 */
#include "service/flow/expr/jsonpath.h"

#include <gtest/gtest.h>

namespace service::flow::expr {
namespace {

using Kind = PathResult::Kind;

constexpr const char* kDoc = R"( {"a": {"b": [1, {"c": "x"}]}, "#project": "p1", "#$table": {"id": "t1"},
  "k.dot": 1, "": "empty", "esc\"q": 2, "s": "a\"b\\c", "o": { "k" : "v" }, "n": null, "f": 1.5,
  "big": 9007199254740993, "d": 1, "d": 2, "t": true, "u\u0041": "unicode key"} )";

TEST(GetPath, FollowsKeysLiterallyAndKeepsRawText) {
  struct Case {
    std::string path;
    Kind kind;
    std::string raw, text;
  } cases[] = {
      {"a.b", Kind::kArray, R"([1, {"c": "x"}])", R"([1, {"c": "x"}])"},
      {"a.b.1.c", Kind::kString, R"("x")", "x"},
      {"a.b.0", Kind::kNumber, "1", "1"},
      {"#project", Kind::kString, R"("p1")", "p1"},
      {"#$table.id", Kind::kString, R"("t1")", "t1"},
      {"", Kind::kString, R"("empty")", "empty"},
      {"esc\"q", Kind::kNumber, "2", "2"},
      {"s", Kind::kString, R"("a\"b\\c")", R"(a"b\c)"},
      {"o", Kind::kObject, R"({ "k" : "v" })", R"({ "k" : "v" })"},
      {"n", Kind::kNull, "null", ""},
      {"t", Kind::kTrue, "true", "true"},
      {"d", Kind::kNumber, "1", "1"},
      {"uA", Kind::kString, R"("unicode key")", "unicode key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = GetPath(kDoc, c.path);
    ASSERT_TRUE(r.Exists());
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.Text(), c.text);
  }
  // "k.dot" splits into two keys, so the member of that name is out of reach; "a.b.2" is one past
  // a list of two; "s.x" tries to step into a text.
  for (const char* missing : {"k.dot", "missing", "a.b.2", "a.b.x", "a.c", "s.x", "#", ".a"}) {
    EXPECT_FALSE(GetPath(kDoc, missing).Exists()) << missing;
  }
  EXPECT_FALSE(GetPath("not json", "a").Exists());
  EXPECT_FALSE(GetPath(R"({"a":)", "a").Exists());
  EXPECT_FALSE(GetPath("", "").Exists());
}

// Escapes and brackets inside texts, at every offset of the 16-byte blocks the reader works in.
TEST(GetPath, TextsHideTheirQuotesAndBracketsWhereverTheyFall) {
  for (int pad = 0; pad < 40; ++pad) {
    json::Value doc = json::Value::object();
    doc["a"] = {{"s", std::string(pad, 'x') + "\\\" }{ ]\\" + std::string(pad % 7, '\\') + "\""},
                {"l", json::Value::array({std::string(pad, '[') + "\\", 1})}};
    doc["z"] = pad;
    const std::string text = doc.dump();
    SCOPED_TRACE(text);
    // "z" stands after "a" in the dump, so a text or bracket of "a" that is closed too early or
    // too late makes this lookup fail.
    auto z = GetPath(text, "z");
    ASSERT_TRUE(z.Exists());
    EXPECT_EQ(z.Native(), pad);
    EXPECT_EQ(GetPath(text, "a.s").Native(), doc["a"]["s"]);
    EXPECT_EQ(GetPath(text, "a.l.1").Native(), 1);
    EXPECT_EQ(json::Value::parse(GetPath(text, "a").raw), doc["a"]);
  }
}

TEST(GetPath, NativeValuesKeepIntegersExact) {
  // This is 2^53 + 1, which a double cannot hold: a detour through floating point would end in
  // 992.
  EXPECT_EQ(GetPath(kDoc, "big").Native().get<uint64_t>(), 9007199254740993u);
  EXPECT_EQ(GetPath(kDoc, "f").Native(), 1.5);
  EXPECT_EQ(GetPath(kDoc, "o").Native(), json::Value::parse(R"({"k":"v"})"));
  EXPECT_TRUE(GetPath(kDoc, "n").Native().is_null());
  EXPECT_EQ(GetPath(kDoc, "s").Native(), "a\"b\\c");
}

}  // namespace
}  // namespace service::flow::expr
