// driver-platform-standin: answers in the platform's place on a machine without it, so that a local
// run of the driver service starts (its plans are restored from the project list) and can run a
// command: it serves the sample of demo.json (one driver group's table, its device and the device's
// command definitions) and answers the token, user, log and flow calls of the command road. Registers
// as spm, core, algorithm, flow and flow-engine in etcd, so that calls to them answer at once instead of
// waiting for an instance to appear; removes them on SIGINT or SIGTERM.
//   driver-platform-standin [--etcd HOST:PORT] [--projects JSON] [--fixture FILE] [--metadata KEY=VALUE]
//                           [--id ID]
// The registrations carry the metadata (by default standin=local, which configs/local.yaml selects) and
// the id (by default "standin-<process id>"). Stand-ins run beside each other on one etcd: each touches
// only its own keys, which live on a lease, so that those of a stand-in that was killed go by themselves.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "service/etcd/etcd.h"
#include "testkit/core/platform.h"
#include "testkit/platform/demo.h"

namespace {

// The demo's tables, devices, command definitions, schemas and records as the platform answers them.
void Serve(const testkit::platform::Demo& d, testkit::core::Platform& p) {
  json::Value tables = json::Value::array();
  for (const auto& t : d.tables) {
    const std::string id = t.value("id", "");
    json::Value devices = json::Value::array(), records = json::Value::array();
    for (const auto& dev : t.value("devices", json::Value::array())) {
      json::Value plain = dev;
      plain.erase("commands");
      devices.push_back(plain);
      records.push_back({{"id", dev.value("id", "")}, {"name", dev.value("name", "")}});
      p.commands.SetCommands(id, dev.value("id", ""), dev.value("commands", json::Value::array()));
    }
    json::Value schema = t.value("schema", json::Value::object());
    schema["id"] = id;
    p.commands.SetSchema(id, schema);
    p.commands.SetRecords(id, records);
    tables.push_back({{"id", id}, {"devices", devices}});
  }
  p.tables.Set(d.driverType, d.group, tables);
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint = "127.0.0.1:2379";
  std::string projects = R"([{"id":"default","name":"default"}])";
  std::string fixture = DRIVER_DEMO_FIXTURE;
  std::map<std::string, std::string> metadata = {{"standin", "local"}};
  std::string id;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--etcd") {
      endpoint = value;
    } else if (flag == "--projects") {
      projects = value;
    } else if (flag == "--fixture") {
      fixture = value;
    } else if (flag == "--metadata" && value.find('=') != std::string::npos) {
      metadata = {{value.substr(0, value.find('=')), value.substr(value.find('=') + 1)}};
    } else if (flag == "--id") {
      id = value;
    } else {
      argc = -1;
      break;
    }
  }
  if (argc < 0 || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: %s [--etcd HOST:PORT] [--projects JSON] [--fixture FILE] [--metadata KEY=VALUE] [--id ID]\n",
                 argv[0]);
    return 2;
  }
  auto demo = testkit::platform::LoadDemo(fixture);
  if (!demo) {
    std::fprintf(stderr, "platform stand-in: %s\n", errors::Text(demo.error()).c_str());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all of them inherit it

  service::etcd::Config ec;
  ec.Endpoints = {endpoint};
  ec.DialTimeout = 5;
  auto etcd = service::etcd::NewConn(ec);
  if (!etcd) {
    std::fprintf(stderr, "platform stand-in: etcd %s: %s\n", endpoint.c_str(), errors::Text(etcd.error()).c_str());
    return 1;
  }
  int status = 0;
  {
    testkit::core::Platform platform(projects);
    Serve(*demo, platform);
    if (id.empty()) id = "standin-" + std::to_string(getpid());
    if (platform.Register(*etcd, id, metadata)) {
      std::printf(
          "platform stand-in: spm, core, algorithm, flow and flow-engine at 127.0.0.1:%d registered in etcd %s"
          " (%s=%s); serving %s\n",
          platform.grpc.Port(), endpoint.c_str(), metadata.begin()->first.c_str(), metadata.begin()->second.c_str(),
          fixture.c_str());
      std::fflush(stdout);
      int sig = 0;
      sigwait(&stop, &sig);
    } else {
      std::fprintf(stderr, "platform stand-in: registering in etcd %s failed\n", endpoint.c_str());
      status = 1;
    }
  }
  (void)(*etcd)->Close();
  return status;
}
