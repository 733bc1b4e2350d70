#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <grpcpp/support/client_callback.h>

#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"
#include "logger/logger.h"

namespace apiclient::facade {

namespace {

using namespace detail;
namespace svc = ::core;
using BackupStub = svc::BackupService::Stub;

constexpr size_t kPiece = 1024;

Forms<svc::BackupService> Backup(const api::Client& p) { return {p, &core::Client::GetBackupServiceClient}; }

// The text of a stream that ended with `st`: the status's when it failed, else the end of stream.
std::string EndText(const grpc::Status& st) {
  return st.ok() ? std::string("EOF") : ::errors::Text(conn::StatusToError(st));
}

// The upload stream on gRPC's callback side, driven step by step from the caller's task. A hold keeps
// the call from completing while the caller may still start operations on it. After a successful
// half-close the caller lets go (Release): the stream then lives on by itself until the service
// answers, the caller's context ends or the deadline passes, so the service takes the whole upload
// and nobody waits for its verdict.
class Upload final : public grpc::ClientWriteReactor<svc::UploadFileRequest> {
 public:
  explicit Upload(std::unique_ptr<conn::Call> call) : call_(std::move(call)) {}

  // Opens the stream on `stub`.
  void Start(BackupStub& stub) {
    stub.async()->Upload(&call_->Context(), &reply_, this);
    AddHold();
    StartCall();
  }
  // Sends one message; false when the stream broke.
  bool Write(const svc::UploadFileRequest& m) {
    Arm();
    StartWrite(&m);
    return Await();
  }
  // Half-closes; false when the stream broke.
  bool Close() {
    Arm();
    StartWritesDone();
    return Await();
  }
  // Starts nothing more; the stream frees itself when the call ends.
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    RemoveHold();  // `this` may be gone from here on
  }
  // Starts nothing more (cancelling the call first when asked), waits for the call's end, frees the
  // stream and returns the status the call ended with.
  grpc::Status End(bool cancel) {
    if (cancel) call_->Context().TryCancel();
    RemoveHold();
    grpc::Status st;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return done_; });
      st = status_;
    }
    delete this;
    return st;
  }

  void OnWriteDone(bool ok) override { Step(ok); }
  void OnWritesDoneDone(bool ok) override { Step(ok); }
  void OnDone(const grpc::Status& s) override {
    bool released;
    {
      std::lock_guard lk(mu_);
      done_ = true;
      status_ = s;
      released = released_;
      cv_.notify_all();
    }
    if (released) delete this;
  }

 private:
  void Arm() {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  bool Await() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !pending_; });
    return ok_;
  }
  void Step(bool ok) {
    std::lock_guard lk(mu_);
    pending_ = false;
    ok_ = ok;
    cv_.notify_all();
  }

  std::unique_ptr<conn::Call> call_;
  ::api::Response reply_;  // never read: the caller does not wait for the service's verdict
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool ok_ = false;
  bool done_ = false;
  bool released_ = false;
  grpc::Status status_;
};

}  // namespace

Error Client::EndOfSource() {
  static const Error eof = ::errors::Plain("EOF");
  return eof;
}

Error Client::QueryBackup(const ctx::Context& c, const std::string& projectId, Arg query, Dest result,
                          int64_t& count) const {
  auto rep = Backup(*p_).Query(c, projectId, query, &BackupStub::Query);
  if (auto e = Finish(rep, result, Decoding::kAlways)) return e;
  count = rep->count();
  return nullptr;
}

Result<Bytes> Client::GetBackup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Dest result) const {
  auto rep = Backup(*p_).ById(c, projectId, id, &BackupStub::Get);
  if (rep && result.Present()) {
    // A backup record may carry its password: the log names it by id only.
    logger::Infof("res.GetResult():id={},长度={}", id, rep->result().size());
  }
  return FinishGet(rep, result);
}

Error Client::DeleteBackup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                           Dest result) const {
  return Finish(Backup(*p_).ById(c, projectId, id, &BackupStub::Delete), result, Decoding::kWrite);
}

Error Client::UpdateBackup(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                           Dest result) const {
  return Backup(*p_).Update(c, projectId, id, updateData, result, &BackupStub::Update);
}

Result<std::string> Client::ExportBackup(const ctx::Context& c, const std::string& projectId, Arg query) const {
  auto rep = Backup(*p_).Query(c, projectId, query, &BackupStub::Export);
  if (!rep) return ::errors::Fail(rep.error());
  return rep->result();
}

Result<std::string> Client::ImportBackup(const ctx::Context& c, const std::string& projectId, Arg query) const {
  auto rep = Backup(*p_).Query(c, projectId, query, &BackupStub::Import);
  if (!rep) return ::errors::Fail(rep.error());
  return rep->result();
}

Error Client::UploadBackup(const ctx::Context& c, const std::string& projectId, const std::string& password,
                           int64_t size, BackupReader& r) const {
  auto stub = StubOf(p_->CoreClient, &core::Client::GetBackupServiceClient);
  if (!stub) return stub.error();
  auto mc = metadata::GetGrpcContext(c, {{metadata::kProject, Project(projectId)}, {"password", password}});
  auto prepared = (*stub)->Prepare(mc);
  if (!prepared) return RpcFailed(prepared.error(), fmt::format("请求错误, {}", ::errors::Text(prepared.error())));

  auto* up = new Upload(std::move(prepared->call));
  up->Start(*prepared->stub);

  std::array<char, kPiece> buf;
  svc::UploadFileRequest chunk;
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) {
      up->End(true);
      return ::errors::Plain(fmt::format("读取备份文件错误:{}", ::errors::Text(n.error())));
    }
    size_t got = std::min(*n, buf.size());
    chunk.set_data(buf.data(), got);
    if (!up->Write(chunk)) {
      // a broken stream has ended already: its status says why
      std::string text = EndText(up->End(false));
      return ::errors::Plain(fmt::format("grpc发送备份文件错误:{}", text));
    }
    total += static_cast<int64_t>(got);
    if (total == size) break;
  }
  if (!up->Close()) {
    std::string text = EndText(up->End(false));
    return ::errors::Plain(fmt::format("CloseSend错误:{}", text));
  }
  up->Release();
  return nullptr;
}

Error Client::DownloadBackup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             const std::string& password, BackupWriter& w) const {
  auto stub = StubOf(p_->CoreClient, &core::Client::GetBackupServiceClient);
  if (!stub) return stub.error();
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto mc = metadata::GetGrpcContext(c, {{metadata::kProject, Project(projectId)}, {"password", password}, {"id", id}});
  auto prepared = (*stub)->Prepare(mc);
  if (!prepared) return RpcFailed(prepared.error(), fmt::format("请求错误, {}", ::errors::Text(prepared.error())));

  auto reader = prepared->stub->Download(&prepared->call->Context(), req);
  svc::DownloadFileResponse chunk;
  while (reader->Read(&chunk)) {
    const std::string& data = chunk.data();
    logger::Infof("数据长度:{}", data.size());
    auto n = w.Write(data);
    Error failed = n ? nullptr : n.error();
    if (n) {
      logger::Infof("写入数据长度:{}", *n);
      // a sink that took less than it was given would lose bytes silently
      if (*n < data.size()) failed = ::errors::Plain("short write");
    }
    if (failed) {
      prepared->call->Context().TryCancel();
      reader->Finish();
      return NewMsgText(fmt::format(" w.Write错误, {}", ::errors::Text(failed)));
    }
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return NewMsgText(fmt::format("stream.Recv错误, {}", ::errors::Text(conn::StatusToError(st))));
  return nullptr;
}

}  // namespace apiclient::facade
