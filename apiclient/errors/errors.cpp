#include "apiclient/errors/errors.h"

#include "json/json.h"

namespace apiclient::errors {
namespace {

// The members of the body that fill the error; the others (such as "detail") are ignored.
struct Body {
  int64_t Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::string Field;
  json::Value Data;
};
JSON_FIELDS(Body, JF(Code, "code"), JF(Message, "message"), JF(StatusCode, "statusCode"), JF(Field, "field"),
            JF(Data, "data"))

}  // namespace

::errors::Error NewMsgText(std::string message) {
  auto e = std::make_shared<::errors::ResponseError>();
  e->Message = std::move(message);
  return e;
}

::errors::Error ParseBody(int status, std::string_view body) {
  Body b;
  auto e = std::make_shared<::errors::ResponseError>();
  // a member of the wrong type fails the decode but the others keep what they got
  ::errors::Error err = json::Unmarshal(body, b);
  e->Code = b.Code;
  e->Message = b.Message;
  e->Field = b.Field;
  e->Data = b.Data;
  if (err) e->Message = std::string(body);
  e->StatusCode = status;
  return e;
}

}  // namespace apiclient::errors
