/*
 * Checks how the JSON-facing shapes of dashboards, reports, catalogs, sites and themes turn into
 * stored rows and back. Most tests decode JSON text into a shape, call ToEntity, then let
 * FromEntity fill a fresh shape and compare exact text from JSONOf. Failure tests mostly break two
 * members at once, so the reported message shows which one is converted first. The inner cause is
 * computed at run time by the same json or timex calls, which leaves only the prefixes fixed here.
 * Tests that print or parse local times hold a ScopedTZ, because their expected text depends on
 * the zone.
 */
#include "service/entitys/dashboard.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "service/entitys/entitys_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys {
namespace {

using testing::At;
using testing::Decode;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// JSON has no infinity, so encoding this object fails. No JSON text decodes to it, which is why
// the tests assign it to a member by hand to force a ToEntity failure.
Object Unwritable() { return JSONMap{{"v", std::numeric_limits<double>::infinity()}}; }
// Takes the error without checking for one, so it relies on Marshal refusing the infinity above.
std::string EncodeCause() { return errors::Text(json::Marshal(*Unwritable()).error()); }
// The type of dst matters as much as the text: "[]" is valid JSON and fails only because an Object
// cannot hold a list. The text must be one that fails for that type, since the error is read
// unchecked.
std::string DecodeCause(std::string_view text, auto dst) { return errors::Text(json::Unmarshal(text, dst)); }

TEST(Entities, FrontEndTableNames) {
  EXPECT_EQ(Dashboard{}.TableName(), "dashboard");
  EXPECT_EQ(Report{}.TableName(), "report");
  EXPECT_EQ(Catalog{}.TableName(), "catalog");
  EXPECT_EQ(Site{}.TableName(), "site");
  EXPECT_EQ(Theme{}.TableName(), "theme");
}

// Every converter refuses a missing row with its own text.
TEST(Entities, FromEntityOfAnAbsentFrontEndRowFails) {
  // Taking the shape by value lets one generic lambda serve every type and gives a modifiable copy
  // to call FromEntity on. An unexpected success yields an empty string, so no missing error is
  // read and the comparison fails as well.
  auto text = [](auto shape) {
    auto r = shape.FromEntity(nullptr);
    EXPECT_FALSE(r);
    return r ? std::string() : errors::Text(r.error());
  };
  EXPECT_EQ(text(DashboardSchema{}), "dashboard is nil");
  EXPECT_EQ(text(ReportSchema{}), "report is nil");
  EXPECT_EQ(text(CatalogSchema{}), "catalog is nil");
  EXPECT_EQ(text(SiteSchema{}), "site is nil");
  EXPECT_EQ(text(ThemeSchema{}), "theme is nil");
}

TEST(ThemeSchema, ConfigIsAPlainTextColumn) {
  auto row = ThemeSchema{}.ToEntity();
  ASSERT_TRUE(row);
  // An unset config is stored as "" rather than as a null. FromEntity therefore has to take "" as
  // absent, because decoding empty text as an object fails.
  EXPECT_EQ(row->Config, "");
  ThemeSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  EXPECT_EQ(JSONOf(back), "{}");

  auto full = Decode<ThemeSchema>(R"({"id":"th1","name":"暗色","config":{"color":"#000"},"themeType":"dark",)"
                                  R"("i18nProp":{"en":"Dark"}})")
                  .ToEntity();
  ASSERT_TRUE(full);
  // The object is stored as compact JSON text, so the comparison would also notice added spaces.
  EXPECT_EQ(full->Config, R"({"color":"#000"})");
  ThemeSchema s;
  ASSERT_TRUE(s.FromEntity(&*full));
  EXPECT_EQ(JSONOf(s), R"({"id":"th1","name":"暗色","config":{"color":"#000"},"themeType":"dark",)"
                       R"("i18nProp":{"en":"Dark"}})");
}

// Both members are broken at the start of each half. Repairing the config then lets the same input
// run on to the translations, which proves the order in both directions.
TEST(ThemeSchema, FailuresInOrder) {
  ThemeSchema s;
  s.Config = Unwritable();
  s.I18nProp = Unwritable();
  auto row = s.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_EQ(errors::Text(row.error()), "themeSchema field config err, " + EncodeCause());
  // With the config gone the next call gets past it, and the I18nProp failure that was hidden
  // before comes out.
  s.Config.reset();
  row = s.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_EQ(errors::Text(row.error()), "themeSchema field I18nProp err, " + EncodeCause());

  Theme t;
  t.Config = "[";
  t.I18nProp = "x";
  ThemeSchema f;
  auto r = f.FromEntity(&t);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "theme field config err, " + DecodeCause("[", Object{}));
  // Empty text counts as no config and passes, while "[" above was cut-off JSON and failed.
  t.Config = "";
  r = f.FromEntity(&t);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "theme field I18nProp err, " + DecodeCause("x", Object{}));
}

