// What peers rely on: field numbers and types on the wire, the cross-decoding of replies that share
// fields, message order, service and method names.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "algorithm/algorithm.pb.h"
#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "flow/flow.pb.h"
#include "live/live.pb.h"
#include "report/report.pb.h"
#include "spm/spm.pb.h"
#include "warning/warning.pb.h"

// Files without messages are linked only when something refers to them.
const void* wire_test_link_files[] = {&descriptor_table_spm_2fspm_2eproto, &descriptor_table_flow_2fflow_2eproto,
                                      &descriptor_table_live_2flive_2eproto, &descriptor_table_report_2freport_2eproto};

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Takes ints so that values such as 0xff need no cast, and keeps zero bytes, which a C string
// would cut off. In the expected bytes below, a tag is field number * 8 + wire type: 0x0a is field
// 1 with type 2 (length-delimited), 0x08 is field 1 with type 0 (varint).
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A failed parse is reported under the message's name but does not stop the test; the caller then
// gets whatever was decoded so far.
template <class M>
M Decode(const std::string& wire) {
  M m;
  EXPECT_TRUE(m.ParseFromString(wire)) << M::descriptor()->full_name();
  return m;
}

// Looks only among the files linked into this binary. An unknown name records a failure and
// returns null, so callers must check before using the result.
const FileDescriptor* File(const std::string& name) {
  const FileDescriptor* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// Every field set to a value that is written (nested messages to depth 2, two elements per list).
void Fill(Message* m, int depth) {
  // Works through reflection, so a field added to a .proto file is covered without a change here,
  // provided its type has a case below.
  const Descriptor* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      // Built from the field name and index, for example "code0" and "code1", so that two swapped
      // fields or elements would differ.
      std::string text = f->name() + std::to_string(k);
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          // The explicit length 4 keeps the zero byte in the middle. 0xff is not valid UTF-8, so
          // this suffix may go only into bytes fields; a string field holding it would fail to
          // parse.
          if (f->type() == FieldDescriptor::TYPE_BYTES) text += std::string("\xff\x00{}", 4);  // opaque bytes
          f->is_repeated() ? r->AddString(m, f, text) : r->SetString(m, f, text);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          // Negative, so the sign has to survive the varint encoding. List elements get -7 and -8,
          // which makes their order visible.
          f->is_repeated() ? r->AddInt32(m, f, -7 - k) : r->SetInt32(m, f, -7);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // 2^40 does not fit in 32 bits, so a field narrowed to int32 would not return the same
          // value.
          f->is_repeated() ? r->AddInt64(m, f, int64_t{1} << 40) : r->SetInt64(m, f, int64_t{1} << 40);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(m, f, 99) : r->SetUInt64(m, f, 99);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          // Proto3 requires the first enum value to be zero, and a singular zero is not written.
          // Taking the last one gives a value that reaches the wire as long as the enum lists a
          // nonzero number last.
          int v = f->enum_type()->value(f->enum_type()->value_count() - 1)->number();
          f->is_repeated() ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The top message is depth 0, so nested ones are filled at depths 1 and 2 and message
          // fields below that stay unset. Without the limit, a message that contains its own type
          // would recurse forever.
          if (depth < 2) Fill(f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth + 1);
          break;
        // Reached by uint32, float and double fields. It fails rather than skips, so a new type
        // cannot go untested unnoticed.
        default:
          ADD_FAILURE() << "unexpected field type in " << f->full_name();
      }
    }
  }
}

// Expected size of one .proto file. Messages are counted at the top level only, without nested
// ones, and methods are summed over the file's services.
struct FileShape {
  const char* name;
  int messages;
  int services;
  int methods;
};

// Also the list of files that the round-trip test walks. The message column adds up to 71, the
// total checked there, so both must change together.
const FileShape kFiles[] = {
    {"api/api.proto", 10, 0, 0},
    {"spm/spm.proto", 0, 3, 8},
    {"flow/flow.proto", 0, 3, 15},
    {"live/live.proto", 0, 1, 1},
    {"report/report.proto", 0, 2, 12},
    {"warning/warning.proto", 2, 2, 9},
    {"driver/driver.proto", 21, 2, 21},
    {"dataService/ds.proto", 2, 3, 17},
    {"core/core.proto", 11, 16, 89},
    {"engine/engine.proto", 17, 3, 9},
    {"algorithm/algorithm.proto", 8, 1, 4},
};

