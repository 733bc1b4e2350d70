#include "internal/grpc/metadata/metadata.h"

#include <cctype>

#include "apiclient/driver/status.h"
#include "apiclient/metadata/metadata.h"

namespace internal::grpc::metadata {

namespace {

using apiclient::driver::Code;
using apiclient::driver::NewStatus;

int HexDigit(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The first value of the key, compared in lower case; nullptr when the key has no value.
const std::string* First(const apiclient::metadata::MD& md, std::string_view key) {
  std::string want = Lower(key);
  for (const auto& [k, values] : md) {
    if (Lower(k) == want && !values.empty()) return &values.front();
  }
  return nullptr;
}

}  // namespace

errors::Result<std::string> DecodeHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); ++i) {
    auto ch = static_cast<unsigned char>(hex[i]);
    if (HexDigit(ch) < 0) {
      if (ch >= 0x20 && ch < 0x7f) return errors::Fail(errors::Errorf("invalid hex byte U+{:04X} '{}'", ch, char(ch)));
      return errors::Fail(errors::Errorf("invalid hex byte U+{:04X}", ch));
    }
  }
  if (hex.size() % 2 != 0) return errors::Fail(errors::Plain("odd length hex string"));
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(HexDigit(hex[i]) << 4 | HexDigit(hex[i + 1])));
  }
  return out;
}

errors::Result<MetaData> GetMetaData(const ctx::Context& c) {
  const apiclient::metadata::MD* md = apiclient::metadata::Incoming(c);
  if (md == nullptr) return errors::Fail(NewStatus(Code::DataLoss, "无法获取元数据"));
  const std::string* project = First(*md, kProjectId);
  const std::string* driver = First(*md, kDriverId);
  const std::string* service = First(*md, kServiceId);
  if (project == nullptr) return errors::Fail(NewStatus(Code::NotFound, "项目id为空"));
  if (driver == nullptr) return errors::Fail(NewStatus(Code::NotFound, "驱动id为空"));
  if (service == nullptr) return errors::Fail(NewStatus(Code::NotFound, "服务id为空"));

  MetaData m;
  auto p = DecodeHex(*project);
  if (!p) return errors::Fail(NewStatus(Code::Unavailable, fmt::format("项目id,{}", p.error())));
  auto s = DecodeHex(*service);
  if (!s) return errors::Fail(NewStatus(Code::Unavailable, fmt::format("服务id,{}", s.error())));
  auto d = DecodeHex(*driver);
  if (!d) return errors::Fail(NewStatus(Code::Unavailable, fmt::format("驱动id,{}", d.error())));
  const std::string* name = First(*md, kDriverName);
  if (name == nullptr) return errors::Fail(NewStatus(Code::NotFound, "驱动name为空"));
  auto n = DecodeHex(*name);
  if (!n) return errors::Fail(NewStatus(Code::Unavailable, fmt::format("驱动name,{}", n.error())));
  m.ProjectId = std::move(*p);
  m.ServiceId = std::move(*s);
  m.DriverId = std::move(*d);
  m.DriverName = std::move(*n);
  return m;
}

}  // namespace internal::grpc::metadata