TEST(SiteSchema, NestedScreenAndThemeGiveOnlyTheirIds) {
  auto row = Decode<SiteSchema>(R"({"id":"s1","name":"PC","dashboard":{"id":"d1","name":"首页"}})").ToEntity();
  ASSERT_TRUE(row);
  // Only the id is lifted out of the nested dashboard; its name has no place in the site row.
  EXPECT_EQ(row->DashboardID, "d1");
  EXPECT_EQ(row->ThemeID, "");
  EXPECT_FALSE(row->Dashboard);
  auto themed = Decode<SiteSchema>(R"({"theme":{}})").ToEntity();
  ASSERT_TRUE(themed);
  // A nested theme without an id gives the same empty ThemeID as no theme at all.
  EXPECT_EQ(themed->ThemeID, "");

  // ids without loaded rows give no nested shapes; loaded ones are converted
  SiteSchema bare;
  ASSERT_TRUE(bare.FromEntity(&*row));
  EXPECT_FALSE(bare.Dashboard);
  EXPECT_EQ(JSONOf(bare), R"({"id":"s1","name":"PC"})");
  // The row holds its dashboard through a shared pointer, so one must be created before its ID can
  // be set. The theme below is assigned as a value instead.
  row->Dashboard = std::make_shared<Dashboard>();
  row->Dashboard->ID = "d1";
  row->Theme = Theme{};
  row->Theme->ID = "th1";
  SiteSchema s;
  ASSERT_TRUE(s.FromEntity(&*row));
  ASSERT_TRUE(s.Dashboard);
  EXPECT_EQ(s.Dashboard->ID, "d1");
  ASSERT_TRUE(s.Theme);
  EXPECT_EQ(s.Theme->ID, "th1");
}

TEST(SiteSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  // The second case shows what a round trip drops and keeps. The empty terminalType and the
  // createTime disappear, while false and 0 survive because they are present values. The keys also
  // come out in the order of the shape, not of the input.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", "{}"},
      {R"({"id":"s1","name":"n","terminal":"pc","terminalType":"","terminalSize":{"w":1920},"isDefault":false,)"
       R"("routes":[{"path":"/"}],"homeRoute":{"path":"/"},"settings":{"a":1},"i18nProp":{"en":"x"},)"
       R"("minRefreshCycle":0,"createTime":"2024-01-01"})",
       R"({"id":"s1","name":"n","terminal":"pc","terminalSize":{"w":1920},"routes":[{"path":"/"}],)"
       R"("homeRoute":{"path":"/"},"isDefault":false,"settings":{"a":1},"i18nProp":{"en":"x"},"minRefreshCycle":0})"},
  };
  for (const auto& c : cases) {
    auto row = Decode<SiteSchema>(c.in).ToEntity();
    ASSERT_TRUE(row) << c.in;
    SiteSchema back;
    ASSERT_TRUE(back.FromEntity(&*row)) << c.in;
    EXPECT_EQ(JSONOf(back), c.out) << c.in;
  }
  Site row;
  row.CreateTime = At("2024-05-01T00:30:00Z");
  SiteSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // The row holds the instant 00:30 UTC; eight hours ahead that prints as 08:30 with the offset
  // +08:00.
  EXPECT_EQ(s.CreateTime, "2024-05-01T08:30:00+08:00");
  ASSERT_TRUE(s.Settings);  // an empty object, left out of the JSON text
  // The settings of this row were never assigned, yet the shape receives an object and not an
  // unset member, so a reader may use it without a null check.
  EXPECT_TRUE(s.Settings->empty());
}

