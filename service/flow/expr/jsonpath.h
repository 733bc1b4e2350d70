// Reads one value out of a JSON text by a path of keys separated by ".". Keys are matched literally
// (also keys that begin with "#" or hold "$"); a segment of digits also indexes a list. The value's
// text is kept as it is written in the document, so objects and lists come back as their own JSON.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace service::flow::expr {

struct PathResult {
  enum class Kind { kNone, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };
  Kind kind = Kind::kNone;
  std::string_view raw;  // the value as written in the document

  bool Exists() const { return kind != Kind::kNone; }
  bool IsObjectOrArray() const { return kind == Kind::kObject || kind == Kind::kArray; }
  // A text as it reads (escapes decoded); numbers, true and false as written; objects and lists as
  // their JSON text; null as "".
  std::string Text() const;
  // The value: a map, a list, a text, a number (integers stay integers), a boolean or null.
  json::Value Native() const;
};

// The value at `path` in `document`, or a result that does not exist. Text that is not JSON finds
// nothing; the empty path names the member with the empty name.
PathResult GetPath(std::string_view document, std::string_view path);

}  // namespace service::flow::expr
