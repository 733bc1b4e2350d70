// An error that asks for the end of the process with a given status. Start-up steps and the process
// runner return it; only the program's entry (cmd/driver) ends the process, so that the steps can be
// run and tested in process.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "errors/errors.h"

namespace errors {

class ExitStatus final : public ErrorValue {
 public:
  ExitStatus(int status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int Status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

// The process is to end with `status`; `text` has been reported already.
inline Error Exit(int status, std::string text) { return std::make_shared<const ExitStatus>(status, std::move(text)); }

// The status `e` asks the process to end with, when it asks for one.
inline std::optional<int> ExitStatusOf(const Error& e) {
  if (const auto* x = As<ExitStatus>(e)) return x->Status();
  return std::nullopt;
}

}  // namespace errors
