// A service-side stream end without gRPC, for tests of what the registry and the requests do with a
// stream: sends are recorded and handed to `answer` (the driver) on the sender's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "apiclient/driver/stream.h"

namespace testkit::driversim {

class FakeStreamCore final : public apiclient::driver::StreamCore {
 public:
  std::function<void(const google::protobuf::Message&)> answer;
  errors::Error send_error;       // every send fails with it when set
  std::vector<std::string> sent;  // the text form of each message sent

  errors::Error Send(const google::protobuf::MessageLite& m) override {
    if (send_error) return send_error;
    const auto& msg = dynamic_cast<const google::protobuf::Message&>(m);
    sent.push_back(msg.ShortDebugString());
    if (answer) answer(msg);
    return nullptr;
  }
  void SetOnRecv(const google::protobuf::MessageLite&,
                 std::function<void(google::protobuf::MessageLite&)>) override {}
  void SetOnEnd(std::function<void(const apiclient::driver::StreamEndInfo&)>) override {}
  void Finish(errors::Error) override {}
  bool Closed() const override { return false; }
  ctx::Context Context() const override { return c_; }
  const std::string& Method() const override { return m_; }

 private:
  ctx::Context c_;
  std::string m_;
};

}  // namespace testkit::driversim