TEST(Wire, FilesHaveTheirMessagesAndServices) {
  for (const auto& want : kFiles) {
    SCOPED_TRACE(want.name);
    const FileDescriptor* f = File(want.name);
    // File has already recorded the failure; going on lets the remaining files be checked too.
    if (!f) continue;
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->message_type_count(), want.messages);
    EXPECT_EQ(f->service_count(), want.services);
    int methods = 0;
    for (int i = 0; i < f->service_count(); ++i) methods += f->service(i)->method_count();
    EXPECT_EQ(methods, want.methods);
  }
}

TEST(Wire, EveryMessageRoundTripsWithEveryFieldSet) {
  int seen = 0;
  for (const auto& want : kFiles) {
    const FileDescriptor* f = File(want.name);
    if (!f) continue;
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Descriptor* d = f->message_type(i);
      SCOPED_TRACE(d->full_name());
      // The prototype belongs to the factory. New() returns separate instances owned by the
      // caller, hence the unique_ptrs.
      const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
      std::unique_ptr<Message> in(proto->New()), out(proto->New());
      Fill(in.get(), 0);
      std::string wire = in->SerializeAsString();
      // A message may serialize to nothing only if it declares no fields; otherwise Fill left
      // everything at its default.
      EXPECT_EQ(wire.empty(), d->field_count() == 0);
      ASSERT_TRUE(out->ParseFromString(wire));
      // Equality compares the decoded values, and the next check compares the bytes again, so a
      // field that decodes but is written differently is caught too.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*in, *out));
      EXPECT_EQ(out->SerializeAsString(), wire);
      // No presence, no options: the zero message writes nothing.
      out->Clear();
      EXPECT_EQ(out->ByteSizeLong(), 0u);
      for (int k = 0; k < d->field_count(); ++k) {
        const FieldDescriptor* fd = d->field(k);
        // Singular message fields have presence by nature and are exempt. What fails here is a
        // scalar marked optional or placed in a oneof, because its zero value could then appear on
        // the wire.
        EXPECT_FALSE(fd->has_presence() && !fd->is_repeated() && fd->message_type() == nullptr) << fd->name();
        // The default JSON name turns underscores into camel case, so names without them stay as
        // they are. http_code is the one accepted exception; another field name with an underscore
        // would fail here.
        EXPECT_EQ(fd->json_name(), fd->name() == "http_code" ? std::string("httpCode") : fd->name());
      }
      ++seen;
    }
  }
  // Guards against a loop that passes by visiting nothing, for instance when a file was not found
  // and skipped.
  EXPECT_EQ(seen, 71);
}

// Position in the file is the message's index in its descriptor, which generated code uses.
// Inserting or moving a message shifts the later indexes even though field numbers stay the same.
TEST(Wire, MessageOrderInTheDescriptors) {
  // A missing file gives an empty list, so the comparison fails instead of dereferencing null.
  auto names = [](const char* file) {
    std::vector<std::string> v;
    if (const FileDescriptor* f = File(file)) {
      for (int i = 0; i < f->message_type_count(); ++i) v.push_back(f->message_type(i)->name());
    }
    return v;
  };
  EXPECT_EQ(
      names("api/api.proto"),
      (std::vector<std::string>{"TokenRequest", "TokenResponse", "EmptyRequest", "QueryRequest", "GetOrDeleteRequest",
                                "GetRequestName", "UpdateRequest", "UpdateFilter", "CreateRequest", "Response"}));
  EXPECT_EQ(names("driver/driver.proto"), (std::vector<std::string>{"UpdateRequest",
                                                                    "Response",
                                                                    "HealthCheckRequest",
                                                                    "HealthCheckResponse",
                                                                    "Error",
                                                                    "Request",
                                                                    "TableDataRequest",
                                                                    "UpdateDeviceRequest",
                                                                    "UpdateDeviceResult",
                                                                    "SchemaRequest",
                                                                    "SchemaResult",
                                                                    "StartRequest",
                                                                    "StartResult",
                                                                    "RunRequest",
                                                                    "RunResult",
                                                                    "BatchRunRequest",
                                                                    "BatchRunResult",
                                                                    "Debug",
                                                                    "HttpProxyRequest",
                                                                    "HttpProxyResult",
                                                                    "ClientHttpProxyRequest"}));
  EXPECT_EQ(names("warning/warning.proto"),
            (std::vector<std::string>{"QueryWarningRequest", "GetOrDeleteWarningRequest"}));
}

