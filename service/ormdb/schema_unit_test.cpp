// Times as the database sessions read and write them, and the indexes a record type declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "errors/utf8.h"
#include "service/ormdb/dialect.h"
#include "service/ormdb/schema.h"
#include "service/util/timex/timex_testing.h"
#include "service/util/timex/timex.h"

namespace service::ormdb {
namespace {

namespace timex = service::timex;

TEST(DBTime, LocalReadingsWithAndWithoutTheirOffset) {
  timex::testing::ScopedTZ tz("Europe/Berlin");
  const ctx::Time winter = *timex::ParseRFC3339("2026-01-15T23:30:00.25Z");
  const ctx::Time summer = *timex::ParseRFC3339("2026-07-15T22:30:00Z");
  EXPECT_EQ(FormatDBTime(winter), "2026-01-16 00:30:00.250000+01:00");
  EXPECT_EQ(FormatDBTime(summer), "2026-07-16 00:30:00.000000+02:00");
  EXPECT_EQ(FormatDBLocalTime(summer), "2026-07-16 00:30:00.000000");
  EXPECT_EQ(PostgresDialect().TimeParam(summer), FormatDBTime(summer));
  EXPECT_EQ(MySQLDialect().TimeParam(summer), FormatDBLocalTime(summer));
}

TEST(DBTime, ReadsEveryFormTheServersWrite) {
  timex::testing::ScopedTZ tz("Asia/Shanghai");
  const ctx::Time at = *timex::ParseRFC3339("2026-12-15T00:30:00Z");
  for (const char* text :
       {"2026-12-15 08:30:00", "2026-12-15 08:30:00.000000", "2026-12-15T08:30:00", "2026-12-15 08:30:00+08",
        "2026-12-15 08:30:00+08:00", "2026-12-15 00:30:00Z", "2026-12-15 00:30:00+00", "2026-12-14 21:00:00-03:30",
        "2026-12-15 08:35:43+08:05:43", "2026-12-15 08:30:00+0800"}) {
    auto t = ParseDBTime(text);
    ASSERT_TRUE(t) << text << ": " << errors::Text(t.error());
    EXPECT_EQ(*t, at) << text;
  }
  EXPECT_EQ(*ParseDBTime("2026-12-15 08:30:00.5+08"), at + std::chrono::milliseconds(500));
  for (const char* bad : {"", "2026-12-15", "2026-12-15 08:30", "2026-12-15 08:30:00.", "2026-12-15 08:30:00+8",
                          "2026-12-15 08:30:00 CST", "2026-12-15 08:30:00+08:00x"}) {
    EXPECT_FALSE(ParseDBTime(bad)) << bad;
  }
}

struct Alarm {
  std::string ID, Status, Processed, Name, Ref;
  int64_t Time = 0;
};
ORM_FIELDS(Alarm, OF(ID, "id", kPrimaryKey | kUniqueIndex).Index("idx_t_id", kAsc, 1),
           OF(Status, "status").Index("idx_s").Index("idx_s_t"),
           OF(Processed, "processed").Index("idx_s_p_t").Index("idx_p", kDesc),
           OF(Name, "name", kUniqueIndex).Comment("名称"), OF(Ref, "ref", kIndex),
           OF(Time, "time").Index("idx_s_t", kDesc).UniqueIndex("idx_s_p_t", kDesc).Index("idx_t_id", kDesc))

TEST(Schema, IndexesGroupNamedColumnsByPositionThenDeclarationOrder) {
  const auto ix = SchemaOf<Alarm>().Indexes("alarm");
  std::vector<std::string> shown;
  for (const auto& d : ix) {
    std::string s = d.name + (d.unique ? " unique" : "") + " (";
    for (size_t i = 0; i < d.columns.size(); ++i) {
      s += (i ? ", " : "") + d.columns[i].first + (d.columns[i].second == kDesc ? " desc" : "");
    }
    shown.push_back(s + ")");
  }
  // the primary key is its own unique index; the id placed behind the time in idx_t_id
  EXPECT_EQ(shown,
            (std::vector<std::string>{"idx_alarm_name unique (name)", "idx_alarm_ref (ref)", "idx_t_id (time desc, id)",
                                      "idx_s (status)", "idx_s_t (status, time desc)",
                                      "idx_s_p_t unique (processed, time desc)", "idx_p (processed desc)"}));
  EXPECT_EQ(SchemaOf<Alarm>().Find("name")->comment, "名称");
  // MySQL cannot index longtext: indexed text columns get a varchar
  EXPECT_EQ(MySQLDialect().ColumnType(*SchemaOf<Alarm>().Find("status")), "varchar(191)");
  EXPECT_EQ(MySQLDialect().ColumnType(*SchemaOf<Alarm>().Find("ref")), "varchar(191)");
  EXPECT_EQ(PostgresDialect().ColumnType(*SchemaOf<Alarm>().Find("ref")), "text");
}

}  // namespace
}  // namespace service::ormdb