// Each case but the last also breaks the member that comes next: TerminalSize, Routes, HomeRoute,
// Settings, I18nProp. Changing the conversion order in ToEntity changes the message and fails a
// case.
TEST(SiteSchema, ToEntityStopsAtTheFirstFailingMemberInOrder) {
  struct Case {
    // A plain function pointer is enough because none of these lambdas captures anything.
    void (*set)(SiteSchema&);
    std::string want;
  } cases[] = {
      {[](SiteSchema& s) {
         s.TerminalSize = Unwritable();
         s.Routes = std::vector<JSONMap>{*Unwritable()};
       },
       "siteSchema field TerminalSize err, " + EncodeCause()},
      {[](SiteSchema& s) {
         s.Routes = std::vector<JSONMap>{*Unwritable()};
         s.HomeRoute = Unwritable();
       },
       "siteSchema field Routes err, " + EncodeCause()},
      {[](SiteSchema& s) {
         s.HomeRoute = Unwritable();
         s.Settings = Unwritable();
       },
       "siteSchema field HomeRoute err, " + EncodeCause()},
      {[](SiteSchema& s) {
         // For Settings the expected text is the bare cause. The broken I18nProp beside it would
         // have brought its own prefix, so the missing prefix also shows that Settings failed
         // first.
         s.Settings = Unwritable();
         s.I18nProp = Unwritable();
       },
       EncodeCause()},  // its own error
      {[](SiteSchema& s) { s.I18nProp = Unwritable(); }, "siteSchema field I18nProp err, " + EncodeCause()},
  };
  for (const auto& c : cases) {
    SiteSchema s;
    c.set(s);
    auto row = s.ToEntity();
    ASSERT_FALSE(row) << c.want;
    EXPECT_EQ(errors::Text(row.error()), c.want);
  }
}

// The order checked is dashboard, theme, TerminalSize, Routes, HomeRoute, settings, I18nProp. A
// failure inside a nested row is wrapped twice, first by the nested shape and then by the site.
// The last case shows that a translations column holding empty text is a failure, not an absent
// value.
TEST(SiteSchema, FromEntityStopsAtTheFirstFailingMemberInOrder) {
  struct Case {
    void (*set)(Site&);
    std::string want;
  } cases[] = {
      {[](Site& s) {
         s.Dashboard = std::make_shared<Dashboard>();
         // The text "x" is no JSON at all, so the nested dashboard fails and the site puts its own
         // prefix in front of that message.
         s.Dashboard->Settings = "x";
         s.Theme = Theme{};
         s.Theme->I18nProp = "x";
       },
       "site field dashboard err, dashboard field Settings err, " + DecodeCause("x", Object{})},
      {[](Site& s) {
         s.Theme = Theme{};
         s.Theme->I18nProp = "x";
         s.TerminalSize = "x";
       },
       "site field Theme err, theme field I18nProp err, " + DecodeCause("x", Object{})},
      {[](Site& s) {
         s.TerminalSize = "x";
         s.Routes = "x";
       },
       "site field TerminalSize err, " + DecodeCause("x", Object{})},
      {[](Site& s) {
         // This is valid JSON but an object where a list is needed, so the expected cause has to
         // be built with the list type.
         s.Routes = R"({"a":1})";
         s.HomeRoute = "x";
       },
       "site field Routes err, " + DecodeCause(R"({"a":1})", List<JSONMap>{})},
      {[](Site& s) {
         s.HomeRoute = "x";
         s.Settings = "x";
       },
       "site field HomeRoute err, " + DecodeCause("x", Object{})},
      {[](Site& s) {
         // A valid list is refused here because settings must be an object.
         s.Settings = "[]";
         s.I18nProp = "x";
       },
       "site field settings err, " + DecodeCause("[]", Object{})},
      {[](Site& s) { s.I18nProp = ""; }, "site field I18nProp err, " + DecodeCause("", Object{})},
  };
  for (const auto& c : cases) {
    Site row;
    c.set(row);
    SiteSchema s;
    auto r = s.FromEntity(&row);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(errors::Text(r.error()), c.want);
  }
}