TEST(Wire, MethodsByFullNameWithTheirStreamingKind) {
  // Names are fully qualified, package first and without a leading dot, as the descriptor pool
  // returns them.
  struct Want {
    const char* service;
    const char* method;
    const char* input;
    const char* output;
    bool client_streams;
    bool server_streams;
  };
  // A selection of methods; the totals per service file are checked through kFiles. In the driver
  // streams the caller sends results and receives requests, so input and output look reversed:
  // SchemaStream takes SchemaResult and returns SchemaRequest.
  const Want wants[] = {
      {"driver.DriverService", "HealthCheck", "driver.HealthCheckRequest", "driver.HealthCheckResponse", false, false},
      {"driver.DriverService", "Event", "driver.Request", "driver.Response", false, false},
      {"driver.DriverService", "FindTableData", "driver.TableDataRequest", "driver.Response", false, false},
      {"driver.DriverService", "SchemaStream", "driver.SchemaResult", "driver.SchemaRequest", true, true},
      {"driver.DriverService", "WriteTagStream", "driver.RunResult", "driver.RunRequest", true, true},
      {"driver.DriverService", "DebugStream", "driver.Debug", "driver.Debug", true, true},
      {"driver.DriverService", "HttpProxyStream", "driver.HttpProxyResult", "driver.HttpProxyRequest", true, true},
      {"driver.DriverService", "ChangeCommand", "api.UpdateRequest", "api.Response", false, false},
      {"driver.DriverService", "HttpProxy", "driver.ClientHttpProxyRequest", "api.Response", false, false},
      {"driver.DriverInstanceService", "Create", "api.CreateRequest", "api.Response", false, false},
      {"spm.UserService", "GetToken", "api.TokenRequest", "api.Response", false, false},
      {"flow.FlowTaskService", "UpdateFilter", "api.UpdateFilter", "api.Response", false, false},
      {"warning.WarnService", "Get", "warning.GetOrDeleteWarningRequest", "api.Response", false, false},
      {"dataService.DataService", "Proxy", "dataService.Request", "dataService.ProxyResponse", false, false},
      {"dataService.DataInterfaceService", "DeleteMany", "api.QueryRequest", "api.Response", false, false},
      {"core.AppService", "GetToken", "api.TokenRequest", "api.Response", false, false},
      {"core.TableDataService", "UpdateManyByDB", "core.MultiUpdateDataRequest", "api.Response", false, false},
      {"core.RoleService", "AdminRoleCheck", "api.EmptyRequest", "api.Response", false, false},
      {"core.BackupService", "Upload", "core.UploadFileRequest", "api.Response", true, false},
      {"core.BackupService", "Download", "api.GetOrDeleteRequest", "core.DownloadFileResponse", false, true},
      {"engine.EngineService", "Run", "engine.RunRequest", "engine.RunResponse", false, false},
      {"engine.EngineService", "Fail", "engine.FailRequest", "google.protobuf.Empty", false, false},
      {"engine.PluginService", "Register", "engine.FlowResponse", "engine.FlowRequest", true, true},
      {"engine.ExtensionService", "RunStream", "engine.ExtensionResult", "engine.ExtensionRunRequest", true, true},
      {"algorithm.AlgorithmService", "Run", "algorithm.ClientRunByIdRequest", "api.Response", false, false},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& w : wants) {
    SCOPED_TRACE(std::string(w.service) + "/" + w.method);
    const auto* s = pool->FindServiceByName(w.service);
    // Fatal, because the lines below dereference the pointer; the first missing service or method
    // therefore ends the test.
    ASSERT_NE(s, nullptr);
    const auto* m = s->FindMethodByName(w.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_type()->full_name(), w.input);
    EXPECT_EQ(m->output_type()->full_name(), w.output);
    // Both flags are compared because together they tell the four call kinds apart: Upload streams
    // only from the client, Download only from the server.
    EXPECT_EQ(m->client_streaming(), w.client_streams);
    EXPECT_EQ(m->server_streaming(), w.server_streams);
  }
  // The stream list of DriverService, in order: the index the stream openers pass.
  const auto* ds = pool->FindServiceByName("driver.DriverService");
  ASSERT_NE(ds, nullptr);
  std::vector<std::string> streams;
  for (int i = 0; i < ds->method_count(); ++i) {
    // Unary methods take no place in this list, so WriteTagStream has index 3 whatever its
    // position among all methods. Moving a stream in the .proto file changes the indexes of those
    // it passes.
    if (ds->method(i)->client_streaming()) streams.push_back(ds->method(i)->name());
  }
  EXPECT_EQ(streams, (std::vector<std::string>{"SchemaStream", "StartStream", "RunStream", "WriteTagStream",
                                               "BatchRunStream", "DebugStream", "HttpProxyStream"}));
}

