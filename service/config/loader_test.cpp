/*
 * Checks the settings loader's free functions one at a time, on trees and documents written in
 * place, with no file, process environment or etcd involved. The tests follow the order a source
 * takes through a load: ENC() and AES() values resolved, trees merged under lower-cased keys,
 * scalars fitted to a record's shape; parsing and format rules come last. The environment is a
 * function passed in, so each case chooses what the key lookup sees.
 */
#include "service/config/loader.h"

#include <optional>

#include <gtest/gtest.h>

#include "errors/codes.h"

namespace service::config {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";  // 32 bytes

// The lambda owns its copy of the key, and the pointer it returns points into that copy, so it is
// valid only while the function object lives. Names other than kConfigKeyEnv come back as null,
// like an unset variable.
auto EnvWith(std::string key) {
  return [key](const char* n) -> const char* { return std::string(n) == kConfigKeyEnv ? key.c_str() : nullptr; };
}

TEST(ResolveTest, EncodedValues) {
  // "f" lacks the closing parenthesis and "g" lacks the marker, so both must stay as they are; the
  // nested list shows that the walk reaches texts at every depth.
  json::Value tree = json::Value::parse(R"J({
    "a": "ENC()", "b": "ENC(YWJj)", "c": "enc(YWJj)", "d": "ENC(YWJj!!!!)", "e": 5,
    "list": ["ENC(YWJj)", {"deep": ["ENC(eHl6)"]}], "f": "ENC(", "g": "text)"})J");
  // ENC() is plain Base64, so an empty key must not make this fail.
  ASSERT_EQ(ResolveValues(tree, EnvWith("")), nullptr);
  EXPECT_EQ(tree["a"], "");
  EXPECT_EQ(tree["b"], "abc");
  EXPECT_EQ(tree["c"], "enc(YWJj)");  // markers are upper case only
  EXPECT_EQ(tree["d"], "abc");        // stops at the first bad group
  EXPECT_EQ(tree["e"], 5);
  EXPECT_EQ(tree["list"][0], "abc");
  EXPECT_EQ(tree["list"][1]["deep"][0], "xyz");
  EXPECT_EQ(tree["f"], "ENC(");
  EXPECT_EQ(tree["g"], "text)");
}

TEST(ResolveTest, AesRoundTripWithRawOrHexKey) {
  std::string hex;
  // Two digits for each byte, so 32 bytes give 64 characters: '0' becomes "30" and 'a' becomes
  // "61".
  for (unsigned char c : kKey) hex += fmt::format("{:02x}", c);
  for (const std::string& key : {kKey, hex}) {
    // Sealed with the raw key in both rounds; the hex spelling passes only if it is turned back
    // into the same 32 bytes.
    json::Value tree = {{"pw", "AES(" + EncryptAES("s3cret", kKey) + ")"}};
    ASSERT_EQ(ResolveValues(tree, EnvWith(key)), nullptr) << key;
    EXPECT_EQ(tree["pw"], "s3cret");
  }
  // a plain text of exactly one block gets a whole block of padding
  EXPECT_EQ(*DecryptAES(EncryptAES("0123456789abcdef", kKey), kKey), "0123456789abcdef");
}

