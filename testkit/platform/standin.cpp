// driver-platform-standin: answers in the platform's place on a machine without it, so that a local
// run of the driver service starts (its plans are restored from the project list) and can be called.
// Registers one instance as spm, core, algorithm, flow and flow-engine in etcd, so that calls to them
// answer at once instead of waiting for an instance to appear; removes them on SIGINT or SIGTERM.
//   driver-platform-standin [--etcd HOST:PORT] [--projects JSON]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "service/etcd/etcd.h"
#include "testkit/platform/platform.h"

int main(int argc, char** argv) {
  std::string endpoint = "127.0.0.1:2379";
  std::string projects = R"([{"id":"default","name":"default"}])";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--etcd") == 0) {
      endpoint = argv[i + 1];
    } else if (std::strcmp(argv[i], "--projects") == 0) {
      projects = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--etcd HOST:PORT] [--projects JSON]\n", argv[0]);
      return 2;
    }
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
  try {
    constexpr const char* kNames[] = {"spm", "core", "algorithm", "flow", "flow-engine"};
    // a stand-in that was killed left its instances behind: the service must not pick those
    for (const char* name : kNames) {
      (void)(*etcd)->DeletePrefix(ctx::Context::Background(), std::string("/microservices/") + name + "/standin-");
    }
    const std::string id = "standin-" + std::to_string(getpid());
    std::vector<std::unique_ptr<testkit::platform::FakeService>> services;
    for (const char* name : kNames)
      services.push_back(std::make_unique<testkit::platform::FakeService>(id + "-" + name));
    services[0]->SetProjects(projects);  // spm answers the project list
    std::string ports;
    for (size_t i = 0; i < services.size(); ++i) {
      services[i]->Register(**etcd, "/microservices", kNames[i]);
      ports += fmt::format("{}{} {}", i ? ", " : "", kNames[i], services[i]->GrpcPort());
    }
    std::printf("platform stand-in: %s registered in etcd %s\n", ports.c_str(), endpoint.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    for (auto& s : services) s->Deregister(**etcd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform stand-in: %s\n", e.what());
    return 1;
  }
  (void)(*etcd)->Close();
  return 0;
}