TEST(Wire, DriverMessagesEncodeToTheirFieldNumbers) {
  driver::Request req;
  req.set_project("p");
  req.set_data("{}");
  // 0x0a, 1 is field 1 with one byte, and 0x22, 2 is field 4 (4 * 8 + 2) with two bytes.
  EXPECT_EQ(req.SerializeAsString(), Bytes({0x0a, 1, 'p', 0x22, 2, '{', '}'}));

  // Fields 2 and 3 are not part of Request: skipped, data comes from 4 only.
  auto r = Decode<driver::Request>(Bytes({0x0a, 1, 'p', 0x12, 1, 'x', 0x18, 5, 0x22, 2, '{', '}'}));
  // The input also carries 0x12 (field 2, a string) and 0x18 (field 3, the varint 5). The parser
  // uses the wire type to step over each of them and still finds field 4.
  EXPECT_EQ(r.project(), "p");
  EXPECT_EQ(r.data(), "{}");
  EXPECT_TRUE(Decode<driver::Request>(Bytes({0x0a, 1, 'p'})).data().empty());

  driver::BatchRunRequest b;
  b.set_request("r");
  // An empty repeated field leaves no trace, not even a tag.
  EXPECT_EQ(b.SerializeAsString(), Bytes({0x0a, 1, 'r'}));
  for (const char* id : {"a", "b", "c"}) b.add_id(id);
  // Each id repeats the tag 0x1a (field 3) with its own length, and the order of insertion is
  // kept.
  EXPECT_EQ(b.SerializeAsString(), Bytes({0x0a, 1, 'r', 0x1a, 1, 'a', 0x1a, 1, 'b', 0x1a, 1, 'c'}));

  driver::RunRequest run;
  run.set_request("q");
  run.set_tableid("t");
  run.set_id("d");
  run.set_serialno("s");
  run.set_command("{}");
  EXPECT_EQ(run.SerializeAsString(),
            Bytes({0x0a, 1, 'q', 0x12, 1, 't', 0x1a, 1, 'd', 0x22, 1, 's', 0x2a, 2, '{', '}'}));

  driver::HttpProxyRequest hp;
  hp.set_request("q");
  hp.set_type("GET");
  hp.set_headers("{}");
  hp.set_data("b");
  EXPECT_EQ(hp.SerializeAsString(), Bytes({0x0a, 1, 'q', 0x12, 3, 'G', 'E', 'T', 0x1a, 2, '{', '}', 0x22, 1, 'b'}));

  driver::TableDataRequest td;
  td.set_projectid("p");
  td.set_tabledataid("d");
  // tabledataid is number 5 (0x2a = 5 * 8 + 2). Nothing stands between the two fields, so a reader
  // must not expect consecutive numbers.
  EXPECT_EQ(td.SerializeAsString(), Bytes({0x0a, 1, 'p', 0x2a, 1, 'd'}));

  driver::HealthCheckResponse h;
  // The zero status is the default and is not written, so such a response is an empty payload.
  EXPECT_EQ(h.SerializeAsString(), "");
  h.set_status(driver::HealthCheckResponse::SERVING);
  auto* e = h.add_errors();
  e->set_code(driver::Error::Run);
  e->set_message("m");
  // The 5 after 0x12 is the length of the nested error: 0x08, 2 for the code and 0x12, 1, 'm' for
  // the message. It also fixes SERVING at 1 and Run at 2.
  EXPECT_EQ(h.SerializeAsString(), Bytes({0x08, 1, 0x12, 5, 0x08, 2, 0x12, 1, 'm'}));

  // An enum number the enum does not list still decodes, as that number.
  EXPECT_EQ(Decode<driver::HealthCheckResponse>(Bytes({0x08, 9})).status(), 9);
  // Fixes Health at number 6; renumbering the enum would make peers read another code.
  EXPECT_EQ(Decode<driver::Error>(Bytes({0x08, 6})).code(), driver::Error::Health);
}

