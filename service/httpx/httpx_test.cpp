/*
 * Checks the request helpers, the error answers, the message catalogues and the handler chain
 * without a network. Most tests build a bare Request, call one helper and read the status and body
 * it left on the request. The chain tests also give the request its own pointer, a sink and
 * handlers before Run, and count the sink's calls to show that an answer goes out once. Tests of
 * localized answers run the localize middleware first, since ResError finds the catalogue through
 * the request. Message files come from temporary directories or from the shipped locale directory.
 */
#include "service/httpx/httpx.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ctx/context.h"
#include "ctx/ctx_testing.h"
#include "errors/unavailable.h"
#include "logger/logger_testing.h"
#include "service/httpx/localize.h"

namespace service::httpx {
namespace {

// Two string fields are enough to show that a rewrite reaches each value of a body, and that
// different values can take different rewrites.
struct Command {
  std::string Name;
  std::string Value;
};
JSON_FIELDS(Command, JF(Name, "name"), JF(Value, "value"))

std::shared_ptr<Request> MakeRequest(std::string method, std::string path, std::string query = {}) {
  // There is no sink or handler chain yet. Tests that call Run must add them and pass this same
  // shared pointer to SetSelf first.
  auto r = std::make_shared<Request>();
  r->Method = std::move(method);
  r->Path = std::move(path);
  r->RawQuery = std::move(query);
  return r;
}

// Parsing makes the checks independent of key order and escaping. Tests that care about the exact
// bytes compare ResponseBody directly.
nlohmann::json Body(const Request& r) { return nlohmann::json::parse(r.ResponseBody); }

// A locale directory for one test.
class LocaleDir {
 public:
  // The process id keeps test processes that run side by side apart, and the counter separates
  // several directories within one process, as in BrokenDirectoriesFail.
  LocaleDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("httpx-locales-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~LocaleDir() { std::filesystem::remove_all(path_); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a test loads the directory.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(GetToken, Sources) {
  struct Case {
    const char* header;
    const char* query;
    const char* want;
  } cases[] = {
      {"Bearer abc", "", "abc"},
      {"Bearer abc", "token=zzz", "abc"},
      {"abc", "token=zzz", ""},  // a header without the prefix gives nothing, query or not
      {"bearer abc", "", ""},    // the prefix is case-sensitive
      {"", "token=Bearer%20q1", "q1"},
      {"", "token=q2", "q2"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/driver/x", c.query);
    // An empty string in the table means that the header is absent, which is what lets the query
    // parameter count.
    if (*c.header) r->Header.Set("Authorization", c.header);
    EXPECT_EQ(GetToken(*r), c.want) << c.header << " | " << c.query;
  }
}

TEST(GetProjectID, HeaderThenQueryThenDefault) {
  auto r = MakeRequest("GET", "/", "x-request-project=q");
  EXPECT_EQ(GetProjectID(*r), "q");
  // The query parameter is still there, so this shows that the header wins. It also shows that the
  // name's case does not matter, as the code looks up the lower-case form.
  r->Header.Set("X-Request-Project", "h");
  EXPECT_EQ(GetProjectName(*r), "h");
  EXPECT_EQ(GetProjectID(*MakeRequest("GET", "/")), "default");
}

// Binding encodes the value, replaces each apostrophe and decodes the text again, so the handler
// sees "itu+0027s" where the client sent "it's".
TEST(ParseJSON, ApostropheRuleOnDriverPaths) {
  auto r = MakeRequest("POST", "/driver/driver/command");
  r->Body = R"({"name":"it's","value":"a'b'c"})";
  Command c;
  ASSERT_EQ(ParseJSON(*r, c), nullptr);
  EXPECT_EQ(c.Name, "itu+0027s");
  EXPECT_EQ(c.Value, "au+0027bu+0027c");
  // and the answer turns it back
  ResJSON(*r, 200, c);
  EXPECT_EQ(Body(*r)["name"], "it's");
  EXPECT_TRUE(r->IsAborted());
}

// One body, "a/p1/b'", goes through each path rule. On POST /core/file, "/p1/" becomes the
// placeholder and the apostrophe its six characters, which gives "a__project_id__bu+0027".
TEST(ParseJSON, PlatformPathRewrites) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      // the project placeholder for platform paths, then the apostrophe rule
      {"POST", "/core/file", "a__project_id__bu+0027"},
      {"PUT", "/report/x", "a__project_id__bu+0027"},
      // data paths keep the value as bound
      {"POST", "/core/dataRecord/x", "a/p1/b'"},
      {"POST", "/core/t/schema", "a/p1/b'"},
      // GET does not touch the placeholder
      {"GET", "/core/file", "a/p1/bu+0027"},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, c.path);
    // The placeholder rule looks for the request's own project between slashes; with the default
    // project, "/p1/" would not match.
    r->Header.Set("x-request-project", "p1");
    r->Body = R"({"name":"a/p1/b'"})";
    Command v;
    ASSERT_EQ(ParseJSON(*r, v), nullptr) << c.path;
    EXPECT_EQ(v.Name, c.want) << c.method << " " << c.path;
  }
}

TEST(ParseJSON, UndecodableBody) {
  auto r = MakeRequest("POST", "/driver/x");
  r->Body = "{not json";
  Command c;
  errors::Error e = ParseJSON(*r, c);
  const auto* re = errors::UnWrapResponse(e);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Code, 100020001);
  // Only the prefix is compared, since the rest of the message is the JSON library's own wording.
  EXPECT_TRUE(re->Message.starts_with("解析请求参数发生错误 - ")) << re->Message;
}

