#include "errors/errors.h"

#include <gtest/gtest.h>

#include "errors/codes.h"
#include "errors/quote.h"

namespace errors {
namespace {

TEST(Errors, WrapKeepsCauseTextAndChain) {
  Error cause = Plain("boom");
  Error wrapped = WithStack(cause);
  EXPECT_EQ(wrapped->Text(), "boom");
  EXPECT_TRUE(Is(wrapped, cause));
  EXPECT_FALSE(Is(wrapped, Plain("boom")));  // identity, not text
  EXPECT_NE(Detail(wrapped).find("boom"), std::string::npos);
  EXPECT_EQ(WithStack(nullptr), nullptr);

  Error r = Wrap400Err(cause, 130010037);
  auto* re = UnWrapResponse(r);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 130010037);
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Message, "");
  EXPECT_EQ(r->Text(), "boom");
  EXPECT_TRUE(Is(r, cause));
  EXPECT_EQ(As<ResponseError>(WrapText(r, "outer")), re);
  EXPECT_EQ(UnWrapResponse(WrapText(r, "outer")), nullptr);
}

TEST(Errors, ConstructorsFillTheirFields) {
  struct Case {
    const char* name;
    Error err;
    int status;
    int64_t code;
    const char* message;
    const char* field;
    bool has_cause;
    nlohmann::json data;
  };
  auto obj = nlohmann::json::object();
  Case cases[] = {
      {"New400Response", New400Response(7, "bad {}", 1), 400, 7, "bad 1", "", true, obj},
      {"New400ResponseWithField", New400ResponseWithField("name", 8, "x"), 400, 8, "x", "name", true, obj},
      {"New400ErrResponse", New400ErrResponse(9, {{"a", 1}}, "y"), 400, 9, "y", "", true, {{"a", 1}}},
      {"NewResponse", NewResponse(404, 10, nullptr, "z"), 404, 10, "z", "", true, nullptr},
      {"WrapResponse nil cause", WrapResponse(nullptr, 500, 11, nullptr, "w"), 500, 11, "w", "", false, nullptr},
      {"Wrap400Response", Wrap400Response(Plain("c"), 12, "m {}", "v"), 400, 12, "m v", "", true, nullptr},
      {"Wrap400ErrWithField", Wrap400ErrWithField(Plain("c"), "f", 13), 400, 13, "", "f", true, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* re = UnWrapResponse(c.err);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->StatusCode, c.status);
    EXPECT_EQ(re->Code, c.code);
    EXPECT_EQ(re->Message, c.message);
    EXPECT_EQ(re->Field, c.field);
    EXPECT_EQ(re->ERR != nullptr, c.has_cause);
    EXPECT_EQ(re->Data, c.data);
  }
}

TEST(Errors, PredefinedTable) {
  EXPECT_EQ(ErrBadRequest->StatusCode, 400);
  EXPECT_EQ(ErrBadRequest->Message, "请求发生错误");
  EXPECT_TRUE(ErrBadRequest->Data.is_object());
  EXPECT_EQ(ErrNotFound->Code, 100030002);
  EXPECT_EQ(ErrNotFound->Text(), "资源不存在");
  EXPECT_EQ(ErrTooManyRequests->StatusCode, 429);
  EXPECT_TRUE(ErrTooManyRequests->Data.is_null());
  EXPECT_EQ(ErrInternalServer->Code, 500);
}

TEST(Errors, AnswerNeverChangesTheErrorPassedIn) {
  Answer plain = PrepareAnswer(Plain("T"));
  EXPECT_EQ(plain.err.Code, 400);
  EXPECT_EQ(plain.err.Message, "T");
  EXPECT_EQ(plain.detail, "T");
  EXPECT_EQ(ErrBadRequest->Message, "请求发生错误");
  EXPECT_EQ(ErrBadRequest->ERR->Text(), "请求发生错误");

  Answer raised = PrepareAnswer(ErrTooManyRequests, 500);
  EXPECT_EQ(raised.err.StatusCode, 500);
  EXPECT_EQ(ErrTooManyRequests->StatusCode, 429);

  Answer none = PrepareAnswer(nullptr);
  EXPECT_EQ(none.err.StatusCode, 500);
  EXPECT_EQ(none.detail, "");

  Answer wrapped = PrepareAnswer(Wrap400Err(Plain("cause"), 130010037));
  EXPECT_EQ(wrapped.err.Message, "cause");  // empty message takes the cause's text
  EXPECT_TRUE(wrapped.has_cause);

  auto zero = std::make_shared<ResponseError>();
  zero->Code = 5;
  EXPECT_EQ(AnswerStatus(PrepareAnswer(zero).err), 500);
  EXPECT_EQ(AnswerStatus(PrepareAnswer(ErrNoPerm).err), 401);
}

TEST(Errors, ErrorBodyShapes) {
  ResponseError e;
  e.Code = 130010037;
  EXPECT_EQ(ErrorBody(e, "未找到 <x>", "d"),
            R"({"code":130010037,"message":"未找到 \u003cx\u003e","field":"","detail":"d"})");
  e.Field = "name";
  EXPECT_EQ(ErrorBody(e, "m", "d"), R"({"code":130010037,"detail":"d","message":"m","name":"m"})");
  e.Field = "detail";
  EXPECT_EQ(ErrorBody(e, "m", "d"), R"({"code":130010037,"detail":"m","message":"m"})");
  e.Field = "aaa";
  EXPECT_EQ(ErrorBody(e, "m", "d"), R"({"aaa":"m","code":130010037,"detail":"d","message":"m"})");
}

TEST(Errors, QuoteRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\r\t", R"("q\"\\\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff", R"("ok\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"中文", "\"中文\""},
  };
  for (auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Errors, FmtPrintsErrorText) {
  EXPECT_EQ(fmt::format("x={}", Plain("t")), "x=t");
  EXPECT_EQ(fmt::format("x={}", Error()), "x=");
}

TEST(Errors, CodeTableLookups) {
  const auto* r = code::Find(code::kNoRoute);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "NoRoute");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->text, "未找到请求路由");
  EXPECT_EQ(code::Find(123), nullptr);
  for (const auto& row : code::All()) EXPECT_EQ(code::Find(row.code)->name, row.name);
}

}  // namespace
}  // namespace errors