TEST(CatalogSchema, OnlyAParentObjectWithATextIdGivesTheParent) {
  // With both p1 in the parent object and p2 in parentId the row gets p1. Given parentId alone, a
  // parent that is a plain string, or a numeric id such as 1, the row's Parent stays empty.
  struct Case {
    const char* in;
    std::string parent;
  } cases[] = {
      {R"({"parent":{"id":"p1"},"parentId":"p2"})", "p1"},
      {R"({"parentId":"p2"})", ""},
      {R"({"parent":"p1","parentId":"p2"})", ""},
      {R"({"parent":{"id":1}})", ""},
  };
  for (const auto& c : cases) {
    // For catalogs ToEntity returns the row itself and not a result, so there is no error to
    // check.
    Catalog row = Decode<CatalogSchema>(c.in).ToEntity();
    EXPECT_EQ(row.Parent, c.parent) << c.in;
    EXPECT_TRUE(row.ParentObj.is_null()) << c.in;
  }

  Catalog row;
  row.Parent = "p1";
  CatalogSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // On the way back the stored id lands in ParentID, while the Parent object stays null until the
  // row carries a loaded ParentObj.
  EXPECT_EQ(s.ParentID, "p1");
  EXPECT_TRUE(s.Parent.is_null());
  row.ParentObj = json::Value::object({{"id", "p1"}, {"name", "上级"}});
  CatalogSchema loaded;
  ASSERT_TRUE(loaded.FromEntity(&row));
  // A loaded parent is handed over whole, with its name, and not cut down to the id.
  EXPECT_EQ(loaded.Parent, row.ParentObj);
}

TEST(CatalogSchema, ConvertsBothWays) {
  ScopedTZ tz(kEast8);
  CatalogSchema in = Decode<CatalogSchema>(
      R"({"id":"c1","name":"目录","type":"dashboard","user":{"id":"u1"},"order":1.5,"site":{"id":"s1"},)"
      R"("i18nProp":{"en":"dir"},"createTime":"2024-01-01"})");
  Catalog row = in.ToEntity();
  EXPECT_EQ(row.UserID, "u1");
  EXPECT_EQ(row.SiteID, "s1");
  EXPECT_EQ(row.Order, 1.5);
  EXPECT_EQ(row.I18nProp, R"({"en":"dir"})");
  // The creation time in the input is not carried into the row, so the test sets one by hand
  // before converting back.
  EXPECT_FALSE(row.CreateTime);
  row.CreateTime = At("2024-05-01T00:30:00Z");
  CatalogSchema back;
  ASSERT_TRUE(back.FromEntity(&row));
  // The user and site ids are in the row, but neither record was loaded, so both keys are missing
  // from the output.
  EXPECT_EQ(JSONOf(back), R"({"id":"c1","name":"目录","type":"dashboard","order":1.5,)"
                          R"("createTime":"2024-05-01T08:30:00+08:00","i18nProp":{"en":"dir"}})");

  // a member that cannot be encoded is left out, never an error
  in.I18nProp = Unwritable();
  // A catalog loses just the translations here, where a site or theme would refuse the whole
  // conversion.
  EXPECT_FALSE(in.ToEntity().I18nProp);
}

// The order checked is user, site, translations. Messages are compared letter by letter, so the
// case of every prefix counts.
TEST(CatalogSchema, FromEntityStopsAtTheFirstFailingMemberInOrder) {
  struct Case {
    void (*set)(Catalog&);
    std::string want;
  } cases[] = {
      {[](Catalog& c) {
         c.User = User{};
         // A permission column must decode to a list of strings, so "x" makes the nested user
         // fail.
         c.User->Permission = "x";
         c.Site = Site{};
         c.Site->Routes = "x";
       },
       "catalog field user err, user field permission err, " + DecodeCause("x", List<std::string>{})},
      {[](Catalog& c) {
         c.Site = Site{};
         c.Site->Routes = "x";
         c.I18nProp = "x";
       },
       "Catalog field Site err, site field Routes err, " + DecodeCause("x", List<JSONMap>{})},
      {[](Catalog& c) { c.I18nProp = "x"; }, "Catalog field I18nProp err, " + DecodeCause("x", Object{})},
  };
  for (const auto& c : cases) {
    Catalog row;
    c.set(row);
    CatalogSchema s;
    auto r = s.FromEntity(&row);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(errors::Text(r.error()), c.want);
  }
}

