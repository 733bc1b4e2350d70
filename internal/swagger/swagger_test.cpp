#include "internal/swagger/swagger.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace internal::swagger {
namespace {

TEST(Swagger, RegisteredDocumentIsSwaggerWithTitleAndBasePath) {
  RegisterSwagger();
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

}  // namespace
}  // namespace internal::swagger
