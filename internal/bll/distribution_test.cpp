/*
 * Checks the sharing of tables from two sides. A table of modes and counts pins exact ranges and
 * the placing flag, and a sweep over small counts checks that the balanced split leaves no gap and
 * no overlap.
 */
#include "internal/bll/distribution.h"

#include <gtest/gtest.h>

namespace internal::bll {
namespace {

TEST(ShareTables, ByModeAndCounts) {
  using S = std::vector<TableShare>;
  struct Case {
    const char* mode;
    size_t n, m;
    S shares;
    bool place;
  };
  const Case cases[] = {
      {"average", 3, 8, {{0, 2}, {2, 4}, {4, 8}}, true},  // the last one takes the rest
      {"average", 3, 2, {{0, 1}, {1, 2}, {2, 2}}, true},  // more instances than tables
      {"average", 2, 2, {{0, 1}, {1, 2}}, true},
      {"average", 1, 5, {{0, 5}}, true},
      {"average", 4, 9, {{0, 2}, {2, 4}, {4, 6}, {6, 9}}, true},
      {"average", 2, 0, {{0, 0}, {0, 0}}, true},  // no tables: everyone is sent []
      {"average", 0, 4, {}, true},
      {"", 2, 3, {{0, 1}, {1, 3}}, true},         // an empty mode shares too
      {"Average", 2, 3, {{0, 1}, {1, 3}}, true},  // exact comparison: not "all" either
      {"ALL", 2, 3, {{0, 1}, {1, 3}}, true},
      {"all", 2, 3, {{0, 3}, {0, 3}}, true},
      {"all", 0, 3, {}, true},
      {"lazy", 2, 3, {{0, 3}, {0, 3}}, false},
      {"customized", 3, 8, {}, false},
  };
  for (const auto& tc : cases) {
    auto d = ShareTables(tc.mode, tc.n, tc.m);
    EXPECT_EQ(d.Shares, tc.shares) << tc.mode << " " << tc.n << "x" << tc.m;
    EXPECT_EQ(d.Place, tc.place) << tc.mode;
  }
}

// The sweep covers fewer, equal and more instances than tables, and no tables at all.
TEST(ShareTables, BalancedSharesCoverEveryTableOnce) {
  for (size_t n = 1; n <= 12; ++n) {
    for (size_t m = 0; m <= 30; ++m) {
      auto d = ShareTables("average", n, m);
      ASSERT_EQ(d.Shares.size(), n);
      // `next` is the first table not yet handed out. Each non-empty share must begin there and
      // moves it to its own end; for 3 instances and 8 tables it goes 0, 2, 4, 8.
      size_t next = 0;
      for (const auto& s : d.Shares) {
        if (s.Size() == 0) continue;
        EXPECT_EQ(s.Begin, next) << n << "x" << m;
        next = s.End;
      }
      // Ending at m proves that the last tables are covered too; with m = 0 every share is empty
      // and `next` stays 0.
      EXPECT_EQ(next, m) << n << "x" << m;
    }
  }
}

}  // namespace
}  // namespace internal::bll
