/*
 * Registers the API document, reads it back by name and checks the rendered JSON: first the header
 * fields filled in from Spec(), then the security rules across all operations.
 */
#include "internal/swagger/swagger.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace internal::swagger {
namespace {

TEST(Swagger, RegisteredDocumentIsSwaggerWithTitleAndBasePath) {
  RegisterSwagger();
  // The name is spelled out instead of using kInstanceName, so changing the constant fails here.
  auto spec = service::config::LookupSwagger("swagger");
  ASSERT_TRUE(spec.has_value());
  auto doc = json::Parse(spec->ReadDoc());
  ASSERT_TRUE(doc.has_value()) << spec->ReadDoc();
  EXPECT_EQ((*doc)["swagger"], "2.0");
  EXPECT_EQ((*doc)["basePath"], "/driver");
  EXPECT_EQ((*doc)["schemes"], json::Value::parse(R"(["http","https"])"));
  EXPECT_EQ((*doc)["info"]["title"], "驱动管理管理服务");
  EXPECT_EQ((*doc)["info"]["description"], "驱动管理接口文档");
  EXPECT_EQ((*doc)["info"]["version"], "");
  EXPECT_EQ((*doc)["host"], "");
  EXPECT_TRUE((*doc)["paths"].is_object());
}

// One Authorize of the documentation page serves every route: the document declares the bearer token
// as its security scheme for all operations, and no operation asks for the header on its own.
TEST(Swagger, OneTokenSchemeForEveryOperation) {
  RegisterSwagger();
  auto doc = json::Parse(service::config::LookupSwagger("swagger")->ReadDoc());
  ASSERT_TRUE(doc.has_value());
  json::Value scheme = (*doc)["securityDefinitions"]["Bearer"];
  EXPECT_FALSE(scheme.value("description", "").empty());
  // The description only has to be non-empty. Removing it lets the rest be compared exactly, so an
  // extra or missing field fails.
  scheme.erase("description");
  EXPECT_EQ(scheme, json::Value::parse(R"({"type":"apiKey","name":"Authorization","in":"header"})"));
  EXPECT_EQ((*doc)["security"], json::Value::parse(R"([{"Bearer":[]}])"));
  int operations = 0;
  for (const auto& [path, methods] : (*doc)["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      ++operations;
      EXPECT_FALSE(op.contains("security")) << method << " " << path;
      // Operations without parameters fall back to an empty array and pass.
      for (const auto& p : op.value("parameters", json::Value::array())) {
        // A header parameter can be a reference to a shared definition or be written inline; this
        // check covers the first form, the next the second.
        EXPECT_NE(p.value("$ref", ""), "#/parameters/authorization") << method << " " << path;
        EXPECT_NE(p.value("name", ""), "Authorization") << method << " " << path;
      }
    }
  }
  // Equals the number of rows in the router's table, so a new route changes both.
  EXPECT_EQ(operations, 57);
}

}  // namespace
}  // namespace internal::swagger