TEST(Wire, StringsMustBeUtf8AndBytesAreOpaque) {
  driver::RunResult r;
  // A proto3 parser checks that string fields hold valid UTF-8, and 0xff cannot occur there, so
  // the whole message is rejected and not just this field.
  EXPECT_FALSE(r.ParseFromString(Bytes({0x0a, 1, 0xff})));  // request is a string
  // The same byte is accepted in field 2, which is of type bytes, and the zero after it is kept as
  // content.
  auto ok = Decode<driver::RunResult>(Bytes({0x12, 2, 0xff, 0x00}));
  EXPECT_EQ(ok.message(), std::string("\xff\x00", 2));
}

TEST(Wire, ApiResponseDecodesAsDriverResponseWithoutCount) {
  api::Response a;
  a.set_status(true);
  a.set_code(200);
  a.set_info("ok");
  a.set_detail("d");
  a.set_result("{}");
  a.set_count(7);
  const std::string wire = a.SerializeAsString();
  // 200 needs two varint bytes: the low seven bits, 0x48, with the continuation bit give 0xc8, and
  // then 0x01 stands for 128. The last pair, 0x30, 7, is count at number 6.
  EXPECT_EQ(wire, Bytes({0x08, 1, 0x10, 0xc8, 0x01, 0x1a, 2, 'o', 'k', 0x22, 1, 'd', 0x2a, 2, '{', '}', 0x30, 7}));

  // count is unknown to driver.Response, yet the parse succeeds and the five shared fields arrive
  // intact.
  auto d = Decode<driver::Response>(wire);
  EXPECT_TRUE(d.status());
  EXPECT_EQ(d.code(), 200);
  EXPECT_EQ(d.info(), "ok");
  EXPECT_EQ(d.detail(), "d");
  EXPECT_EQ(d.result(), "{}");
  // driver.Response written by us carries the same five fields at the same numbers.
  driver::Response mine;
  mine.set_status(true);
  mine.set_code(200);
  mine.set_info("ok");
  mine.set_detail("d");
  mine.set_result("{}");
  // Cuts off 0x30, 7. This works because fields are written in number order, count has the highest
  // number, and 7 fits in one varint byte.
  EXPECT_EQ(mine.SerializeAsString(), wire.substr(0, wire.size() - 2));
  // The way back: a count that was not sent reads as 0, which a receiver cannot tell from a real
  // zero.
  EXPECT_EQ(Decode<api::Response>(mine.SerializeAsString()).count(), 0);
}

TEST(Wire, ApiResponseDecodesAsProxyResponse) {
  api::Response a;
  a.set_code(130010030);
  a.set_info("i");
  a.set_detail("c");
  a.set_count(3);
  auto p = Decode<dataService::ProxyResponse>(a.SerializeAsString());
  // Status was not set above, so it is absent from the wire and reads as false.
  EXPECT_FALSE(p.status());
  EXPECT_EQ(p.code(), 130010030);
  EXPECT_EQ(p.info(), "i");
  EXPECT_EQ(p.detail(), "c");
  EXPECT_EQ(p.count(), 3);
  // These two have numbers 7 and 8, beyond the six that api.Response sends, so they keep their
  // defaults.
  EXPECT_EQ(p.http_code(), 0);
  EXPECT_TRUE(p.headers().empty());

  dataService::ProxyResponse q;
  q.set_http_code(404);
  q.set_headers("h");
  // 0x38 is field 7 as a varint and 0x42 is field 8 as a string. 404 = 3 * 128 + 20, hence 0x94
  // (20 plus the continuation bit) and then 0x03.
  EXPECT_EQ(q.SerializeAsString(), Bytes({0x38, 0x94, 0x03, 0x42, 1, 'h'}));

  dataService::Request dr;  // an empty key still travels
  dr.set_data("{}");
  EXPECT_EQ(dr.SerializeAsString(), Bytes({0x12, 2, '{', '}'}));
}