TEST(ResJSON, ProjectPlaceholderOnGet) {
  auto r = MakeRequest("GET", "/driver/x");
  r->Header.Set("x-request-project", "p1");
  // The first value has slashes around the placeholder and the second has none, yet both end up
  // with exactly one slash on each side of p1.
  ResJSON(*r, 200, Command{"/__project_id__/a.png", "__project_id__img"});
  auto b = Body(*r);
  EXPECT_EQ(b["name"], "/p1/a.png");
  EXPECT_EQ(b["value"], "/p1/img");
  EXPECT_EQ(r->ResponseHeader.Get("Content-Type"), "application/json; charset=utf-8");
  // The answer must also be kept under its request key, where code that runs later in the chain
  // can read it.
  ASSERT_NE(r->Value<std::string>(kResBodyKey), nullptr);

  // Only GET answers get the project put back, so a POST returns the placeholder as it is.
  auto p = MakeRequest("POST", "/driver/x");
  ResJSON(*p, 201, Command{"__project_id__", ""});
  EXPECT_EQ(Body(*p)["name"], "__project_id__");
  EXPECT_EQ(p->Status, 201);
}

TEST(ResOK, Body) {
  auto r = MakeRequest("GET", "/");
  ResOK(*r);
  EXPECT_EQ(r->ResponseBody, R"({"status":"OK"})");
}

TEST(ResError, PlainErrorWithoutCatalogue) {
  auto r = MakeRequest("GET", "/driver/x");
  ResError(*r, errors::Plain("boom <1>"));
  EXPECT_EQ(r->Status, 400);
  // The raw text is compared to pin the key order and the escaping of angle brackets. Without a
  // catalogue, message and detail are both the error's text.
  EXPECT_EQ(r->ResponseBody, R"({"code":400,"message":"boom \u003c1\u003e","field":"","detail":"boom \u003c1\u003e"})");
  // the predefined error is untouched
  EXPECT_EQ(errors::ErrBadRequest->Message, "请求发生错误");
  // ResError must work on a copy. The predefined errors are shared, so a change to one would leak
  // into later answers.
  EXPECT_EQ(errors::Text(errors::ErrBadRequest->ERR), "请求发生错误");
}

