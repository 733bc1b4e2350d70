/*
 * Checks how local failures and HTTP error bodies become ResponseErrors, reading each one back
 * through UnWrapResponse. ParseBody runs over a table of bodies that decode, bodies that do not
 * and one that decodes in part.
 */
#include "apiclient/errors/errors.h"

#include <gtest/gtest.h>

namespace apiclient::errors {
namespace {

TEST(ClientErrors, NewMsgSetsOnlyTheMessage) {
  auto err = NewMsg("客户端是空");
  auto e = ::errors::UnWrapResponse(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "客户端是空");
  EXPECT_EQ(e->Code, 0);
  EXPECT_EQ(e->StatusCode, 0);
  EXPECT_EQ(e->ERR, nullptr);
  auto dial = NewMsg("grpc.Dial error: {}", "x");
  EXPECT_EQ(::errors::UnWrapResponse(dial)->Message, "grpc.Dial error: x");
}

// The status argument wins over the body: 502 stays although the body says 200. A code of "x"
// fails the decode, so Code stays 0 and the whole body becomes the message, yet the field beside
// it is kept as "f".
TEST(ClientErrors, ParseBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t code;
    std::string message;
    std::string field;
  } cases[] = {
      {"framework body", 404, R"({"code":130010037,"message":"m","field":"f","detail":"d"})", 130010037, "m", "f"},
      {"status in body ignored", 502, R"({"code":1,"statusCode":200})", 1, "", ""},
      {"html page", 500, "<html>oops</html>", 0, "<html>oops</html>", ""},
      {"empty body", 503, "", 0, "", ""},
      {"code of wrong type", 400, R"({"code":"x","field":"f"})", 0, R"({"code":"x","field":"f"})", "f"},
      {"keys in other case", 400, R"({"CODE":5,"Message":"mm"})", 5, "mm", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = ParseBody(c.status, c.body);
    auto* e = ::errors::UnWrapResponse(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Field, c.field);
  }
}

}  // namespace
}  // namespace apiclient::errors