namespace service::ormdb {
namespace {

// Project ids within the servers' limits keep their names; longer ones get names of their own.
TEST(DatabaseName, EveryProjectIdHasItsOwnNameWithinTheLimit) {
  const std::string fits63(63, 'p'), long70a = std::string(69, 'p') + "a", long70b = std::string(69, 'p') + "b";
  for (const Dialect* d : {&PostgresDialect(), &MySQLDialect()}) {
    SCOPED_TRACE(std::string(d->Name()));
    EXPECT_EQ(d->DatabaseName("default"), "default");
    EXPECT_EQ(d->DatabaseName(fits63), fits63);
    const std::string a = d->DatabaseName(long70a), b = d->DatabaseName(long70b);
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), 63u);
    EXPECT_LE(b.size(), 63u);
    EXPECT_TRUE(a.starts_with(std::string(30, 'p'))) << a;  // still tells whose it is
    EXPECT_EQ(d->DatabaseName(long70a), a);                 // the same id, the same name
  }
  // MySQL counts characters: 64 of them fit, in however many bytes
  const std::string wide = "项目" + std::string(62, 'x');  // 64 characters, 68 bytes
  EXPECT_EQ(MySQLDialect().DatabaseName(wide), wide);
  const std::string pg = PostgresDialect().DatabaseName(wide);
  EXPECT_NE(pg, wide);
  EXPECT_LE(pg.size(), 63u);
  // a cut never splits a character: the name is whole UTF-8
  for (int pad = 0; pad < 4; ++pad) {
    const std::string cjk =
        PostgresDialect().DatabaseName(std::string(pad, 'x') + "项目项目项目项目项目项目项目项目项目项目");
    for (size_t i = 0; i < cjk.size();) {
      size_t n = errors::Utf8Len(cjk, i);
      ASSERT_NE(n, 0u) << cjk;
      i += n;
    }
  }
  EXPECT_EQ(PostgresDialect().Table(long70a, "t"), "\"" + PostgresDialect().DatabaseName(long70a) + "\".\"t\"");
  EXPECT_EQ(SqliteDialect().Table(long70a, "t"), "\"t\"");
}

}  // namespace
}  // namespace service::ormdb

namespace service::ormdb {
namespace {

// No two project ids share a database or schema, whatever ids the platform hands out: not long ids
// that differ only at the end or by case, and not an id that is itself the name a long id was given.
// Ids whose data is stored under their own name or a given one keep that name.
TEST(DatabaseName, EveryIdHasANameNoOtherIdHas) {
  const std::string p80 = "tenant-" + std::string(80, 'p');
  const std::string cjk = "x" + [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "项目";
    return s;
  }();
  // the names these ids' data has today
  for (const Dialect* d : {&PostgresDialect(), &MySQLDialect()}) {
    EXPECT_EQ(d->DatabaseName(p80), "tenant-ppppppppppppppppppppppp_522d91ccf41d4826e43ff5daed5545cf");
  }
  EXPECT_EQ(PostgresDialect().DatabaseName(cjk), "x项目项目项目项目项_ea93362c8fd6742f3a857ef4487e95de");
  EXPECT_EQ(MySQLDialect().DatabaseName(cjk + cjk), "x项目项目项目项目项_bc6928b00c7dbe3a401ee1e570506a26");

  std::vector<std::string> ids = {
      "default", "Default", "default ", " default", std::string(63, 'p'),
      // a hex tail of another length, or in capitals, is no given name
      "p_0123456789abcdef0123456789abcdef", std::string(30, 'p') + "_0123456789ABCDEF0123456789ABCDEF",
      std::string(31, 'p') + "_0123456789abcdef0123456789abcdef", p80, p80 + "q", p80.substr(0, p80.size() - 1) + "P",
      "TENANT-" + std::string(80, 'p'), "tenant-" + std::string(80, 'P'), cjk, cjk + "项"};
  for (const Dialect* d : {&PostgresDialect(), &MySQLDialect()}) {
    // the names long ids get, taken as ids: as they are, in capitals, shorter by a digit, another digit
    for (const auto& id : std::vector<std::string>(ids)) {
      const std::string name = d->DatabaseName(id);
      if (name == id) continue;
      std::string upper = name, other = name;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      other.back() = other.back() == '0' ? '1' : '0';
      for (const auto& more : {name, upper, name.substr(0, name.size() - 1), other, name + "0"}) ids.push_back(more);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const Dialect* d : {&PostgresDialect(), &MySQLDialect()}) {
    SCOPED_TRACE(std::string(d->Name()));
    std::map<std::string, std::string> owner;
    for (const auto& id : ids) {
      const std::string name = d->DatabaseName(id);
      EXPECT_TRUE(name == id || name.size() <= 63u) << id << ": " << name;
      auto [at, fresh] = owner.emplace(name, id);
      EXPECT_TRUE(fresh) << "\"" << id << "\" and \"" << at->second << "\" share \"" << name << "\"";
    }
    // ids that fit keep their names, but for those of the given names' form
    for (const char* kept : {"default", "Default", "default ", "p_0123456789abcdef0123456789abcdef"}) {
      EXPECT_EQ(d->DatabaseName(kept), kept);
    }
    const std::string given = d->DatabaseName(p80);
    EXPECT_NE(d->DatabaseName(given), given);
  }
}

}  // namespace
}  // namespace service::ormdb
