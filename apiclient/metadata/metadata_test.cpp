/*
 * Checks the request metadata carried in a context: reading the caller's token and project, and
 * replacing a whole metadata set. Contexts are built and read back through the same few functions,
 * so no gRPC server or channel takes part.
 */
#include "apiclient/metadata/metadata.h"

#include <gtest/gtest.h>

namespace apiclient::metadata {
namespace {

TEST(MetaData, ReadsTokenAndProject) {
  auto none = GetMetaData(ctx::Context());
  ASSERT_FALSE(none);
  auto* re = errors::UnWrapResponse(none.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Message, "无法获取元数据");
  EXPECT_EQ(re->Code, 0);
  EXPECT_EQ(re->StatusCode, 0);
  EXPECT_EQ(re->ERR, nullptr);

  // The capitalised key is found as the token only because keys are lower-cased on the way in.
  auto c = GetGrpcInContext(ctx::Context(), {{"Authorization", "t1"}});
  auto md = GetMetaData(c);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Token, "t1");
  EXPECT_EQ(md->ProjectId, "");  // missing project is no error
}

TEST(MetaData, ReplacingDropsWhatWasThere) {
  auto c = WithOutgoing(ctx::Context(), {{"authorization", {"x"}}, {"lang", {"en"}}});
  c = GetGrpcContext(c, {{"x-request-project", "p1"}});
  const MD* out = Outgoing(c);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, (MD{{"x-request-project", {"p1"}}}));

  auto in = WithIncoming(ctx::Context(), {{"lang", {"en"}}, {"authorization", {"old"}}});
  in = GetGrpcInContext(in, {{"authorization", "new"}, {"x-request-project", "p2"}});
  // The new set has no lang, so an empty answer proves replacement, where a merge would still give
  // en.
  EXPECT_EQ(FirstIncoming(in, "lang"), "");
  auto md = GetMetaData(in);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Token, "new");
  EXPECT_EQ(md->ProjectId, "p2");
}

}  // namespace
}  // namespace apiclient::metadata
