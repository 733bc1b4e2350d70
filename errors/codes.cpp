/*
 * Sorts the code table at compile time for lookup: Find searches the sorted copy, while All
 * returns the rows as written.
 */
#include "errors/codes.h"

#include <algorithm>
#include <array>

namespace errors::code {
namespace {

using detail::kRows;

constexpr auto kSorted = [] {
  std::array<Info, std::size(kRows)> s{};
  std::copy(std::begin(kRows), std::end(kRows), s.begin());
  std::sort(s.begin(), s.end(), [](const Info& a, const Info& b) { return a.code < b.code; });
  return s;
}();

// Sorting puts equal codes side by side, so comparing neighbours is enough to find a duplicate.
static_assert(std::adjacent_find(kSorted.begin(), kSorted.end(),
                                 [](const Info& a, const Info& b) { return a.code == b.code; }) == kSorted.end(),
              "a business code appears twice in the table");

}  // namespace

// The search stops at the first code not below the one asked for, hence the equality check: 401
// lands on 100010001 and yields nullptr.
const Info* Find(int64_t code) {
  auto it = std::lower_bound(kSorted.begin(), kSorted.end(), code, [](const Info& a, int64_t c) { return a.code < c; });
  return it != kSorted.end() && it->code == code ? &*it : nullptr;
}

std::span<const Info> All() { return kRows; }

}  // namespace errors::code
