/*
 * Checks error values without a server or a database. The tests build errors through the
 * constructors and wrappers, take them apart with UnWrapResponse, As and Is, and follow them into
 * the HTTP answer through PrepareAnswer, AnswerStatus and ErrorBody. The code table is checked
 * from two sides: the Coded forms must agree with their rows, and the rows must carry usable
 * statuses and be found by code. The predefined errors are shared objects, so one test makes sure
 * that preparing an answer leaves them as they were.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include "errors/codes.h"
#include "errors/quote.h"
#include "errors/unavailable.h"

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

  // Wrapped with a code and no message: Message stays empty, while Text() falls through to the
  // cause's "boom".
  Error r = Wrap400Err(cause, 130010037);
  auto* re = UnWrapResponse(r);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 130010037);
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Message, "");
  EXPECT_EQ(r->Text(), "boom");
  EXPECT_TRUE(Is(r, cause));
  // As walks the chain and reaches the same ResponseError object beneath the text wrapper;
  // UnWrapResponse does not look through that wrapper and gives null.
  EXPECT_EQ(As<ResponseError>(WrapText(r, "outer")), re);
  EXPECT_EQ(UnWrapResponse(WrapText(r, "outer")), nullptr);
}

// The error as a ResponseError, its fields checked; nullptr (a failure) when it is none.
const ResponseError* ExpectResponse(const Error& err, int status, int64_t code, const std::string& message,
                                    const std::string& field, const nlohmann::json& data) {
  auto* re = UnWrapResponse(err);
  // EXPECT with a plain return, because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a value.
  EXPECT_NE(re, nullptr);
  if (!re) return nullptr;
  EXPECT_EQ(re->StatusCode, status);
  EXPECT_EQ(re->Code, code);
  EXPECT_EQ(re->Message, message);
  EXPECT_EQ(re->Field, field);
  EXPECT_EQ(re->Data, data);
  return re;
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
  // The New400 forms given no data carry an empty JSON object, while the Wrap forms given none
  // carry null. The comparison of Data tells the two apart.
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
    const ResponseError* re = ExpectResponse(c.err, c.status, c.code, c.message, c.field, c.data);
    // The null check lets the remaining cases run after a failed one. WrapResponse around a null
    // cause is the one row here whose ERR must be null.
    if (re) {
      EXPECT_EQ(re->ERR != nullptr, c.has_cause);
    }
  }
}

TEST(Errors, CodedTakesStatusAndTextFromTheRow) {
  struct Case {
    const char* name;
    Error err;
    int status;
    int64_t code;
    const char* message;
    const char* field;
    const char* text;  // the error's text: the cause's where it wraps one
    nlohmann::json data;
  };
  auto obj = nlohmann::json::object();
  Error cause = Plain("cause");
  Case cases[] = {
      {"fixed", Coded(code::kCommandNotFound), 400, 130010041, "未找到指令", "", "未找到指令", obj},
      {"fixed, other status", Coded(code::kNoRoute), 404, 100030003, "未找到请求路由", "", "未找到请求路由", obj},
      {"fixed with field", CodedWithField("id", code::kInstanceIDTaken), 400, 130030012, "驱动实例编号已被占用", "id",
       "驱动实例编号已被占用", obj},
      {"detail", Coded(code::kPlanNameExists, "配置名称 [{}] 已经存在", "p"), 400, 130060009, "配置名称 [p] 已经存在", "",
       "配置名称 [p] 已经存在", obj},
      {"detail, other status", Coded(code::kTokenStore, "store错误,{}", "down"), 401, 100010003, "store错误,down", "",
       "store错误,down", obj},
      {"detail with field", CodedWithField("retry", code::kBadRequest, "重试次数不能超过{}", 99), 400, 400,
       "重试次数不能超过99", "retry", "重试次数不能超过99", obj},
      {"detail with data", CodedWithData(code::kJsBufferRange, {{"offset", 1}}, "offset {}", 1), 400, 100040010,
       "offset 1", "", "offset 1", {{"offset", 1}}},
      {"wrap, row without text", WrapCoded(cause, code::kJsScript), 400, 100040003, "", "", "cause", nullptr},
      {"wrap, fixed text", WrapCoded(cause, code::kNotFound), 400, 100030002, "资源不存在", "", "cause", nullptr},
      {"wrap with field", WrapCodedWithField(cause, "name", code::kInstanceNameCount), 400, 130030015, "", "name",
       "cause", nullptr},
      {"wrap with detail", WrapCoded(cause, code::kPlanQuery, "q {}", 1), 400, 130060002, "q 1", "", "cause", nullptr},
      {"wrap with data", WrapCodedWithData(cause, code::kRateLimitQuery, obj), 400, 100030006, "查询 Rate Limit 错误",
       "", "cause", obj},
      {"wrap with data and detail", WrapCodedWithData(cause, code::kReloadInstance, {{"id", "i"}}, "r {}", "i"), 400,
       130010031, "r i", "", "cause", {{"id", "i"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseError* re = ExpectResponse(c.err, c.status, c.code, c.message, c.field, c.data);
    // The lines below read through re, so a null must stop the test here; the cases after it are
    // then not run.
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(c.err->Text(), c.text);
    ASSERT_NE(re->ERR, nullptr);  // every form keeps a cause: its own text when it wraps none
    const auto* row = code::Find(re->Code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(re->StatusCode, row->status);
    // A row with a fixed text must give exactly that text as the message. A row without one, such
    // as kPlanNameExists, gets its message from the caller's format ("配置名称 [p] 已经存在"), which the
    // case's own message has already checked.
    if (!row->text.empty()) {
      EXPECT_EQ(re->Message, row->text);
    }
  }
  EXPECT_TRUE(Is(WrapCoded(cause, code::kJsScript), cause));
  // the answer of a wrapped row without text shows the cause's text, as Wrap400Err's does
  EXPECT_EQ(PrepareAnswer(WrapCoded(cause, code::kJsScript)).err.Message, "cause");
}

TEST(Errors, EveryRowAnswersWithAnErrorStatus) {
  for (const auto& row : code::All()) {
    SCOPED_TRACE(row.name);
    EXPECT_GE(row.status, 400);
    EXPECT_LT(row.status, 600);
    // Two forms pass: kBadRequest is 400 with status 400, and kCommandNotFound is 130010041 with
    // status 400. A code of another length fails.
    EXPECT_TRUE(row.code == row.status || (row.code >= 100000000 && row.code <= 999999999))
        << "nine digits, or the status itself";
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
  // the two answers of work that was not done: the transport's own form, its detail the cause
  for (const auto& e : {ErrTimedOut, ErrStopping}) {
    EXPECT_EQ(e->Code, 503);
    EXPECT_EQ(e->StatusCode, 503);
    EXPECT_EQ(e->Message, "服务繁忙,请稍后重试");
    EXPECT_TRUE(IsUnavailable(e));
  }
  EXPECT_EQ(ErrTimedOut->Text(), "处理超时未应答");
  EXPECT_EQ(ErrStopping->Text(), "服务正在停止");
  EXPECT_EQ(Text(Unavailable(Plain("queue full"))), "queue full");
  EXPECT_FALSE(IsUnavailable(ErrInternalServer));
  EXPECT_FALSE(IsUnavailable(Plain("x")));
}

TEST(Errors, AnswerNeverChangesTheErrorPassedIn) {
  // A plain error is answered with code 400 and its own text "T" as the message. The shared
  // ErrBadRequest must still hold its message and cause afterwards, since a write to it would show
  // wherever it is used next.
  Answer plain = PrepareAnswer(Plain("T"));
  EXPECT_EQ(plain.err.Code, 400);
  EXPECT_EQ(plain.err.Message, "T");
  EXPECT_EQ(plain.detail, "T");
  EXPECT_EQ(ErrBadRequest->Message, "请求发生错误");
  EXPECT_EQ(ErrBadRequest->ERR->Text(), "请求发生错误");

  // The second argument replaces the status in the answer, 429 becoming 500, and must not reach
  // the shared error.
  Answer raised = PrepareAnswer(ErrTooManyRequests, 500);
  EXPECT_EQ(raised.err.StatusCode, 500);
  EXPECT_EQ(ErrTooManyRequests->StatusCode, 429);

  Answer none = PrepareAnswer(nullptr);
  EXPECT_EQ(none.err.StatusCode, 500);
  EXPECT_EQ(none.detail, "");

  Answer wrapped = PrepareAnswer(Wrap400Err(Plain("cause"), 130010037));
  EXPECT_EQ(wrapped.err.Message, "cause");  // empty message takes the cause's text
  EXPECT_TRUE(wrapped.has_cause);

  // An error whose status was never set is sent as 500, while the 401 of ErrNoPerm passes through.
  auto zero = std::make_shared<ResponseError>();
  zero->Code = 5;
  EXPECT_EQ(AnswerStatus(PrepareAnswer(zero).err), 500);
  EXPECT_EQ(AnswerStatus(PrepareAnswer(ErrNoPerm).err), 401);
}

TEST(Errors, ErrorBodyShapes) {
  ResponseError e;
  e.Code = 130010037;
  // Without a field the keys keep the fixed order code, message, field, detail. With one, the
  // field's name becomes a key holding the message, and the keys come out sorted.
  EXPECT_EQ(ErrorBody(e, "未找到 <x>", "d"),
            R"({"code":130010037,"message":"未找到 \u003cx\u003e","field":"","detail":"d"})");
  e.Field = "name";
  EXPECT_EQ(ErrorBody(e, "m", "d"), R"({"code":130010037,"detail":"d","message":"m","name":"m"})");
  // A field named "detail" collides with the body's own key: the message wins and the detail "d"
  // is dropped.
  e.Field = "detail";
  EXPECT_EQ(ErrorBody(e, "m", "d"), R"({"code":130010037,"detail":"m","message":"m"})");
  e.Field = "aaa";
  EXPECT_EQ(ErrorBody(e, "m", "d"), R"({"aaa":"m","code":130010037,"detail":"d","message":"m"})");
}

TEST(Errors, QuoteRules) {
  // Besides the escapes, the cases cover broken UTF-8: a byte that can start no sequence (ff) and
  // a two-byte lead cut off by the end of the text (c3) each become one replacement character, and
  // valid Chinese text passes unchanged.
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
  // Two rows sharing a code under different names would fail here, because a lookup gives one row
  // for both.
  for (const auto& row : code::All()) EXPECT_EQ(code::Find(row.code)->name, row.name);
}

}  // namespace
}  // namespace errors
