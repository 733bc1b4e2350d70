// JSON string quoting with the escapes of the platform's JSON form: "<", ">" and "&" as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD. The json package
// builds on it; it lives here so that error bodies need nothing above this package.
#pragma once

#include <string>
#include <string_view>

namespace errors {

void AppendQuoted(std::string& out, std::string_view s);

}  // namespace errors
