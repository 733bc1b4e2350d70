// Why decoding a value into a typed member failed, for callers that name the member in their own terms
// (the settings loader names the setting).
#pragma once

#include <string>

#include "errors/errors.h"

namespace json {

// A value of the wrong kind or out of its member's range. Text() is the decoder's message ("json:
// cannot unmarshal number -5 into Go struct field HTTP.App.Server.HTTP.Timeout of type uint64"); Field()
// the member's path, the member names from the outermost record joined by "." (empty for the outermost
// value); Type() the member's type as the message names it; What() the value as it names it ("number
// -5", "string").
class DecodeError final : public errors::ErrorValue {
 public:
  DecodeError(errors::Error message, std::string field, std::string type, std::string what)
      : message_(std::move(message)), field_(std::move(field)), type_(std::move(type)), what_(std::move(what)) {}
  std::string Text() const override { return errors::Text(message_); }
  std::string Stack() const override { return message_ ? message_->Stack() : std::string(); }
  const std::string& Field() const { return field_; }
  const std::string& Type() const { return type_; }
  const std::string& What() const { return what_; }

 private:
  errors::Error message_;
  std::string field_, type_, what_;
};

}  // namespace json
