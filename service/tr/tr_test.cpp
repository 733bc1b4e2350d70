/*
 * Checks tracing from the header text to the exported JSON: parsing and formatting a traceparent,
 * starting spans without a provider, and a full run whose output goes to a temporary file and is
 * read back line by line. The provider is process-wide, so the tests that start spans first set it
 * as they need, and the last one expects shutdown to clear it. Spans reach the file in the order
 * they end, and the indexes into the parsed lines rely on that.
 */
#include "service/tr/tr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "logger/logger.h"

namespace service::tr {
namespace {

// The stream was written through the same handle, so it is flushed and rewound before the first
// read; the caller still owns and closes it.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(TraceparentTest, ParseAndFormat) {
  auto sc = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->TraceID(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(sc->SpanID(), "00f067aa0ba902b7");
  EXPECT_TRUE(sc->remote);
  EXPECT_EQ(Traceparent(*sc), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Each entry breaks one rule: empty text, zero trace id, zero span id, version ff, upper-case
  // hex, a fifth field after version 00, and no fields at all.
  for (const char* bad : {"", "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
                          "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                          "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", "garbage"}) {
    EXPECT_FALSE(ParseTraceparent(bad).has_value()) << bad;
  }
}

TEST(TracingTest, WithoutProviderNothingIsRecordedButIncomingTraceFlows) {
  SetTracerProvider(nullptr);
  auto [c, span] = Start(ctx::Context::Background(), "/svc/Call", SpanKind::kServer,
                         "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_FALSE(span->Recording());
  const logger::SpanIDs* ids = c.Value(logger::kSpanKey);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(FromContext(c).TraceID(), "4bf92f3577b34da6a3ce929d0e0e4736");
  auto [c2, none] = Start(ctx::Context::Background(), "x");
  EXPECT_EQ(c2.Value(logger::kSpanKey), nullptr);
}

TEST(TracingTest, StdoutExporterWritesSpansReusingIncomingTrace) {
  std::FILE* out = std::tmpfile();
  // The attribute list also names service.name, which must lose to the server name passed in,
  // while deployment must come through.
  auto shutdown = InitStdoutExporterTo("driver", out, [](const char* n) -> const char* {
    return std::string(n) == "OTEL_RESOURCE_ATTRIBUTES" ? "deployment=test,service.name=ignored" : nullptr;
  });
  ASSERT_TRUE(shutdown.has_value());
  {
    auto [c, span] = Start(ctx::Context::Background(), "/driver.DriverService/Run", SpanKind::kServer,
                           "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    EXPECT_TRUE(span->Recording());
    EXPECT_EQ(span->Context().TraceID(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_NE(span->Context().SpanID(), "00f067aa0ba902b7");
    const logger::SpanIDs* ids = c.Value(logger::kSpanKey);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids->span, span->Context().span);
    auto [c2, child] = Start(c, "child");
    EXPECT_EQ(child->Context().trace, span->Context().trace);
    child->SetAttribute("k", "v");
    // Ended by hand before the enclosing span, so the child is the first line of the output.
    child->End();
    span->SetError("boom");
  }  // the span ends with its scope
  auto [c3, root] = Start(ctx::Context::Background(), "root");
  EXPECT_TRUE(root->Context().Valid());
  // Dropping the last reference ends the root through its destructor; it has to end before the
  // shutdown, after which spans are dropped.
  root.reset();
  ASSERT_EQ((*shutdown)(ctx::Context::Background()), nullptr);
  EXPECT_EQ(GetTracerProvider(), nullptr);

  std::istringstream lines(ReadAll(out));
  std::vector<json::Value> spans;
  for (std::string l; std::getline(lines, l);) spans.push_back(json::Value::parse(l));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["Name"], "child");
  EXPECT_EQ(spans[1]["Name"], "/driver.DriverService/Run");
  EXPECT_EQ(spans[1]["Parent"]["SpanID"], "00f067aa0ba902b7");
  EXPECT_EQ(spans[1]["Parent"]["Remote"], true);
  EXPECT_EQ(spans[1]["Status"]["Code"], "Error");
  // The child hangs under the server span's new id, not under the id from the header.
  EXPECT_EQ(spans[0]["Parent"]["SpanID"], spans[1]["SpanContext"]["SpanID"]);
  EXPECT_NE(spans[2]["SpanContext"]["TraceID"], spans[1]["SpanContext"]["TraceID"]);
  EXPECT_EQ(spans[1]["SchemaURL"], kSchemaURL);
  json::Value res = spans[1]["Resource"];
  std::map<std::string, std::string> r;
  for (const auto& kv : res) r[kv["Key"]] = kv["Value"]["Value"];
  EXPECT_EQ(r["service.name"], "driver");
  EXPECT_EQ(r["service.version"], "4.0.0");
  EXPECT_EQ(r["deployment"], "test");
  std::fclose(out);
}

}  // namespace
}  // namespace service::tr