TEST(DashboardSchema, DataIsCarriedAsText) {
  // Only a non-empty JSON string reaches the row, copied as it stands: the escaped input becomes
  // the seven characters {"w":1}. An empty string, an object, a number or a missing key leaves the
  // column unset.
  struct Case {
    const char* in;
    std::optional<std::string> data;
  } cases[] = {
      {R"({"data":"{\"w\":1}"})", R"({"w":1})"},
      {R"({"data":""})", std::nullopt},
      {R"({"data":{"w":1}})", std::nullopt},
      {R"({"data":12})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    Dashboard row = Decode<DashboardSchema>(c.in).ToEntity();
    EXPECT_EQ(row.Data, c.data) << c.in;
  }
  Dashboard row;
  row.Data = R"({"w":1})";
  DashboardSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_EQ(s.Data, json::Value(R"({"w":1})"));  // the same text, not decoded
}

TEST(DashboardSchema, ToEntityKeepsWhatTheRowStores) {
  auto in = Decode<DashboardSchema>(
      R"({"id":"d1","name":"画面","cover":"c.png","focus":true,"isDelete":false,"createTime":"2024-01-01",)"
      R"("modifyTime":"2024-01-01","site":{"id":"s1"},"user":{"id":"u1"},"table":{"id":"t1"},"catalog":{"id":"c1"},)"
      R"("tableData":{"id":12,"name":"r"},"settings":{"a":1},"autosave":true,"applyStyle":"","resource":"res",)"
      R"("usePlace":{},"verifyValue":"v","viewType":"grid","minRefreshCycle":5})");
  EXPECT_EQ(in.VerifyValue, "");  // never read from JSON
  in.VerifyValue = "secret-code";
  Dashboard row = in.ToEntity();
  EXPECT_EQ(row.ID, "d1");
  EXPECT_EQ(row.Cover, "c.png");
  EXPECT_FALSE(row.Focus);  // not copied towards the row
  EXPECT_EQ(row.IsDelete, false);
  // Both times were given in the input but are left unset in the row.
  EXPECT_FALSE(row.CreateTime);
  EXPECT_FALSE(row.ModifyTime);
  EXPECT_EQ(row.SiteID, "s1");
  EXPECT_EQ(row.UserID, "u1");
  EXPECT_EQ(row.TableID, "t1");
  EXPECT_EQ(row.CatalogID, "c1");
  // The numeric id 12 is accepted and becomes the text "12", unlike a catalog's parent, whose id
  // must already be text.
  EXPECT_EQ(row.TableDataID, "12");
  EXPECT_FALSE(row.TableData);
  EXPECT_EQ(row.Settings, R"({"a":1})");
  EXPECT_EQ(row.UsePlace, "{}");
  // An empty style stays present in the row, whereas empty data is dropped, so the two must not
  // share one rule.
  EXPECT_EQ(row.ApplyStyle, "");
  EXPECT_EQ(row.Resource, "res");
  EXPECT_EQ(row.VerifyValue, "secret-code");
  EXPECT_EQ(row.MinRefreshCycle, 5);

  // members that cannot be encoded are left out
  in.Settings = Unwritable();
  in.I18nProp = Unwritable();
  in.UsePlace = Unwritable();
  Dashboard partial = in.ToEntity();
  EXPECT_FALSE(partial.Settings);
  EXPECT_FALSE(partial.I18nProp);
  EXPECT_FALSE(partial.UsePlace);
  // Members that can be encoded still arrive, so a caller gets a partial row and no sign that
  // others were lost.
  EXPECT_EQ(partial.ViewType, "grid");
}

TEST(DashboardSchema, FromEntityGivesLoadedRowsButNoIds) {
  ScopedTZ tz(kEast8);
  Dashboard row;
  row.ID = "d1";
  row.Name = "画面";
  row.Focus = false;
  row.SiteID = "s1";
  row.CatalogID = "c1";
  row.TableDataID = "r1";
  row.VerifyValue = "secret-code";
  row.ModifyTime = At("2024-05-01T00:30:00Z");
  DashboardSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // The value travels from row to shape but does not appear in the JSON text compared next.
  EXPECT_EQ(s.VerifyValue, "secret-code");
  // The site, catalog and table data ids were set in the row, yet with no loaded records behind
  // them the output names none of them. A focus of false is still printed because it is present.
  EXPECT_EQ(JSONOf(s), R"({"id":"d1","name":"画面","focus":false,"modifyTime":"2024-05-01T08:30:00+08:00"})");

  row.TableData = JSONMap{{"id", "r1"}};
  row.Table = std::make_shared<Table>();
  row.Table->ID = "t1";
  row.Site = Site{};
  row.Site->ID = "s1";
  DashboardSchema loaded;
  ASSERT_TRUE(loaded.FromEntity(&row));
  // Once the record itself is in the row it is passed on unchanged.
  EXPECT_EQ(loaded.TableData, row.TableData);
  ASSERT_TRUE(loaded.Table);
  EXPECT_EQ(loaded.Table->ID, "t1");
  ASSERT_TRUE(loaded.Site);
  EXPECT_EQ(loaded.Site->ID, "s1");
}

// The order checked is site, user, table, catalog, Settings, I18nProp, UsePlace. The first four
// are nested rows, whose own message follows the dashboard prefix.
TEST(DashboardSchema, FromEntityStopsAtTheFirstFailingMemberInOrder) {
  struct Case {
    void (*set)(Dashboard&);
    std::string want;
  } cases[] = {
      {[](Dashboard& d) {
         d.Site = Site{};
         d.Site->Settings = "x";
         d.User = User{};
         d.User->Permission = "x";
       },
       "dashboard field Site err, site field settings err, " + DecodeCause("x", Object{})},
      {[](Dashboard& d) {
         d.User = User{};
         d.User->Permission = "x";
         d.Table = std::make_shared<Table>();
         d.Table->Schema = "x";
       },
       "dashboard field user err, user field permission err, " + DecodeCause("x", List<std::string>{})},
      {[](Dashboard& d) {
         d.Table = std::make_shared<Table>();
         d.Table->Schema = "x";
         d.Catalog = Catalog{};
         d.Catalog->I18nProp = "x";
       },
       "dashboard field table err, table field schema err, " + DecodeCause("x", Object{})},
      {[](Dashboard& d) {
         d.Catalog = Catalog{};
         d.Catalog->I18nProp = "x";
         d.Settings = "x";
       },
       "dashboard field catalog err, Catalog field I18nProp err, " + DecodeCause("x", Object{})},
      {[](Dashboard& d) {
         // Settings that are set but hold empty text fail to decode, unlike a theme's config,
         // where empty text means absent.
         d.Settings = "";
         d.I18nProp = "x";
       },
       "dashboard field Settings err, " + DecodeCause("", Object{})},
      {[](Dashboard& d) {
         d.I18nProp = "x";
         d.UsePlace = "x";
       },
       "dashboard field I18nProp err, " + DecodeCause("x", Object{})},
      {[](Dashboard& d) { d.UsePlace = "[]"; }, "dashboard field UsePlace err, " + DecodeCause("[]", Object{})},
  };
  for (const auto& c : cases) {
    Dashboard row;
    c.set(row);
    DashboardSchema s;
    auto r = s.FromEntity(&row);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(errors::Text(r.error()), c.want);
  }
}

TEST(ReportSchema, NameAndStartTimeAreAlwaysGivenBack) {
  auto row = Decode<ReportSchema>(R"({"id":"r1","focus":true})").ToEntity();
  ASSERT_TRUE(row);
  // Name and StartTime have no unset state here: leaving them out of the input gives empty text in
  // the row.
  EXPECT_EQ(row->Name, "");
  EXPECT_EQ(row->StartTime, "");
  ReportSchema s;
  ASSERT_TRUE(s.FromEntity(&*row));
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.StartTime, "");
  EXPECT_FALSE(s.Focus);  // never converted
  // Both keys are printed even when empty, so clients always find them, while other unset members
  // are left out.
  EXPECT_EQ(JSONOf(s), R"({"id":"r1","name":"","startTime":""})");

  auto named =
      Decode<ReportSchema>(R"({"name":"","startTime":"08:00","type":"","interval":"day","interval_num":0})").ToEntity();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->StartTime, "08:00");
  EXPECT_EQ(named->Type, "");  // a present optional text is copied even when empty
  EXPECT_EQ(named->Interval, "day");
  // Zero counts as a given value and is kept, not taken for unset.
  EXPECT_EQ(named->IntervalNum, 0);
}