TEST(ResError, StatusArgumentAndFallbacks) {
  auto r = MakeRequest("GET", "/");
  // The argument replaces the HTTP status only; the code in the body stays that of the error, 429.
  ResError(*r, errors::ErrTooManyRequests, 500);
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(Body(*r)["code"], 429);
  auto again = MakeRequest("GET", "/");
  ResError(*again, errors::ErrTooManyRequests);
  EXPECT_EQ(again->Status, 429);

  auto none = MakeRequest("GET", "/");
  // A null error has no text of its own, so the message comes from the prepared internal error and
  // the detail stays empty.
  ResError(*none, nullptr);
  EXPECT_EQ(none->Status, 500);
  EXPECT_EQ(Body(*none)["message"], "服务器发生错误");
  EXPECT_EQ(Body(*none)["detail"], "");

  // an error whose status is 0 answers 500
  auto zero = MakeRequest("GET", "/");
  auto e = std::make_shared<errors::ResponseError>();
  e->Message = "无法获取元数据";
  ResError(*zero, e);
  EXPECT_EQ(zero->Status, 500);
  EXPECT_EQ(Body(*zero)["message"], "无法获取元数据");
}

// A caller's error is a warning, a server fault an error; both name the method, the route, the status
// and the code.
TEST(ResError, LogLevelsAndRequestFields) {
  // The capture must exist before the first ResError call, or that call's record would be missed.
  logger::testing::LogCapture log;
  auto bad = MakeRequest("POST", "/driver/driver/command");
  bad->FullPath = "/driver/driver/command";
  ResError(*bad, errors::New400Response(130010037, "未找到运行设备采集的驱动服务"));
  auto down = MakeRequest("GET", "/driver/driverInstance/x1");
  down->FullPath = "/driver/driverInstance/:id";
  ResError(*down, errors::NewResponse(503, 100050001, nlohmann::json::object(), "store down"));
  // FullPath stays empty here, so the logged route falls back to the request path.
  auto unrouted = MakeRequest("GET", "/driver/nothing");
  ResError(*unrouted, errors::Plain("no"));
  ResError(*MakeRequest("GET", "/driver/x"), errors::ErrTooManyRequests);  // no cause: no record

  struct Want {
    const char* level;
    const char* method;
    const char* route;
    int status;
    int64_t code;
  } want[] = {
      {"WARN", "POST", "/driver/driver/command", 400, 130010037},
      {"ERROR", "GET", "/driver/driverInstance/:id", 503, 100050001},
      {"WARN", "GET", "/driver/nothing", 400, 400},
  };
  auto records = log.Records();
  // Four answers were given but only three have a cause to log. The assertion also keeps the loop
  // below from indexing past either list.
  ASSERT_EQ(records.size(), std::size(want));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["level"], want[i].level) << records[i].dump();
    EXPECT_EQ(records[i]["method"], want[i].method) << records[i].dump();
    EXPECT_EQ(records[i]["route"], want[i].route) << records[i].dump();
    EXPECT_EQ(records[i]["status"], want[i].status) << records[i].dump();
    EXPECT_EQ(records[i]["code"], want[i].code) << records[i].dump();
  }
}

TEST(ResError, FieldBody) {
  auto r = MakeRequest("GET", "/");
  ResError(*r, errors::New400ResponseWithField("name", 100020001, "bad name"));
  // With a field set, the body takes another shape: the field's name becomes a key of its own that
  // holds the message again.
  EXPECT_EQ(r->ResponseBody, R"({"code":100020001,"detail":"bad name","message":"bad name","name":"bad name"})");
}

TEST(ResError, LocalizedByCode) {
  LocaleDir dir;
  // Code 130010099 is in the Chinese file only, so an English request for it shows the fallback to
  // Chinese and the filling of {{.id}} from the error's data.
  dir.Write("zh.yaml", "130010037: \"未找到运行设备采集的驱动服务\"\n130010099: \"设备{{.id}}不存在\"\n");
  dir.Write("en.yaml", "130010037: \"no driver service runs the device\"\n");
  auto mw = LocalizeMiddleware(dir.Path());
  ASSERT_TRUE(mw.has_value()) << mw.error();

  struct Case {
    errors::Error err;
    const char* lang;
    const char* message;
    const char* detail;
  };
  // The cause's text differs from each catalogue text, so the table tells a localized message from
  // the raw one. The detail stays "T" in both languages.
  errors::Error cause = errors::Plain("T");
  Case cases[] = {
      {errors::Wrap400Err(cause, 130010037), "zh", "未找到运行设备采集的驱动服务", "T"},
      {errors::Wrap400Err(cause, 130010037), "en", "no driver service runs the device", "T"},
      {errors::Wrap400Err(cause, 130010038), "en", "T", "T"},  // no entry
      {errors::New400ErrResponse(130010099, {{"id", "d1"}}, "missing"), "en", "设备d1不存在", "missing"},
  };
  for (const auto& c : cases) {
    // The language travels in the query, and the middleware has to run before ResError; without
    // its localizer the message would stay the error's own text.
    auto r = MakeRequest("GET", "/driver/x", std::string("lang=") + c.lang);
    (*mw)(*r);
    ResError(*r, c.err);
    EXPECT_EQ(Body(*r)["message"], c.message) << c.lang;
    EXPECT_EQ(Body(*r)["detail"], c.detail) << c.lang;
  }
}

