// Load driver for bench_link: simulated driver processes' worth of services in one process, each service
// on a TCP connection of its own with its seven streams open, answering every request at once.
//
//   bench_link_drivers <host:port> <service-id prefix> [health-check interval in seconds]
//
// Reads totals from standard input, one a line, and connects services until it holds that many; ends at
// the end of its input without closing anything, so the service sees the connections drop. With an
// interval, every connected service sends a health check that often (with its project), as drivers do.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/driversim/driversim.h"

namespace sim = testkit::driversim;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <host:port> <service-id prefix>\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1], prefix = argv[2];
  const int interval = argc > 3 ? std::stoi(argv[3]) : 0;
  const std::string ok = R"({"code":200,"result":"ok"})";
  std::mutex mu;
  std::vector<std::unique_ptr<sim::Driver>> drivers;
  if (interval > 0) {
    std::thread([&] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        std::lock_guard lk(mu);
        for (auto& d : drivers) {
          driver::HealthCheckRequest req;
          req.set_service(d->Id().serviceId);
          req.set_projectid(d->Id().projectId);
          driver::HealthCheckResponse rep;
          (void)d->HealthCheck(req, &rep);
        }
      }
    }).detach();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t total = std::stoul(line);
    std::lock_guard lk(mu);
    while (drivers.size() < total) {
      std::string id = prefix + std::to_string(drivers.size());
      auto d = std::make_unique<sim::Driver>(target, sim::Identity{"bench", "load", "bench", id}, sim::Links::Own);
      for (sim::StreamKind k : sim::kAllStreams) {
        d->Open(k, [k, &ok](sim::ClientStream& s) {
          s.OnRecv([k, &s, &ok](google::protobuf::Message& req) { (void)s.Send(*sim::Answer(k, req, ok)); });
        });
      }
      drivers.push_back(std::move(d));
    }
    std::printf("%zu\n", drivers.size());
    std::fflush(stdout);
  }
  _exit(0);
}