// A value that does not decrypt is named by its setting and source, with what the environment gave of
// the key; neither the key, the value nor a plaintext is shown.
TEST(ResolveTest, AesFailures) {
  // Five groups of four characters give 5 x 3 = 15 bytes, which is not a whole number of 16-byte
  // AES blocks.
  std::string fifteen = "AAAAAAAAAAAAAAAAAAAA";  // 15 bytes
  const std::string sealed = EncryptAES("s3cret", kKey);
  const std::string set = "DRIVER_CONFIG_KEY 已设置, 该值不能用它解密";
  // CBC carries no authentication, so a wrong key shows only in the padding; fixed keys and texts
  // make that outcome the same on every run. The last row decrypts to an empty text, which is
  // refused as well.
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> key;  // none: not in the environment
    std::string keyState;
  } cases[] = {
      {"15 bytes", "AES(" + fifteen + ")", kKey, set},
      {"bad base64", "AES(@@@@)", kKey, set},
      {"empty", "AES()", kKey, set},
      {"no key", "AES(" + sealed + ")", std::nullopt, "DRIVER_CONFIG_KEY 未设置"},
      {"empty key", "AES(" + sealed + ")", "", "DRIVER_CONFIG_KEY 为空"},
      {"short key", "AES(" + sealed + ")", "short", "DRIVER_CONFIG_KEY 已设置, 但不是32字节或64个十六进制字符"},
      {"wrong key", "AES(" + sealed + ")", "fedcba9876543210fedcba9876543210", set},
      {"only padding", "AES(" + EncryptAES("", kKey) + ")", kKey, set},
  };
  for (const auto& c : cases) {
    // The bad value sits in the second endpoint, so the expected path must count list elements
    // from 0 and say [1].
    json::Value tree = {{"App", {{"Endpoints", {{{"Host", "h"}}, {{"Host", c.value}}}}}}};
    std::function<const char*(const char*)> getenv;
    // Without a key the function object itself stays empty, and ResolveValues has to report that
    // as an unset variable.
    if (c.key) getenv = EnvWith(*c.key);
    errors::Error e = ResolveValues(tree, getenv, "c.yaml");
    ASSERT_NE(e, nullptr) << c.name;
    ASSERT_NE(errors::As<DecryptFailure>(e), nullptr) << c.name;
    const std::string text = errors::Text(e);
    EXPECT_EQ(text, "App.Endpoints[1].Host (c.yaml): 加密字符串错误！ (" + c.keyState + ")") << c.name;
    for (const std::string& hidden : {kKey, sealed, std::string("s3cret")}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << c.name;
    }
    // The same error also answers as a ResponseError, for callers that go by code and status and
    // not by type.
    auto* r = errors::As<errors::ResponseError>(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, errors::code::kDecryptConfig);
    EXPECT_EQ(r->StatusCode, 400);
  }
}

TEST(MergeTest, KeysLowerCasedMapsMergedListsReplaced) {
  json::Value store = json::Value::object();
  MergeInto(store, json::Value::parse(R"({"App":{"Redis":{"Addrs":["a","b"],"Type":"x"},"Name":"n"}})"));
  // "APP" meets the stored "app": the list ["a","b"] becomes ["c"], while "type" and "name"
  // survive because maps merge.
  MergeInto(store, json::Value::parse(R"({"APP":{"redis":{"ADDRS":["c"]},"Server":{"HTTP":{"Port":1}}}})"));
  // A scalar must not wipe out a whole section that is already in the store.
  MergeInto(store, json::Value::parse(R"({"app":{"redis":"scalar ignored"}})"));
  EXPECT_EQ(store, json::Value::parse(
                       R"({"app":{"redis":{"addrs":["c"],"type":"x"},"name":"n","server":{"http":{"port":1}}}})"));
}