TEST(Localize, LanguageChoice) {
  LocaleDir dir;
  dir.Write("zh.yaml", "100030003: \"未找到请求路由\"\n");
  dir.Write("en.yaml", "100030003: \"route not found\"\n");
  // The README, the hidden file and the directory named like a message file must all be skipped.
  // The hidden one holds invalid YAML, so loading would fail if it were read.
  dir.Write("README", "not a message file");
  dir.Write(".hidden.yaml", "{{{ not yaml");
  std::filesystem::create_directories(dir.Path() + "/old.yaml");
  auto loc = Locales::Load(dir.Path());
  ASSERT_TRUE(loc.has_value()) << loc.error();
  struct Case {
    const char* query;
    const char* locale;
    const char* accept;
    const char* want;
  } cases[] = {
      {"lang=en", "zh", "zh", "en"},
      {"", "en", "zh", "en"},
      {"", "", "fr-FR,fr;q=0.9", "en"},  // none fits: the first accepted language by name
      {"", "", "zh-CN,zh;q=0.9,en;q=0.8", "zh"},
      {"", "", "de;q=0.9,en-GB;q=0.8", "en"},
      {"", "", ";;;=", "en"},  // does not parse
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/", c.query);
    // An empty table entry leaves the header out. The sources are tried in the order query,
    // x-request-locale, Accept-Language, and with none of them the language is empty.
    if (*c.locale) r->Header.Set("x-request-locale", c.locale);
    if (*c.accept) r->Header.Set("Accept-Language", c.accept);
    EXPECT_EQ((*loc)->RequestLanguage(*r), c.want) << c.query << "|" << c.locale << "|" << c.accept;
  }
  // The language goes straight to For, which shows what an unusual spelling gives without the
  // request's own matching in between.
  auto text = [&](const std::string& lang) { return (*loc)->For(lang)->Localize("100030003", nullptr).text; };
  EXPECT_EQ(text("en"), "route not found");
  EXPECT_EQ(text("EN"), "未找到请求路由");  // not exactly a localizer's text: Chinese
  EXPECT_EQ(text(""), "未找到请求路由");
}

// Each broken file gets a directory of its own, so a failed load can have one cause only. The
// middleware reports these when it is built, before any request arrives.
TEST(Localize, BrokenDirectoriesFail) {
  EXPECT_FALSE(LocalizeMiddleware("/nonexistent/locales").has_value());
  LocaleDir bad_name;
  bad_name.Write("not_a-tag!.yaml", "a: b\n");
  EXPECT_FALSE(LocalizeMiddleware(bad_name.Path()).has_value());
  LocaleDir bad_yaml;
  bad_yaml.Write("zh.yaml", "a: [unclosed\n");
  EXPECT_FALSE(LocalizeMiddleware(bad_yaml.Path()).has_value());
  LocaleDir not_canonical;  // the file is looked up by the canonical name of its tag
  not_canonical.Write("EN.yaml", "a: b\n");
  EXPECT_FALSE(LocalizeMiddleware(not_canonical.Path()).has_value());
}

