/*
 * Checks the parts of discovery that need no server: the node filter, the choice between service
 * and common settings, the masked log text and endpoint splitting. Each test builds its input in
 * memory and compares exact results.
 */
#include <gtest/gtest.h>

#include "apiclient/conn/config.h"
#include "apiclient/conn/filter.h"
#include "apiclient/conn/registry.h"

namespace apiclient {
namespace {

using MD = std::map<std::string, std::string>;

// Runs every case through both Passes and the filter built by Metadata, so the two cannot drift
// apart.
TEST(NodeFilter, NodeMetadataIsTestedAgainstTheFilter) {
  struct Case {
    MD node;
    bool passes_filter;
  };
  const MD filter = {{"zone", "a"}, {"rack", "1"}};
  const std::vector<Case> cases = {
      {{{"zone", "a"}}, true},  // keys the node lacks are not looked at
      {{{"zone", "a"}, {"rack", "1"}}, true},
      {{{"zone", "a"}, {"rack", "2"}}, false},  // a differing value
      {{{"zone", "a"}, {"env", "x"}}, false},   // a node key the filter lacks
      {{}, false},                              // no metadata fails every non-empty filter
  };
  std::vector<filter::Node> nodes;
  // The address carries the case index, h:0 to h:4, so a surviving node can be traced to its case.
  // Here h:0 and h:1 are expected, in that order.
  for (size_t i = 0; i < cases.size(); ++i) nodes.push_back({"grpc", "h:" + std::to_string(i), cases[i].node});

  auto passed = filter::Metadata(filter)(ctx::Context::Background(), nodes);
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(filter::Passes(filter, nodes[i]), cases[i].passes_filter) << "case " << i;
    if (cases[i].passes_filter) want.push_back(nodes[i].Address);
  }
  std::vector<std::string> got;
  for (const auto& n : passed) got.push_back(n.Address);
  EXPECT_EQ(got, want);

  // An empty filter lets everything through, including the last node, which has no metadata and
  // fails any other filter.
  auto all = filter::Metadata({})(ctx::Context::Background(), nodes);
  ASSERT_EQ(all.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(all[i].Address, nodes[i].Address);
}

// "core" has an entry with an empty map and "spm" has no entry; both get the common filter. "flow"
// gets its own map alone, not a merge of the two.
TEST(NodeFilter, EmptyServiceFilterFallsBackToTheCommonOne) {
  config::Config c;
  c.Metadata = {{"zone", "a"}};
  c.Services["core"] = {};
  c.Services["flow"].Metadata = {{"zone", "b"}};
  EXPECT_EQ(config::FilterOf(c, "core"), (MD{{"zone", "a"}}));
  EXPECT_EQ(config::FilterOf(c, "flow"), (MD{{"zone", "b"}}));
  EXPECT_EQ(config::FilterOf(c, "spm"), (MD{{"zone", "a"}}));
}

// The full text is compared, so a new member or a changed order in Masked shows up here. The mask
// is six asterisks for these 12-character keys, so it does not reveal their length.
TEST(Settings, MaskedFormHidesTheKeys) {
  config::Config c;
  c.EtcdConfig = "/x.json";
  c.Metadata = {{"zone", "a"}};
  c.Services["core"].Metadata = {{"k", "v"}};
  c.Type = "project";
  c.AK = "access-key-1";
  c.SK = "secret-key-1";
  c.Timeout = 60;
  c.Limit = 100;
  auto text = config::Masked(c);
  EXPECT_EQ(text,
            "{EtcdConfig:/x.json Metadata:map[zone:a] Services:map[core:{Metadata:map[k:v]}] Type:project "
            "ProjectId: AK:****** SK:****** Timeout:60 Limit:100 Debug:false}");
  // An empty key is printed as empty, not masked, so a log shows that it was not set.
  c.AK.clear();
  EXPECT_NE(config::Masked(c).find("AK: SK:******"), std::string::npos);
}

TEST(Registry, EndpointSplitsIntoSchemeAndAddress) {
  std::string s, a;
  // The query part after the port is dropped from the address, and text without a scheme, as in
  // the last case, is refused.
  ASSERT_TRUE(conn::SplitEndpoint("grpc://10.0.0.1:9000?isSecure=false", s, a));
  EXPECT_EQ(s, "grpc");
  EXPECT_EQ(a, "10.0.0.1:9000");
  ASSERT_TRUE(conn::SplitEndpoint("http://h:80", s, a));
  EXPECT_EQ(a, "h:80");
  EXPECT_FALSE(conn::SplitEndpoint("h:80", s, a));
}

}  // namespace
}  // namespace apiclient
