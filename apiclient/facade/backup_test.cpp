/*
 * Exercises the backup operations of the facade client against a fake service that plays back
 * prepared answers and records the calls it sees. A test sets an answer on fake_, calls through
 * F(), then compares the returned error, the outputs and the recorded calls. Unary operations are
 * driven by case tables, while streamed upload and download run over an in-memory source and sink
 * that log their use and can fail on demand. An upload can return before the service has finished
 * with it, so the tests wait for the call to end before they read what was recorded.
 */
#include "apiclient/facade/facade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "apiclient/conn/stub.h"
#include "apiclient/core/stubs.h"
#include "logger/logger.h"
#include "apiclient/facade/facade_testing.h"

namespace apiclient::facade {
namespace {

using namespace testing;
using testkit::core::Answer;
using testkit::core::Seen;

// Derives the expected text from the status conversion itself, so the cases pin the prefix the
// facade adds and not the wording of a converted status.
std::string RpcText(grpc::StatusCode code, const std::string& msg) {
  return ::errors::Text(conn::StatusToError(grpc::Status(code, msg)));
}

// A source over `data` that fills every read as far as it can; it records each buffer it was given.
class Source : public Client::BackupReader {
 public:
  explicit Source(std::string data) : data_(std::move(data)) {}
  // The steps run in order: record, hook, end check, copy. With 2500 bytes and a size of 1024, the
  // reads give 1024, 1024 and 452, and the fourth fails with the end-of-source error. The read
  // that delivers the last bytes still succeeds.
  Result<size_t> Read(char* buf, size_t size) override {
    // Recorded before anything can fail, so the failing read counts in the read totals too.
    buffers.push_back(buf);
    sizes.push_back(size);
    if (onRead) {
      if (auto e = onRead(buffers.size())) return ::errors::Fail(e);
    }
    // The end is reported as an error and not as a count of zero, so an empty source fails on its
    // first read.
    if (at_ == data_.size()) return ::errors::Fail(Client::EndOfSource());
    size_t n = std::min(size, data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  // Kept for comparing addresses only; the memory belongs to the reader's caller and may be gone
  // once the upload returns.
  std::vector<char*> buffers;
  std::vector<size_t> sizes;
  std::function<Error(size_t)> onRead;  // called with the read's number (from 1); an error fails it

 private:
  std::string data_;
  // Never passes data_.size(), so the subtraction in Read cannot wrap.
  size_t at_ = 0;
};

// A sink that keeps what it got; `failAt` (from 1) makes that write fail, `shortBy` makes writes short.
class Sink : public Client::BackupWriter {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    ++writes;
    // The counter is already at least 1 here, so the default failAt of 0 matches no write. A
    // failed write is counted but leaves nothing in got.
    if (writes == failAt) return ::errors::Fail(::errors::Plain("sink full"));
    // The inner min keeps the unsigned subtraction from wrapping when shortBy exceeds the chunk.
    // With shortBy 1, "abc" is stored as "ab" and 2 is returned without an error.
    size_t n = bytes.size() - std::min(bytes.size(), shortBy);
    got.emplace_back(bytes.substr(0, n));
    return n;
  }
  std::vector<std::string> got;
  size_t writes = 0;
  size_t failAt = 0;
  size_t shortBy = 0;
};

// 26 does not divide 1024, so successive 1024-byte pieces start with different letters: 'a', then
// 'k' (1024 % 26 = 10), then 'u' (2048 % 26 = 20). Swapped or repeated pieces therefore change the
// joined text.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Serializes the messages in argument order under status 0, which is OK. Without arguments it
// makes a stream that ends successfully with no message.
template <class... M>
Answer Stream(const M&... m) {
  return Answer{{m.SerializeAsString()...}, 0, {}};
}

::core::DownloadFileResponse Chunk(std::string data) {
  ::core::DownloadFileResponse c;
  c.set_data(std::move(data));
  return c;
}

class Backups : public FacadeTest {};

TEST_F(Backups, UnaryOperationsCallTheirRpcsWithTheirRequests) {
  json::Value q = {{"a", 1}};
  json::Value d = {{"b", "x"}};
  using Case = RpcCase;
  // Starts at a value that differs from the reply's 7, so the check at the end proves that a query
  // wrote it.
  int64_t count = -1;
  std::string text;
  // A null query is encoded as the JSON text null and still sent, as the second query and the
  // import case show.
  const std::vector<Case> cases = {
      {"/core.BackupService/Query", R"(query: "{\"a\":1}")",
       [&](const Client& f, json::Value* out) { return f.QueryBackup(Bg(), "p1", q, out, count); }},
      {"/core.BackupService/Query", R"(query: "null")",
       [&](const Client& f, json::Value* out) { return f.QueryBackup(Bg(), "p1", nullptr, out, count); }},
      {"/core.BackupService/Get", R"(id: "b1")",
       [&](const Client& f, json::Value* out) { return ErrOf(f.GetBackup(Bg(), "p1", "b1", out)); }},
      {"/core.BackupService/Delete", R"(id: "b1")",
       [&](const Client& f, json::Value* out) { return f.DeleteBackup(Bg(), "p1", "b1", out); }},
      {"/core.BackupService/Update", R"(id: "b1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.UpdateBackup(Bg(), "p1", "b1", d, out); }},
      {"/core.BackupService/Export", R"(query: "{\"a\":1}")",
       [&](const Client& f, json::Value* out) {
         auto r = f.ExportBackup(Bg(), "p1", q);
         // The comma keeps both assignments under the one if. Export returns undecoded text, so
         // the case parses it itself to fill out as the decoding operations do.
         if (r) text = *r, *out = json::Value::parse(*r);
         return ErrOf(r);
       }},
      {"/core.BackupService/Import", R"(query: "null")",
       [&](const Client& f, json::Value* out) {
         auto r = f.ImportBackup(Bg(), "p1", nullptr);
         if (r) text = *r, *out = json::Value::parse(*r);
         return ErrOf(r);
       }},
  };
  // One reply serves the whole table: the result is valid JSON for the decoding cases, and the
  // count of 7 matters to the queries.
  fake_.Reply(Ok(R"({"name":"n"})", 7));
  // Unary calls must carry no password metadata, whereas the upload and download streams send one
  // even when it is empty.
  ExpectRpcs(F(), fake_, cases, "", [](const Seen& s) { EXPECT_EQ(s.Meta("password"), "<none>"); });
  EXPECT_EQ(count, 7);
  EXPECT_EQ(text, R"({"name":"n"})");
}

TEST_F(Backups, ChecksAndEncodingsFailInOrderWithTheirTextsAndSendNothing) {
  // JSON has no NaN, so this value makes the encoding step fail without any special type.
  const double nan = std::nan("");
  int64_t count = 5;
  using Case = LocalCase;
  const std::string badQuery = "序列化查询参数为空, json: unsupported value: NaN";
  // The update case with both id and data missing must report the id, which fixes the order of the
  // checks. A failed data encoding gives a fixed text, while a failed query encoding also carries
  // the encoder's own text.
  const std::vector<Case> cases = {
      {"get", [&](const Client& f) { return ErrOf(f.GetBackup(Bg(), "p", "", nullptr)); }, "id为空"},
      {"delete", [&](const Client& f) { return f.DeleteBackup(Bg(), "p", "", nullptr); }, "id为空"},
      {"update: id before data", [&](const Client& f) { return f.UpdateBackup(Bg(), "p", "", nullptr, nullptr); },
       "id为空"},
      {"update: data", [&](const Client& f) { return f.UpdateBackup(Bg(), "p", "b", nullptr, nullptr); },
       "更新数据为空"},
      {"update: encoding", [&](const Client& f) { return f.UpdateBackup(Bg(), "p", "b", nan, nullptr); },
       "marshal 更新数据为空"},
      {"query", [&](const Client& f) { return f.QueryBackup(Bg(), "p", nan, nullptr, count); }, badQuery},
      {"export", [&](const Client& f) { return ErrOf(f.ExportBackup(Bg(), "p", nan)); }, badQuery},
      {"import", [&](const Client& f) { return ErrOf(f.ImportBackup(Bg(), "p", nan)); }, badQuery},
  };
  ExpectLocal(F(), cases);
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_EQ(count, 5);
}

TEST_F(Backups, QueryWritesTheCountOnlyWhenTheWholeCallSucceeds) {
  // The status is left unset and so reads as false, which makes the reply unsuccessful. Its count
  // of 9 must not reach the caller.
  Rep bad;
  bad.set_info("失败");
  bad.set_detail("D");
  bad.set_count(9);
  struct Case {
    const char* name;
    Answer answer;
    bool wrongDest;
    std::string message;  // empty: success
  };
  // Each reply with status set carries a count of 12, yet it is passed on only if the result
  // decodes. An empty result counts as a decoding failure, since queries decode every successful
  // reply.
  const std::vector<Case> cases = {
      {"decodes", Stream(Ok("[1,2]", 12)), false, ""},
      {"does not decode", Stream(Ok("[1,2]", 12)), true, "解析请求结果错误, "},
      {"no result", Stream(Ok("", 12)), false, "解析请求结果错误, "},
      {"unsuccessful", Stream(bad), false, "失败"},
      {"rpc failed", Answer{{}, grpc::StatusCode::INTERNAL, "boom"}, false,
       "请求错误, " + RpcText(grpc::StatusCode::INTERNAL, "boom")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Set("", tc.answer);
    // Reset for each case, so an unchanged -3 proves that the failing call left the caller's
    // variable alone.
    int64_t count = -3;
    std::vector<int> out;
    Item wrong;
    auto e = tc.wrongDest ? F().QueryBackup(Bg(), "p", nullptr, &wrong, count)
                          : F().QueryBackup(Bg(), "p", nullptr, &out, count);
    if (tc.message.empty()) {
      ASSERT_EQ(e, nullptr) << ::errors::Text(e);
      EXPECT_EQ(count, 12);
      EXPECT_EQ(out, (std::vector<int>{1, 2}));
    } else {
      ASSERT_NE(e, nullptr);
      // Compares the start only, because what follows the prefix can be the decoder's own wording.
      EXPECT_TRUE(AsResponse(e).Message.starts_with(tc.message)) << AsResponse(e).Message;
      EXPECT_EQ(count, -3);
    }
  }
}

TEST_F(Backups, GetLogsTheRecordByIdOnlyBeforeDecoding) {
  const std::string record = R"({"name":"n","password":"s3cret-pw"})";
  fake_.Reply(Ok(record));
  {
    Logs logs;
    auto raw = F().GetBackup(Bg(), "p", "b1", nullptr);
    ASSERT_TRUE(raw) << ::errors::Text(raw.error());
    EXPECT_EQ(*raw, record);
    // Without a destination nothing is decoded, and the log line that goes with decoding is absent
    // as well.
    EXPECT_TRUE(logs.Lines("INFO", {"res.GetResult()"}).empty());
  }
  {
    Logs logs;
    Item item;
    auto raw = F().GetBackup(Bg(), "p", "b1", &item);
    ASSERT_TRUE(raw) << ::errors::Text(raw.error());
    EXPECT_EQ(*raw, record);
    EXPECT_EQ(item.Name, "n");
    EXPECT_EQ(logs.Lines("INFO", {"res.GetResult()"}),
              (std::vector<std::string>{fmt::format("res.GetResult():id=b1,长度={}", record.size())}));
    // The record contains a password, so the log may name the id and the length but must not
    // include the contents.
    EXPECT_EQ(logs.All().find("s3cret-pw"), std::string::npos);
  }
  {
    // logged before decoding, so a result that does not decode was logged too; no bytes come back
    Logs logs;
    // A JSON object cannot be decoded into a vector of integers, so this call passes the rpc and
    // fails at decoding.
    std::vector<int> wrong;
    auto raw = F().GetBackup(Bg(), "p", "b1", &wrong);
    ASSERT_FALSE(raw);
    EXPECT_TRUE(AsResponse(raw.error()).Message.starts_with("解析请求结果错误, "));
    EXPECT_EQ(logs.Lines("INFO", {"res.GetResult()"}).size(), 1u);
  }
}

TEST_F(Backups, ExportAndImportReturnTheResultAsTextUndecoded) {
  // "abc" is not valid JSON, so success here shows that the result is passed through without
  // parsing.
  fake_.Reply(Ok("abc"));
  auto ex = F().ExportBackup(Bg(), "", json::Value::object());
  ASSERT_TRUE(ex) << ::errors::Text(ex.error());
  EXPECT_EQ(*ex, "abc");
  EXPECT_EQ(fake_.Calls().back().Meta("x-request-project"), "default");
  // An empty result is a success here, unlike in a query, where it fails to decode.
  fake_.Reply(Ok(""));
  auto im = F().ImportBackup(Bg(), "p", json::Value::object());
  ASSERT_TRUE(im) << ::errors::Text(im.error());
  EXPECT_EQ(*im, "");

  // The result is filled in but the status stays false, so the reply must be reported as a failure
  // and its result dropped.
  Rep bad;
  bad.set_result("abc");
  bad.set_info("导出失败");
  bad.set_detail("D");
  fake_.Reply(bad);
  ex = F().ExportBackup(Bg(), "p", nullptr);
  ASSERT_FALSE(ex);
  EXPECT_EQ(AsResponse(ex.error()).Message, "导出失败");
  // The info becomes the message, while the detail sits in the cause, and the cause is what the
  // error's text shows.
  EXPECT_EQ(::errors::Text(ex.error()), "响应不成功, D");
}

TEST_F(Backups, UploadSendsPiecesOfOneBufferUpToTheSizeThenHalfClosesWithoutWaiting) {
  const std::string data = Pattern(2500);
  Rep refused;
  refused.set_info("备份无效");
  struct Case {
    const char* name;
    Answer answer;
    std::string password;
  };
  // The service's verdict is never read.
  const std::vector<Case> cases = {
      {"accepted", Stream(Ok("")), "pw"},
      {"refused in the reply", Stream(refused), "pw"},
      {"failed status", Answer{{}, grpc::StatusCode::INTERNAL, "boom"}, "pw"},
      {"empty password, sent all the same", Stream(Ok("")), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Drops the calls of the previous case, so the count of one below refers to this upload alone.
    fake_.Clear();
    fake_.Set("/core.BackupService/Upload", cases[i].answer);
    Source src(data);
    // The declared size equals the source length, so the running total goes 1024, 2048, 2500 and
    // the upload stops without needing to see the end of the source.
    ASSERT_EQ(F().UploadBackup(Bg(), "", cases[i].password, 2500, src), nullptr);
    // released after the half-close: the call ends once the service has answered
    ASSERT_TRUE(fake_.WaitEnded(1, std::chrono::seconds(10)));
    auto calls = fake_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const Seen& s = calls[0];
    EXPECT_EQ(s.method, "/core.BackupService/Upload");
    EXPECT_TRUE(s.halfClosed);
    EXPECT_FALSE(s.cancelled);
    // Must be an ASSERT: it leaves the test on a mismatch, which keeps the indexing in the loop
    // below within range.
    ASSERT_EQ(s.messages.size(), 3u);
    std::vector<size_t> sizes;
    std::string sent;
    for (size_t m = 0; m < 3; ++m) {
      auto chunk = s.Request<::core::UploadFileRequest>(m);
      sizes.push_back(chunk.data().size());
      sent += chunk.data();
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(sent, data);
    // three reads, each into the same 1024-byte buffer; none after the size was reached
    EXPECT_EQ(src.sizes, (std::vector<size_t>{1024, 1024, 1024}));
    EXPECT_EQ(src.buffers, (std::vector<char*>(3, src.buffers[0])));
    EXPECT_EQ(s.Meta("password"), cases[i].password);
    EXPECT_EQ(s.Meta("x-request-project"), "default");
    EXPECT_EQ(s.Meta("authorization"), "Bearer svc");
  }
}

TEST_F(Backups, UploadThatMissesTheSizeSendsTheWholeSourceThenFailsAndCancels) {
  struct Case {
    const char* name;
    size_t source;
    int64_t size;
    size_t reads;  // every read, the failing one at the end included
  };
  // Only a total that lands on the size ends an upload well. With 2500 bytes and size 3000, three
  // reads deliver data and the fourth hits the end. With 2048 bytes and size 1000, the first piece
  // already brings the total to 1024, so reading goes on to the end at the third read; size 0
  // behaves the same.
  const std::vector<Case> cases = {
      {"size beyond the source", 2500, 3000, 4},
      {"size stepped over", 2048, 1000, 3},
      {"size 0", 2048, 0, 3},
      {"empty source", 0, 10, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Clear();
    Source src(Pattern(tc.source));
    auto e = F().UploadBackup(Bg(), "p", "", tc.size, src);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(::errors::Text(e), "读取备份文件错误:EOF");
    EXPECT_EQ(::errors::UnWrapResponse(e), nullptr);  // a plain error
    EXPECT_EQ(src.sizes.size(), tc.reads);
    if (tc.reads == 1) continue;  // cancelled before anything was sent: the service may never see it
    ASSERT_TRUE(fake_.WaitEnded(1, std::chrono::seconds(10)));
    auto calls = fake_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // what reached the service before the cancellation; the failing read's bytes are never sent
    EXPECT_LE(calls[0].messages.size(), tc.reads - 1);
    EXPECT_TRUE(calls[0].cancelled);
    EXPECT_EQ(calls[0].Meta("password"), "");  // sent even when empty
  }
}

TEST_F(Backups, UploadReadAndSendFailuresArePlainErrors) {
  // A failing read: its bytes are not sent and the stream is cancelled.
  {
    Source src(Pattern(4000));
    // The first piece is read and handed to the stream, then the second read fails, so at most one
    // message can have arrived.
    src.onRead = [](size_t n) -> Error { return n == 2 ? ::errors::Plain("disk gone") : nullptr; };
    auto e = F().UploadBackup(Bg(), "p", "pw", 4000, src);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(::errors::Text(e), "读取备份文件错误:disk gone");
    EXPECT_EQ(::errors::UnWrapResponse(e), nullptr);
    ASSERT_TRUE(fake_.WaitEnded(1, std::chrono::seconds(10)));
    // An upper bound and not an exact count, because the cancellation may overtake the piece
    // already sent.
    EXPECT_LE(fake_.Calls()[0].messages.size(), 1u);
    EXPECT_TRUE(fake_.Calls()[0].cancelled);
  }
  // A send on a stream that was cancelled meanwhile.
  {
    fake_.Clear();
    auto [c, cancel] = ctx::WithCancel(Bg());
    Source src(Pattern(4000));
    // Cancels during the second read but lets that read succeed, so the failure has to come from
    // sending the piece. Exactly two reads follow from this, as no third one is made after the
    // failed send.
    src.onRead = [&cancel](size_t n) -> Error {
      if (n == 2) cancel();
      return nullptr;
    };
    auto e = F().UploadBackup(c, "p", "pw", 4000, src);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(::errors::Text(e).starts_with("grpc发送备份文件错误:")) << ::errors::Text(e);
    // Requires some cause after the prefix without fixing its wording.
    EXPECT_NE(::errors::Text(e), "grpc发送备份文件错误:");
    EXPECT_EQ(::errors::UnWrapResponse(e), nullptr);
    EXPECT_EQ(src.sizes.size(), 2u);
  }
}

TEST_F(Backups, StreamsFailWithResponseErrorsBeforeTheyOpen) {
  Source src("x");
  Sink sink;
  // no core holder
  Client none(std::make_shared<api::Client>());
  // Both calls finish, upload first, before the loop body looks at either error, because the
  // braced list is built as a whole.
  for (auto e : {none.UploadBackup(Bg(), "p", "pw", 1, src), none.DownloadBackup(Bg(), "p", "b", "pw", sink)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("获取客户端错误,")) << AsResponse(e).Message;
  }
  // a context that has ended before the stream opens
  auto [c, cancel] = ctx::WithCancel(Bg());
  cancel();
  for (auto e : {F().UploadBackup(c, "p", "pw", 1, src), F().DownloadBackup(c, "p", "b", "pw", sink)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("请求错误, ")) << AsResponse(e).Message;
    // A cancelled context leaves no cause attached; the message alone tells of the failure.
    EXPECT_EQ(AsResponse(e).ERR, nullptr);
  }
  // Covers all four calls above: neither the source nor the sink may be touched when the stream
  // does not open.
  EXPECT_TRUE(src.sizes.empty());
  EXPECT_EQ(sink.writes, 0u);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(Backups, DownloadWritesEachChunkAsItArrivesWithTwoLogLinesPerChunk) {
  // The chunks have different lengths, 3, 2 and 4, so each log line can be matched to its chunk.
  fake_.Set("/core.BackupService/Download", Stream(Chunk("abc"), Chunk("de"), Chunk("fghi")));
  Logs logs;
  Sink sink;
  ASSERT_EQ(F().DownloadBackup(Bg(), "", "b1", "pw", sink), nullptr);
  EXPECT_EQ(sink.got, (std::vector<std::string>{"abc", "de", "fghi"}));
  // The order matters: a chunk's received and written lines come before those of the next chunk,
  // so chunks are not collected first.
  EXPECT_EQ(logs.Lines("INFO", {"数据长度:", "写入数据长度:"}),
            (std::vector<std::string>{"数据长度:3", "写入数据长度:3", "数据长度:2", "写入数据长度:2", "数据长度:4",
                                      "写入数据长度:4"}));
  EXPECT_EQ(logs.All().find("pw\""), std::string::npos);
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/core.BackupService/Download");
  EXPECT_EQ(calls[0].Text(), R"(id: "b1")");
  EXPECT_TRUE(calls[0].halfClosed);
  // The id travels twice, in the request message and as metadata.
  EXPECT_EQ(calls[0].Meta("id"), "b1");
  EXPECT_EQ(calls[0].Meta("password"), "pw");
  EXPECT_EQ(calls[0].Meta("x-request-project"), "default");
  EXPECT_EQ(calls[0].Meta("authorization"), "Bearer svc");

  // a stream that ends at once; an empty id is sent as it is
  fake_.Set("/core.BackupService/Download", Stream());
  Sink none;
  ASSERT_EQ(F().DownloadBackup(Bg(), "p", "", "", none), nullptr);
  EXPECT_EQ(none.writes, 0u);
  // An empty id is the field's default and vanishes from the request's text, yet the metadata
  // entry is still present.
  EXPECT_EQ(fake_.Calls().back().Text(), "");
  EXPECT_EQ(fake_.Calls().back().Meta("id"), "");
}

TEST_F(Backups, DownloadFailuresKeepWhatWasWrittenAndCancelTheStream) {
  struct Case {
    const char* name;
    Answer answer;
    // Passed on to the sink, where 0 switches the respective failure off.
    size_t failAt, shortBy;
    std::string text;
    std::vector<std::string> written;
  };
  // A short write counts as a failure even though the sink reports no error: it takes 2 of the 3
  // bytes of "abc", so "ab" stays written and "de" is never offered. When the second write fails,
  // the first chunk stays in the sink.
  const std::vector<Case> cases = {
      {"sink fails on the second chunk",
       Stream(Chunk("abc"), Chunk("de"), Chunk("f")),
       2,
       0,
       " w.Write错误, sink full",
       {"abc"}},
      {"sink writes short", Stream(Chunk("abc"), Chunk("de")), 0, 1, " w.Write错误, short write", {"ab"}},
      {"receive fails",
       Answer{{}, grpc::StatusCode::INTERNAL, "boom"},
       0,
       0,
       "stream.Recv错误, " + RpcText(grpc::StatusCode::INTERNAL, "boom"),
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Clear();
    fake_.Set("/core.BackupService/Download", tc.answer);
    Sink sink;
    sink.failAt = tc.failAt;
    sink.shortBy = tc.shortBy;
    auto e = F().DownloadBackup(Bg(), "p", "b1", "pw", sink);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AsResponse(e).Message, tc.text);
    EXPECT_EQ(AsResponse(e).ERR, nullptr);
    EXPECT_EQ(sink.got, tc.written);
    // The call has to end although chunks may be left unread, which shows that a failed download
    // does not leave its stream open.
    EXPECT_TRUE(fake_.WaitEnded(1, std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace apiclient::facade