TEST(ReportSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  // The four times use four notations on purpose: a space between date and time, a bare date, a
  // trailing Z, and a T without a zone.
  auto in = Decode<ReportSchema>(
      R"({"id":"r1","name":"日报","reportType":"day","filterStartTime":"f","creator":{"id":"u1"},)"
      R"("modifyUser":{"id":"u2"},"exportUser":{"id":"u3"},"printUser":{"id":"u4"},"tableData":{"id":"rec"},)"
      R"("modifyTime":"2024-05-01 08:30:00","exportTime":"2024-05-01","printTime":"2024-05-01T08:30:00Z",)"
      R"("createTime":"2024-05-01T08:30:00","catalog":{"id":"c1"},"tableInfo":{"id":"t1"},"canEdit":"yes",)"
      R"("table":{"k":"v"},"dataList":[],"i18nProp":{"en":"daily"}})");
  auto row = in.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->CreatorID, "u1");
  EXPECT_EQ(row->ModifyUserID, "u2");
  EXPECT_EQ(row->ExportUserID, "u3");
  EXPECT_EQ(row->PrintUserID, "u4");
  EXPECT_EQ(row->CatalogID, "c1");
  EXPECT_EQ(row->TableInfoID, "t1");
  EXPECT_EQ(row->TableDataID, "rec");
  EXPECT_FALSE(row->TableData);
  EXPECT_EQ(row->DataList, "[]");  // also an empty list
  // Text without a zone is read as local time, so 08:30 at +08:00 is 00:30 UTC.
  EXPECT_EQ(row->ModifyTime, At("2024-05-01T00:30:00Z"));
  // A bare date means local midnight, which is 16:00 UTC on the day before.
  EXPECT_EQ(row->ExportTime, At("2024-04-30T16:00:00Z"));
  EXPECT_EQ(row->PrintTime, At("2024-05-01T08:30:00Z"));  // read in the zone it names
  EXPECT_EQ(row->CreateTime, At("2024-05-01T00:30:00Z"));

  // ToEntity stored just the id of the record, so the loaded text is put in by hand to let
  // FromEntity decode it.
  row->TableData = R"({"id":"rec","v":1})";
  ReportSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  // Users, catalog and table info are absent because only their ids were stored, and the empty
  // data list is left out too. The print time, 08:30 UTC, comes back as 16:30 at +08:00.
  EXPECT_EQ(JSONOf(back),
            R"({"id":"r1","name":"日报","reportType":"day","tableData":{"id":"rec","v":1},"canEdit":"yes",)"
            R"("startTime":"","createTime":"2024-05-01T08:30:00+08:00","table":{"k":"v"},)"
            R"("modifyTime":"2024-05-01T08:30:00+08:00","printTime":"2024-05-01T16:30:00+08:00",)"
            R"("exportTime":"2024-05-01T00:00:00+08:00","i18nProp":{"en":"daily"},"filterStartTime":"f"})");
}

