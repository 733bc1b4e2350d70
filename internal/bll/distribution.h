// How a driver group's tables are shared out among its running instances, by the group's mode. Pure:
// counts in, table ranges out; the reload turns them into start configurations and placements.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace internal::bll {

// The tables [Begin, End) of the group's table list.
struct TableShare {
  size_t Begin = 0;
  size_t End = 0;
  size_t Size() const { return End - Begin; }
  bool operator==(const TableShare&) const = default;
};

struct TableDistribution {
  // Shares[k] is what running instance k gets. Empty: no running instance is sent anything.
  std::vector<TableShare> Shares;
  // Whether the devices of each share are placed on its instance ("lazy" places none).
  bool Place = false;
  bool operator==(const TableDistribution&) const = default;
};

// `mode` is compared exactly: "all" gives every instance every table, "lazy" the same without placing,
// "customized" nothing; any other text shares whole consecutive tables: with N instances and M tables,
// instance k < N - 1 gets M / N tables from k * (M / N), the last one the rest; when N >= M, instance
// k < M gets table k and the others none.
TableDistribution ShareTables(std::string_view mode, size_t instances, size_t tables);

}  // namespace internal::bll
