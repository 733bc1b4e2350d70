/*
 * Runs one algorithm by id over gRPC and returns the result bytes of its reply. The stub is looked
 * up first, then the data is checked and encoded, so these local failures return before anything
 * is sent; after that the reply's code decides between result and error.
 */
#include <utility>

#include "algorithm/algorithm.grpc.pb.h"
#include "apiclient/algorithm/client.h"
#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"
#include "logger/logger.h"

namespace apiclient::facade {

using namespace detail;

Result<Bytes> Client::AlgorithmRunById(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                       Arg data) const {
  auto stub = StubOf(p_->AlgorithmClient, &algorithm::Client::GetAlgorithmServiceClient);
  if (!stub) return ::errors::Fail(stub.error());
  if (!data.Present()) return ::errors::Fail(NewMsgText("数据为空"));
  auto body = data.Encode();
  // A value that cannot be encoded, such as NaN, gives the same message as absent data; the
  // encoder's own error is dropped.
  if (!body) return ::errors::Fail(NewMsgText("数据为空"));

  ::algorithm::ClientRunByIdRequest req;
  req.set_id(id);
  req.set_data(std::move(*body));
  auto mc = metadata::GetGrpcContext(c, Meta{projectId}.Build());
  auto rep = (*stub)->Unary(mc, &::algorithm::AlgorithmService::Stub::Run, req);
  if (!rep) {
    return ::errors::Fail(RpcFailed(rep.error(), fmt::format("请求错误, {}", ::errors::Text(rep.error()))));
  }
  // Only the code tells success here; status, info and detail are the algorithm's own.
  if (rep->code() != 200) {
    // The log keeps the whole reply because the error takes only its code and detail: code 500
    // with "bad input" becomes Code 500 under StatusCode 400.
    logger::Errorf("算法服务grpc响应错误: {}", rep->ShortDebugString());
    return ::errors::Fail(
        ::errors::WrapResponseWithField(nullptr, 400, {}, rep->code(), nullptr, "算法服务调用失败, {}", rep->detail()));
  }
  return rep->result();
}

}  // namespace apiclient::facade
