/*
 * Computes table ranges from the two counts alone: the named modes return early, and any other
 * text falls through to the consecutive split.
 */
#include "internal/bll/distribution.h"

namespace internal::bll {

TableDistribution ShareTables(std::string_view mode, size_t n, size_t m) {
  TableDistribution d;
  if (mode == "customized") return d;
  if (mode == "all" || mode == "lazy") {
    d.Place = mode == "all";
    d.Shares.assign(n, TableShare{0, m});
    return d;
  }
  d.Place = true;
  // Guards the division by n below.
  if (n == 0) return d;
  d.Shares.reserve(n);
  if (n < m) {
    size_t r = m / n;
    for (size_t k = 0; k + 1 < n; ++k) d.Shares.push_back({k * r, (k + 1) * r});
    d.Shares.push_back({(n - 1) * r, m});
    return d;
  }
  // Surplus instances get the empty range at m: 3 instances and 2 tables give {0, 1}, {1, 2}, {2,
  // 2}.
  for (size_t k = 0; k < n; ++k) d.Shares.push_back(k < m ? TableShare{k, k + 1} : TableShare{m, m});
  return d;
}

}  // namespace internal::bll
