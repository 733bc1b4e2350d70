// Compiled (not linked) by the errors_coded_misuse tests: each MISUSE value must fail to compile with
// the reason named, and 0 must compile, so that the failures are the table check's.
#include "errors/errors.h"

namespace errors {

Error Misuse() {
#if MISUSE == 1
  return Coded(123456789);  // a code that is not in the table
#elif MISUSE == 2
  return Coded(code::kCommandNotFound, "another text");  // a row with a fixed text given one
#elif MISUSE == 3
  return Coded(code::kPlanNameExists);  // a row without text given none
#elif MISUSE == 4
  return WrapCoded(nullptr, 123456789);
#else
  return Coded(code::kCommandNotFound);
#endif
}

}  // namespace errors