TEST(CoerceTest, LooseScalars) {
  json::Value shape =
      json::Value::parse(R"({"S":"","N":0,"F":0.5,"B":false,"L":[""],"M":{"\u0001":""},"R":[{"Port":0}],"O":null})");
  json::Value in = json::Value::parse(R"({"s":6379,"n":"6380","f":"1.5","b":"1","l":"a,b","m":{"x":1,"y":true},
      "r":[{"port":"80"}],"o":"kept","unknown":"left","n2":"x"})");
  json::Value out = Coerce(in, shape);
  EXPECT_EQ(out["s"], "6379");
  EXPECT_EQ(out["n"], 6380);
  EXPECT_EQ(out["f"], 1.5);
  EXPECT_EQ(out["b"], true);
  EXPECT_EQ(out["l"], json::Value::parse(R"(["a","b"])"));
  EXPECT_EQ(out["m"], json::Value::parse(R"({"x":"1","y":"1"})"));
  EXPECT_EQ(out["r"][0]["port"], 80);
  EXPECT_EQ(out["o"], "kept");
  EXPECT_EQ(out["unknown"], "left");
  // The second argument is the shape: false stands for a boolean member, 0 for an integer and [""]
  // for a list of texts.
  for (const char* t : {"true", "TRUE", "t", "1"}) EXPECT_EQ(Coerce(t, false), true) << t;
  for (const char* t : {"false", "F", "0", ""}) EXPECT_EQ(Coerce(t, false), false) << t;
  EXPECT_EQ(Coerce("maybe", false), "maybe");  // left for the decoder to refuse
  EXPECT_EQ(Coerce("abc", 0), "abc");
  EXPECT_EQ(Coerce("0x10", 0), 16);
  EXPECT_EQ(Coerce("-5", 0), -5);
  EXPECT_EQ(Coerce("single", json::Value::parse(R"([""])")), json::Value::parse(R"(["single"])"));
}

TEST(ParseDocumentTest, FormatsGiveTheSameTree) {
  json::Value want =
      json::Value::parse(R"({"App":{"ServerName":"drv","Redis":{"Addrs":["a:1","b:2"]},"Port":8080,"Flag":true}})");
  Document j{"c.json", want.dump(), "json"};
  Document y{"c.yaml", "App:\n  ServerName: drv\n  Redis:\n    Addrs: [a:1, b:2]\n  Port: 8080\n  Flag: true\n",
             "yaml"};
  // The root element leaves no level in the tree, and the repeated Addrs elements become one list.
  Document x{"c.xml",
             "<config><App><ServerName>drv</ServerName><Redis><Addrs>a:1</Addrs><Addrs>b:2</Addrs></Redis>"
             "<Port>8080</Port><Flag>true</Flag></App></config>",
             "xml"};
  EXPECT_EQ(*ParseDocument(j), want);
  EXPECT_EQ(*ParseDocument(y), want);
  // xml holds texts only; loose decoding turns them into the members' types
  EXPECT_EQ(*ParseDocument(x),
            json::Value::parse(
                R"({"App":{"ServerName":"drv","Redis":{"Addrs":["a:1","b:2"]},"Port":"8080","Flag":"true"}})"));
  // quoted yaml stays text
  EXPECT_EQ((*ParseDocument({"q.yaml", "v: '8080'", "yaml"}))["v"], "8080");
}

TEST(ParseDocumentTest, FormatRules) {
  EXPECT_EQ(FormatOf("/cfg/driver/app.yaml"), "yaml");
  // The dot belongs to a directory, so it gives no format.
  EXPECT_EQ(FormatOf("/cfg.d/driver/app"), "");
  EXPECT_EQ(FormatOf("a.b.json"), "json");
  // The match is exact, so "yml" and upper-case "YAML" are refused. The content is empty, which
  // leaves the format as the only cause.
  for (const char* name : {"c.yml", "c.YAML", "c.toml"}) {
    auto r = ParseDocument({name, "", FormatOf(name)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errors::Text(r.error()), fmt::format("unsupported key: {} format: {}", name, FormatOf(name)));
  }
  // Without a format the content is kept as one text under the document's key, even though it
  // would parse as yaml.
  EXPECT_EQ(*ParseDocument({"plain", "App: x", ""}), json::Value::parse(R"({"plain":"App: x"})"));
  EXPECT_FALSE(ParseDocument({"bad.json", "{", "json"}).has_value());
  EXPECT_FALSE(ParseDocument({"bad.yaml", "a: [", "yaml"}).has_value());
  EXPECT_FALSE(ParseDocument({"bad.xml", "<a>", "xml"}).has_value());
}

}  // namespace
}  // namespace service::config
