// driver-platform-standin: answers in the platform's place on a machine without it, so that a local
// run of the driver service starts (its plans are restored from the project list) and can be called.
// Registers one instance as spm, core, algorithm, flow and flow-engine in etcd, so that calls to them
// answer at once instead of waiting for an instance to appear; removes them on SIGINT or SIGTERM.
//   driver-platform-standin [--etcd HOST:PORT] [--projects JSON]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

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
    // a stand-in that was killed left its instances behind: the service must not pick those
    for (const char* name : {"spm", "core", "algorithm", "flow", "flow-engine"}) {
      (void)(*etcd)->DeletePrefix(ctx::Context::Background(), std::string("/microservices/") + name + "/standin-");
    }
    std::string id = "standin-" + std::to_string(getpid());
    testkit::platform::FakeService spm(id + "-spm"), core(id + "-core"), algorithm(id + "-algorithm"),
        flow(id + "-flow"), engine(id + "-flow-engine");
    spm.SetProjects(projects);
    spm.Register(**etcd, "/microservices", "spm");
    core.Register(**etcd, "/microservices", "core");
    algorithm.Register(**etcd, "/microservices", "algorithm");
    flow.Register(**etcd, "/microservices", "flow");
    engine.Register(**etcd, "/microservices", "flow-engine");
    std::printf("platform stand-in: spm %d, core %d, algorithm %d registered in etcd %s\n", spm.GrpcPort(),
                core.GrpcPort(), algorithm.GrpcPort(), endpoint.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    spm.Deregister(**etcd);
    core.Deregister(**etcd);
    algorithm.Deregister(**etcd);
    flow.Deregister(**etcd);
    engine.Deregister(**etcd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform stand-in: %s\n", e.what());
    return 1;
  }
  (void)(*etcd)->Close();
  return 0;
}