TEST(ReportSchema, ToEntityStopsAtTheFirstFailingMemberInOrder) {
  // Repeats the two timex steps, choosing a layout from the text and parsing with it, and returns
  // the error. It must be called with text that fails.
  auto cause = [](const char* text) {
    return errors::Text(timex::ConvertStringToTime(timex::FormatTimeFormat(text), text).error());
  };
  // Some inputs have the form of a date but name no real day, such as month 13 or 30 February, so
  // the parser has to check ranges and not just the layout.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({"modifyTime":"2024-13-01","exportTime":"bad","createTime":"bad"})",
       "reportSchema field modifyTime err, " + cause("2024-13-01")},
      {R"({"exportTime":"2024-02-30","printTime":"bad"})", "reportSchema field exportTime err, " + cause("2024-02-30")},
      {R"({"printTime":"bad","createTime":"bad"})", "reportSchema field printTime err, " + cause("bad")},
      {R"({"createTime":"2024-00-10"})", "reportSchema field createTime err, " + cause("2024-00-10")},
  };
  for (const auto& c : cases) {
    auto row = Decode<ReportSchema>(c.in).ToEntity();
    ASSERT_FALSE(row) << c.in;
    EXPECT_EQ(errors::Text(row.error()), c.want);
  }
  // the custom attributes come before the creation time, the data list before the translations
  ReportSchema s = Decode<ReportSchema>(R"({"createTime":"bad"})");
  s.Table = Unwritable();
  auto row = s.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_EQ(errors::Text(row.error()), "reportSchema field table err, " + EncodeCause());
  ReportSchema t;
  // The list has one element that cannot be encoded, so the failure comes from inside the list. It
  // hides the broken translations until the list is reset.
  t.DataList = std::vector<JSONMap>{*Unwritable()};
  t.I18nProp = Unwritable();
  row = t.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_EQ(errors::Text(row.error()), "reportSchema field DataList err, " + EncodeCause());
  t.DataList.reset();
  row = t.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_EQ(errors::Text(row.error()), "reportSchema field I18nProp err, " + EncodeCause());
}

