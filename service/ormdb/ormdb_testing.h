// The fixture every database test runs on: one store per server, a fresh project per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "errors/codes.h"
#include "service/ormdb/ormdb.h"

namespace service::ormdb::testing {

struct Item {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  double Ratio = 0;
  service::timex::Time CreateTime;
  json::Value Extra;
};
// The key's type is spelled out as varchar(64) because MySQL takes no TEXT column as a primary key
// unless a prefix length is given.
ORM_FIELDS(Item, OF(ID, "id", kPrimaryKey, "varchar(64)"), OF(Name), OF(Count), OF(On), OF(Ratio),
           OF(CreateTime, "", kAutoCreateTime), OF(Extra))

// The same rows after the record type gained a member.
struct ItemV2 {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  double Ratio = 0;
  service::timex::Time CreateTime;
  json::Value Extra;
  std::string Note;
};
// Repeats Item's seven entries and adds Note. A change to Item's mapping has to be made here too,
// or the two types differ by more than the one column.
ORM_FIELDS(ItemV2, OF(ID, "id", kPrimaryKey, "varchar(64)"), OF(Name), OF(Count), OF(On), OF(Ratio),
           OF(CreateTime, "", kAutoCreateTime), OF(Extra), OF(Note))

inline std::string Need(const char* name) {
  // An unset variable and an empty one count the same. The failure recorded is not fatal, so the
  // caller carries on with an empty text.
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set: run `scripts/services.sh start` and then "
                  << "`eval \"$(scripts/services.sh env)\"`";
    return {};
  }
  return v;
}

// Settings of the test servers for the dialect "postgres" or "mysql".
inline DBConfig TestSettings(const std::string& type) {
  DBConfig c;
  c.DBType = type;
  c.LogLevel = 1;
  c.MaxOpenConns = 4;
  c.MaxIdleConns = 2;
  if (type == "postgres") {
    // "host=... port=... dbname=... user=... password=..."
    std::string dsn = Need("DRIVER_TEST_PG");
    // Takes the text between "key=" and the next space, or the end. In "host=db port=5433", "host"
    // is found at 0 with the space at 7, so 7 - 0 - 4 - 1 = 2 characters are taken: "db". An
    // absent key gives an empty text.
    auto get = [&](const std::string& key) {
      auto p = dsn.find(key + "=");
      if (p == std::string::npos) return std::string();
      auto e = dsn.find(' ', p);
      return dsn.substr(p + key.size() + 1, e == std::string::npos ? std::string::npos : e - p - key.size() - 1);
    };
    c.Postgres.Host = get("host");
    c.Postgres.Port = get("port").empty() ? 5432 : std::stoll(get("port"));
    c.Postgres.User = get("user");
    c.Postgres.Password = get("password");
    c.Postgres.DBName = get("dbname");
    c.Postgres.SSLMode = "disable";
  } else {
    std::string addr = Need("DRIVER_TEST_MYSQL");
    // Splits at the last colon: "db:3307" gives host "db" and port 3307. Without a colon the whole
    // text is the host, since substr(0, npos) takes everything, and the port is 3306.
    auto colon = addr.rfind(':');
    c.MySQL.Host = addr.substr(0, colon);
    c.MySQL.Port = colon == std::string::npos ? 3306 : std::stoll(addr.substr(colon + 1));
    c.MySQL.User = "test";
    c.MySQL.Password = "test";
    c.MySQL.DBName = "test";
    c.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
  }
  return c;
}

inline std::string UniqueProject(const std::string& tag = "") {
  // The process id keeps test processes running side by side on one server apart; the counter does
  // the same for the calls within a process.
  static std::atomic<int> n{0};
  return "t_store_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + tag;
}

inline int64_t CodeOf(const errors::Error& e) {
  // 0 stands for an error that carries no ResponseError, so a test cannot tell it from a
  // ResponseError whose Code is 0.
  auto* r = errors::As<errors::ResponseError>(e);
  return r ? r->Code : 0;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto opened = NewDB(TestSettings(GetParam()), clock_);
    // A failure here returns from SetUp, but googletest still runs TearDown; store_ and clean_ are
    // then unset, which is why TearDown checks both.
    ASSERT_TRUE(opened) << errors::Text(opened.error());
    client_ = opened->first;
    clean_ = opened->second;
    // Borrowed from client_, which has to stay alive as long as store_ is used.
    store_ = static_cast<ormdb*>(client_.get());
    project_ = UniqueProject();
  }
  void TearDown() override {
    if (store_) {
      // The drops go through store_ and so come before clean_(). They use EXPECT, so that one
      // failed drop does not keep the others from running.
      EXPECT_EQ(store_->DropDB(project_), nullptr);
      for (const auto& p : extra_projects_) EXPECT_EQ(store_->DropDB(p), nullptr);
      const bool my = GetParam() == "mysql";
      for (const auto& name : extra_names_) {
        // PostgreSQL refuses to drop a schema that still holds tables unless CASCADE is given;
        // MySQL drops a database together with its tables.
        auto r = store_->DB()->Run(ctx::Context::Background(),
                                   (my ? "DROP DATABASE IF EXISTS " : "DROP SCHEMA IF EXISTS ") +
                                       store_->DB()->dialect().Quote(name) + (my ? "" : " CASCADE"),
                                   {});
        EXPECT_TRUE(r) << errors::Text(r.error());
      }
    }
    if (clean_) clean_();
  }
  // Whether the project's database (MySQL) or schema (PostgreSQL) exists.
  bool ProjectExists(const std::string& name) {
    auto r = store_->DB()->Run(ctx::Context::Background(),
                               "SELECT count(*) FROM information_schema.schemata WHERE schema_name = " +
                                   store_->DB()->dialect().Placeholder(1),
                               {name});
    EXPECT_TRUE(r) << errors::Text(r.error());
    // The count arrives as text, hence the comparison with "0". A failed query has already been
    // reported above and reads as "does not exist".
    return r && *r->rows[0][0] != "0";
  }
  bool TableExists(const std::string& table) {
    auto r = store_->HasTable(ctx::Context::Background(), project_, table);
    EXPECT_TRUE(r) << errors::Text(r.error());
    return r && *r;
  }

  ctx::FakeClock clock_;  // stamps the records' times
  std::shared_ptr<Client> client_;
  CleanFunc clean_;
  ormdb* store_ = nullptr;
  std::string project_;
  std::vector<std::string> extra_projects_;
  std::vector<std::string> extra_names_;  // databases or schemas by the server's names
  ctx::Context bg_;
};

}  // namespace service::ormdb::testing
