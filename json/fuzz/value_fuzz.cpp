// JSON text from callers and drivers decoded into untyped values. Whatever is accepted encodes again,
// and the encoding reads back as the same value, also re-indented; JSON kept as raw text passes its
// syntax check exactly when the decoder accepts it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/json.h"
#include "testkit/fuzz/fuzz.h"

namespace json {
namespace {

void Run(std::string_view text) {
  auto v = Parse(text);

  Writer raw;
  raw.RawText(text);
  if (!text.empty()) {
    // raw text is only checked for its syntax: a number beyond a double's range passes there
    FUZZ_CHECK(v.has_value() == !raw.error() || (!v && errors::Text(v.error()).starts_with("number overflow")),
               v ? "raw text refused: " + errors::Text(raw.error()) : "raw text accepted: " + errors::Text(v.error()));
  }
  if (!v) return;
  if (!raw.error()) {
    auto again = Parse(raw.Out());
    FUZZ_CHECK(again && *again == *v, raw.Out());
  }

  auto enc = Marshal(*v);
  FUZZ_CHECK(enc.has_value(), errors::Text(enc.error()));
  auto back = Parse(*enc);
  FUZZ_CHECK(back.has_value(), *enc + ": " + (back ? "" : errors::Text(back.error())));
  FUZZ_CHECK(*back == *v, *enc);
  // the text is stable from the second round on ("-0", a float's text, reads back as the integer 0)
  auto enc2 = Marshal(*back);
  FUZZ_CHECK(enc2.has_value(), *enc);
  auto enc3 = Marshal(*Parse(*enc2));
  FUZZ_CHECK(enc3 && *enc3 == *enc2, *enc2);

  // indenting serves the settings printout only; its text grows with the square of the depth
  if (text.size() <= 2048) {
    auto indented = MarshalIndent(*v, "\t", "  ");
    FUZZ_CHECK(indented.has_value(), *enc);
    auto reread = Parse(*indented);
    FUZZ_CHECK(reread && *reread == *v, *indented);
  }

  Value out;
  Error e = Unmarshal(text, out);
  FUZZ_CHECK(!e && out == *v, text);
}

}  // namespace
}  // namespace json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::Run(testkit::fuzz::Text(data, size));
  return 0;
}