TEST(ReportSchema, FromEntityStopsAtTheFirstFailingMemberInOrder) {
  // Builds a user whose permission text is not JSON, so every role a user plays in a report can be
  // made to fail with the same inner message.
  auto bad_user = [] {
    User u;
    u.Permission = "x";
    return u;
  };
  std::string user_cause = "user field permission err, " + DecodeCause("x", List<std::string>{});
  struct Case {
    // Some of the cases capture bad_user, and a capturing lambda does not convert to a function
    // pointer, hence std::function.
    std::function<void(Report&)> set;
    std::string want;
  } cases[] = {
      {[&](Report& r) {
         r.Creator = bad_user();
         r.ModifyUser = bad_user();
       },
       "report field creator err, " + user_cause},
      {[&](Report& r) {
         r.ModifyUser = bad_user();
         r.ExportUser = bad_user();
       },
       "report field modifyUser err, " + user_cause},
      {[&](Report& r) {
         r.ExportUser = bad_user();
         r.PrintUser = bad_user();
       },
       "report field exportUser err, " + user_cause},
      {[&](Report& r) {
         r.PrintUser = bad_user();
         r.Catalog = Catalog{};
         r.Catalog->I18nProp = "x";
       },
       "report field printUser err, " + user_cause},
      {[](Report& r) {
         r.Catalog = Catalog{};
         r.Catalog->I18nProp = "x";
         r.TableInfo = std::make_shared<Table>();
         r.TableInfo->Schema = "x";
       },
       "report field catalog err, Catalog field I18nProp err, " + DecodeCause("x", Object{})},
      {[](Report& r) {
         r.TableInfo = std::make_shared<Table>();
         r.TableInfo->Schema = "x";
         r.TableData = "x";
       },
       "report field tableInfo err, table field schema err, " + DecodeCause("x", Object{})},
      {[](Report& r) {
         r.TableData = "[]";
         r.Table = "x";
       },
       "report field tableData err, " + DecodeCause("[]", Object{})},
      {[](Report& r) {
         r.Table = "x";
         r.DataList = "x";
       },
       "report field table err, " + DecodeCause("x", Object{})},
      {[](Report& r) {
         // An empty object is valid JSON but no list, so the cause is built with the list type.
         r.DataList = "{}";
         r.I18nProp = "x";
       },
       "report field DataList err, " + DecodeCause("{}", List<JSONMap>{})},
      {[](Report& r) { r.I18nProp = "x"; }, "report field I18nProp err, " + DecodeCause("x", Object{})},
  };
  for (const auto& c : cases) {
    Report row;
    c.set(row);
    ReportSchema s;
    auto r = s.FromEntity(&row);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(errors::Text(r.error()), c.want);
  }
}

}  // namespace
}  // namespace service::entitys