TEST(I18n, TagsAndTemplates) {
  // Underscores are accepted as separators and the case is normalized: "zh_hans_cn" comes out as
  // "zh-Hans-CN".
  auto t = i18n::ParseTag("zh_hans_cn");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->String(), "zh-Hans-CN");
  EXPECT_FALSE(i18n::ParseTag("").has_value());
  EXPECT_FALSE(i18n::ParseTag("e").has_value());
  EXPECT_FALSE(i18n::ParseTag("en-").has_value());

  // A language without a weight counts as 1, so en-US moves ahead of fr at 0.5. The weight 0 means
  // not acceptable, and de is dropped, which leaves two.
  auto al = i18n::ParseAcceptLanguage("fr;q=0.5, en-US, de;q=0");
  ASSERT_TRUE(al.has_value());
  ASSERT_EQ(al->size(), 2u);
  EXPECT_EQ((*al)[0].tag.String(), "en-US");
  EXPECT_EQ((*al)[1].tag.String(), "fr");

  nlohmann::json data = {{"name", "n1"}, {"n", 3}, {"o", {{"k", "v"}}}};
  // A missing key is no error and prints "<no value>". Null data and actions other than a plain
  // field do fail, as the next two lines show.
  EXPECT_EQ(*i18n::ExecuteTemplate("{{.name}}/{{ .n }}/{{.o.k}}/{{.gone}}", data), "n1/3/v/<no value>");
  EXPECT_FALSE(i18n::ExecuteTemplate("{{.name}}", nullptr).has_value());
  EXPECT_FALSE(i18n::ExecuteTemplate("{{range .x}}", data).has_value());
}

TEST(I18n, YamlEntryForms) {
  LocaleDir dir;
  // Three entry forms are mixed: a plain text, a map of plural forms of which "other" is taken,
  // and a group whose child is found under the dotted key "group.child". Numeric keys are read as
  // text, because ResError looks codes up as strings.
  dir.Write("zh.yaml",
            "100: plain\n101:\n  other: \"plural {{.n}}\"\n  one: one\ngroup:\n  child: nested\n102: \"\"\n");
  auto m = i18n::ReadMessages(dir.Path() + "/zh.yaml");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->at("100"), "plain");
  EXPECT_EQ(m->at("101"), "plural {{.n}}");
  EXPECT_EQ(m->at("group.child"), "nested");

  // a message that is found but empty falls back to the error's message
  auto mw = LocalizeMiddleware(dir.Path());
  ASSERT_TRUE(mw.has_value());
  auto r = MakeRequest("GET", "/");
  (*mw)(*r);
  // Code 102 is found with an empty text, which ResError treats differently from a missing entry.
  ResError(*r, errors::NewResponse(400, 102, nullptr, "own message"));
  EXPECT_EQ(Body(*r)["message"], "own message");
}

TEST(Request, ChainAndQuery) {
  auto r = MakeRequest("GET", "/", "a=1&b=x+y&a=2&c=%2F");
  // Query gives the first of several values, while QueryAll keeps both. A plus sign decodes to a
  // space and %2F to a slash.
  EXPECT_EQ(r->Query("a"), "1");
  EXPECT_EQ(r->QueryAll().at("a").size(), 2u);
  EXPECT_EQ(r->Query("b"), "x y");
  EXPECT_EQ(r->Query("c"), "/");
  EXPECT_TRUE(r->HasQuery("b"));
  EXPECT_FALSE(r->HasQuery("z"));

  std::vector<std::string> seen;
  // Next runs the rest of the chain inside the first handler, so "a-out" comes after "b". Abort
  // stops the handlers that have not started, but the one already running still finishes.
  auto chain = std::make_shared<HandlersChain>(HandlersChain{
      [&](Request& q) {
        seen.push_back("a-in");
        q.Next();
        seen.push_back("a-out");
      },
      [&](Request& q) {
        seen.push_back("b");
        q.Abort();
      },
      [&](Request&) { seen.push_back("never"); },
  });
  bool written = false;
  r->SetSelf(r);
  r->SetSink([&](Request&) { written = true; });
  r->SetHandlers(chain);
  r->Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a-in", "b", "a-out"}));
  EXPECT_TRUE(written);
}

TEST(Request, DetachedAnswerWaitsForBoth) {
  auto r = MakeRequest("GET", "/");
  r->SetSelf(r);
  int writes = 0;
  r->SetSink([&](Request& q) {
    ++writes;
    EXPECT_EQ(q.ResponseBody, "later");
  });
  // Held outside the handler, the Responder outlives the chain; if it died with the handler, the
  // request would be answered at once.
  std::shared_ptr<Request::Responder> held;
  r->SetHandlers(std::make_shared<HandlersChain>(HandlersChain{[&](Request& q) { held = q.Detach(); }}));
  r->Run();
  // Run has returned, but the answer is still owed. Only Done lets the sink run, and releasing the
  // Responder afterwards must not write a second time.
  EXPECT_EQ(writes, 0);
  held->Req().Write(200, "text/plain", "later");
  held->Done();
  EXPECT_EQ(writes, 1);
  held.reset();
  EXPECT_EQ(writes, 1);
}

