// The library bundles, built into the binary so that it needs no files at run time.
#include "jsvm/engine.h"

#ifndef JSVM_BUNDLE_DIR
#error "JSVM_BUNDLE_DIR names the folder of the bundled libraries"
#endif

// Embeds JavaScript libraries in read-only data and serves them as a table. JSVM_INCBIN has the
// assembler copy a file between two global labels and declares both to C++, Text turns such a pair
// into a view, and Bundles lists the views with their names. The zero byte comes after the end
// label, so it follows the text without counting in its length, and .previous returns to the
// section in use before, or later output would land in .rodata.
#define JSVM_INCBIN(sym, file)              \
  asm(".section .rodata\n"                  \
      ".balign 16\n"                        \
      ".global " #sym "_start\n" #sym       \
      "_start:\n"                           \
      ".incbin \"" JSVM_BUNDLE_DIR "/" file \
      "\"\n"                                \
      ".global " #sym "_end\n" #sym         \
      "_end:\n"                             \
      ".byte 0\n"                           \
      ".previous\n");                       \
  extern "C" const char sym##_start[];      \
  extern "C" const char sym##_end[];

JSVM_INCBIN(jsvm_bcd, "bcd.js")
JSVM_INCBIN(jsvm_buffer, "buffer.js")
JSVM_INCBIN(jsvm_lodash, "lodash.js")
JSVM_INCBIN(jsvm_cryptojs, "crypto-js.js")
JSVM_INCBIN(jsvm_moment, "moment.js")
JSVM_INCBIN(jsvm_xmljs, "xml-js.js")
JSVM_INCBIN(jsvm_formulajs, "formulajs.js")
JSVM_INCBIN(jsvm_iconvlite, "iconv-lite.js")

namespace jsvm {
namespace {

// A 5-byte file has its labels 5 apart, giving a view of size 5.
std::string_view Text(const char* b, const char* e) { return {b, static_cast<size_t>(e - b)}; }

}  // namespace

std::span<const Bundle> Bundles() {
  // Static because the returned span only points at this array, which must outlive the call.
  static const Bundle kBundles[] = {
      {"bcd", "bcd", "packages/bcd.js", Text(jsvm_bcd_start, jsvm_bcd_end)},
      {"buffer", "Buffer", "packages/buffer.js", Text(jsvm_buffer_start, jsvm_buffer_end)},
      {"lodash", "lodash", "packages/lodash.js", Text(jsvm_lodash_start, jsvm_lodash_end)},
      {"crypto-js", "cryptoJs", "packages/crypto-js.js", Text(jsvm_cryptojs_start, jsvm_cryptojs_end)},
      {"moment", "moment", "packages/moment.js", Text(jsvm_moment_start, jsvm_moment_end)},
      {"xml-js", "xmlJs", "packages/xml-js.js", Text(jsvm_xmljs_start, jsvm_xmljs_end)},
      {"@formulajs/formulajs", "formulajsformulajs", "packages/formulajs.js",
       Text(jsvm_formulajs_start, jsvm_formulajs_end)},
      {"iconv-lite", "iconvLite", "packages/iconv-lite.js", Text(jsvm_iconvlite_start, jsvm_iconvlite_end)},
  };
  return kBundles;
}

}  // namespace jsvm