TEST(Wire, CommonRequestsAndTheirEmptyForms) {
  api::QueryRequest q;
  EXPECT_EQ(q.SerializeAsString(), "");
  // Zero bytes are a valid message, so a request without a query parses and yields an empty
  // string.
  EXPECT_TRUE(Decode<api::QueryRequest>("").query().empty());

  api::TokenRequest t;
  t.set_ak("a");
  t.set_sk("s");
  EXPECT_EQ(t.SerializeAsString(), Bytes({0x0a, 1, 'a', 0x12, 1, 's'}));

  api::TokenResponse tr;
  tr.set_tokentype("t");
  tr.set_expiresat(1);
  tr.set_accesstoken("x");
  // 0x10 is field 2 as a varint, so the expiry travels as an integer between two strings.
  EXPECT_EQ(tr.SerializeAsString(), Bytes({0x0a, 1, 't', 0x10, 1, 0x1a, 1, 'x'}));

  api::UpdateFilter uf;  // an empty query travels as absent
  uf.set_data("{}");
  EXPECT_EQ(uf.SerializeAsString(), Bytes({0x12, 2, '{', '}'}));

  warning::QueryWarningRequest w;
  w.set_query("{}");
  // Without archive the bytes hold the query alone; setting it below only appends field 2 and
  // leaves the earlier bytes unchanged.
  EXPECT_EQ(w.SerializeAsString(), Bytes({0x0a, 2, '{', '}'}));
  w.set_archive("a");
  EXPECT_EQ(w.SerializeAsString(), Bytes({0x0a, 2, '{', '}', 0x12, 1, 'a'}));

  core::MultiUpdateDataRequest mu;
  mu.set_table("t");
  mu.set_data("[]");
  // data is number 3 (0x1a), not 2, so the bytes jump over a number.
  EXPECT_EQ(mu.SerializeAsString(), Bytes({0x0a, 1, 't', 0x1a, 2, '[', ']'}));

  algorithm::ClientRunByIdRequest ar;
  ar.set_id("i");
  ar.set_data("{}");
  EXPECT_EQ(ar.SerializeAsString(), Bytes({0x0a, 1, 'i', 0x12, 2, '{', '}'}));
}

TEST(Wire, EngineDebugRequestSkipsNumberFour) {
  engine::DebugRequest d;
  d.set_projectid("a");
  d.set_flowid("b");
  d.set_elementid("c");
  d.set_elementjob("d");
  d.set_config("e");
  // The tags go from 0x1a (field 3) to 0x2a (field 5). Closing the gap would renumber elementjob
  // and config and break peers that use the present numbers.
  EXPECT_EQ(d.SerializeAsString(), Bytes({0x0a, 1, 'a', 0x12, 1, 'b', 0x1a, 1, 'c', 0x2a, 1, 'd', 0x32, 1, 'e'}));

  engine::FlowRequest f;
  f.set_projectid("a");
  f.set_flowid("b");
  f.set_job("j");
  f.set_elementid("c");
  f.set_elementjob("d");
  f.set_config("e");
  // Here job takes number 3 and elementid moves to 4, so the two requests are not interchangeable:
  // a DebugRequest read as a FlowRequest would put its element id into job.
  EXPECT_EQ(f.SerializeAsString(),
            Bytes({0x0a, 1, 'a', 0x12, 1, 'b', 0x1a, 1, 'j', 0x22, 1, 'c', 0x2a, 1, 'd', 0x32, 1, 'e'}));

  engine::RunRequest r;
  r.set_projectid("p");
  r.set_config("{}");
  r.set_element("e");
  r.set_variables("v");
  // config comes before element here, at 2 and 3, although both are plain text and a swap would
  // still parse.
  EXPECT_EQ(r.SerializeAsString(), Bytes({0x0a, 1, 'p', 0x12, 2, '{', '}', 0x1a, 1, 'e', 0x22, 1, 'v'}));
}

}  // namespace