// A suspended chain goes on after the handler that suspended it, once, whether Resume comes from
// another thread after the chain has unwound or before the suspending handler has returned.
TEST(Request, SuspendedChainGoesOn) {
  // Both timings must give the same order. Even when Resume is called inside the suspending
  // handler, the rest waits until the outer handler has unwound, so "outer-out" comes before
  // "then".
  for (bool resume_at_once : {false, true}) {
    auto r = MakeRequest("GET", "/");
    r->SetSelf(r);
    std::vector<std::string> seen;
    int writes = 0;
    r->SetSink([&](Request&) { ++writes; });
    std::shared_ptr<Request::Resumer> held;
    auto then = [&](Request&) { seen.push_back("then"); };
    r->SetHandlers(std::make_shared<HandlersChain>(HandlersChain{
        [&](Request& q) {
          seen.push_back("outer-in");
          q.Next();
          seen.push_back("outer-out");
        },
        [&](Request& q) {
          held = q.Suspend();
          ASSERT_NE(held, nullptr);
          EXPECT_EQ(q.Suspend(), nullptr);  // once per run
          if (resume_at_once) held->Resume(then);
          seen.push_back("suspended");
        },
        [&](Request& q) {
          seen.push_back("handler");
          q.Write(200, "text/plain", "ok");
        },
    }));
    r->Run();
    if (!resume_at_once) {
      EXPECT_EQ(writes, 0);
      // Joining at once makes the thread's changes to `seen` and `writes` visible here, so the
      // checks need no lock.
      std::thread([&] { held->Resume(then); }).join();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"outer-in", "suspended", "outer-out", "then", "handler"}))
        << resume_at_once;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(r->ResponseBody, "ok");
  }
}

// What a resumed chain does when the wait ends in an answer, the Resumer is lost, or the rest throws.
TEST(Request, SuspensionEndings) {
  // The `end` function finishes the wait after Run has returned: by answering, by dropping the
  // last Resumer, or by going on into a handler that throws.
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<Request::Resumer>&)> end;
    bool throws;
    int status;
  };
  std::vector<Case> cases = {
      {"answered", [](auto& k) { k->Resume([](Request& q) { ResError(q, errors::ErrTooManyRequests); }); }, false, 429},
      {"dropped", [](auto& k) { k.reset(); }, false, 500},
      {"thrown", [](auto& k) { k->Resume(nullptr); }, true, 503},
  };
  for (auto& c : cases) {
    auto r = MakeRequest("GET", "/");
    r->SetSelf(r);
    int status = 0, writes = 0;
    bool handler_ran = false;
    // The status is taken inside the sink because that is the answer as it is sent, after any
    // recovery or default has been applied.
    r->SetSink([&](Request& q) {
      status = q.Status;
      ++writes;
    });
    std::shared_ptr<Request::Resumer> held;
    // The recover function is set before the suspension, since an exception after Resume no longer
    // passes through the first handler's stack frame.
    r->SetHandlers(std::make_shared<HandlersChain>(HandlersChain{
        [](Request& q) { q.SetRecover([](Request& w, std::exception_ptr) { w.Write(503, "", "recovered"); }); },
        [&](Request& q) { held = q.Suspend(); },
        [&](Request&) {
          handler_ran = true;
          if (c.throws) throw std::runtime_error("after the wait");
        },
    }));
    r->Run();
    c.end(held);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(writes, 1) << c.name;
    // The last handler may run in the "thrown" case only: an answer given in the callback ends the
    // chain, and a lost Resumer never continues it.
    EXPECT_EQ(handler_ran, c.throws) << c.name;
  }
}

TEST(Request, DroppedResponderAnswers500) {
  auto r = MakeRequest("GET", "/");
  r->SetSelf(r);
  int status = 0;
  r->SetSink([&](Request& q) { status = q.Status; });
  // The Responder dies when the handler returns, without Done. The client must still get an
  // answer, so the request ends as 500.
  r->SetHandlers(std::make_shared<HandlersChain>(HandlersChain{[](Request& q) { auto lost = q.Detach(); }}));
  r->Run();
  EXPECT_EQ(status, 500);
}

}  // namespace
}  // namespace service::httpx

namespace service::httpx {
namespace {

// Whatever step a request was in, a failure that its deadline's end brought about is answered as the
// transport answers a request its chain did not: a time-out, never as that step's own error.
TEST(ResError, AFailureTheDeadlineBroughtAboutIsATimeOut) {
  auto mw = LocalizeMiddleware(DRIVER_LOCALE_DIR);
  ASSERT_TRUE(mw.has_value()) << mw.error();
  // A deadline of now has passed by the time it is checked, so the test needs no sleep.
  auto [expired, unused1] = ctx::WithDeadline(ctx::Context::Background(), std::chrono::steady_clock::now());
  ctx::FakeClock clock;
  // Here the clock is past the deadline while the timer has not fired, so ResError must judge by
  // the time and not only by a context that has already ended.
  const ctx::Context unfired = ctx::testing::PassedUnfired(clock);
  auto [gone, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  // The same store error is used with expired and with running requests. That shows that the
  // request's own context decides between the 503 and the error's code, not the wrapped deadline
  // error alone.
  const errors::Error store =
      errors::WrapCoded(errors::WithStack(ctx::DeadlineExceeded), errors::code::kInstructCreate);
  const std::string timedOut = R"({"code":503,"message":"服务繁忙,请稍后重试","field":"","detail":"处理超时未应答"})";
  struct Case {
    const char* name;
    ctx::Context c;
    errors::Error err;
    int status;
    std::string body;  // empty: the error's own code
    int64_t code;
  } cases[] = {
      {"a store call cut short by the deadline", expired, store, 503, timedOut, 503},
      {"a store call ended by the clock, the timer not fired", unfired, store, 503, timedOut, 503},
      {"the timed-out answer itself", expired, errors::ErrTimedOut, 503, timedOut, 503},
      {"an outcome the deadline left unknown", expired, errors::Coded(errors::code::kReplyTimeout), 400, "", 130010028},
      {"an inner limit of a request still running", ctx::Context::Background(), store, 400, "", 130010032},
      {"a request whose caller went away", gone, errors::WrapCoded(ctx::Canceled, errors::code::kInstructCreate), 400,
       "", 130010032},
  };
  logger::testing::LogCapture log;
  for (const auto& c : cases) {
    auto r = MakeRequest("POST", "/driver/driver/command", "lang=zh");
    // The context is set before the answer because ResError reads the deadline from the request.
    r->Ctx = c.c;
    (*mw)(*r);
    ResError(*r, c.err);
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(Body(*r)["code"], c.code) << c.name << ": " << r->ResponseBody;
    if (!c.body.empty()) {
      EXPECT_EQ(r->ResponseBody, c.body) << c.name;
    }
  }
  // a time-out is the load's sign, not a fault of the server
  auto records = log.Records();
  // Each case has a cause, so there is one record per answer and index 0 belongs to the first
  // case.
  ASSERT_EQ(records.size(), std::size(cases));
  EXPECT_EQ(records[0]["level"], "WARN") << records[0].dump();
  EXPECT_EQ(records[0]["status"], 503) << records[0].dump();
}

TEST(Localize, ShippedMessageFilesLoad) {
  auto loc = Locales::Load(DRIVER_LOCALE_DIR);
  ASSERT_TRUE(loc.has_value()) << loc.error();
  EXPECT_EQ((*loc)->For("zh")->Localize("100030003", nullptr).text, "未找到请求路由");
  EXPECT_EQ((*loc)->For("en")->Localize("100030003", nullptr).text, "No such route");
  // detail-carrying codes keep their own text in Chinese
  EXPECT_EQ((*loc)->For("zh")->Localize("100010001", nullptr).status, i18n::Lookup::kNotFound);
}

}  // namespace
}  // namespace service::httpx
