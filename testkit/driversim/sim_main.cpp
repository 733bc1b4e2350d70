// driver-sim: a simulated driver process for a local run. It finds (or creates, over the service's HTTP
// API) the driver instance NAME of the sample's group (testkit/platform/demo.json), connects to the
// service's gRPC port as that instance with its seven streams, prints the start configuration it is
// sent, and answers every command with what it received: {"device", "command", "params"}. Like a
// driver it sends a health check once it has its start configuration and then every 10 seconds, and
// prints what the service answers when that is not a plain SERVING (queued errors among it).
//   DRIVER_TOKEN=TOKEN driver-sim [--http HOST:PORT] [--grpc HOST:PORT] [--name NAME] [--fixture FILE]
//              [--detach]
// The token is one of the service's, as scripts/run-local.sh prints it; --token TOKEN gives it too, but
// a command line is shown by ps to every user of the machine (the value is masked once read, but it
// shows until then). Ends on
// SIGINT or SIGTERM, or when the service closes the streams. With --detach the command returns once the
// start configuration has arrived (status 0, or 1 when the driver could not connect) and the driver goes
// on in the background, printing its process id; its output still goes where the command's went.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "driver/driver.pb.h"
#include "json/json.h"
#include "testkit/driversim/driversim.h"
#include "testkit/http/http.h"
#include "testkit/platform/demo.h"

namespace sim = testkit::driversim;

namespace {

std::string Percent(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The id of the group's instance named `name`, created when there is none.
std::string InstanceId(const std::string& http, const std::vector<std::string>& headers,
                       const testkit::platform::Demo& d, const std::string& name, std::string& error) {
  json::Value query = {{"filter", {{"name", name}, {"groupId", d.group}}}};
  auto found = testkit::http::Call(
      "GET", fmt::format("http://{}/driver/driverInstance?query={}", http, Percent(query.dump())), headers);
  if (found.status != 200) {
    error = fmt::format("listing the instances: {} {}{}", found.status, found.body, found.error);
    return {};
  }
  json::Value list = json::Value::parse(found.body, nullptr, false);
  if (list.is_array() && !list.empty() && list[0].value("id", "") != "") return list[0]["id"];
  json::Value body = {{"name", name},     {"groupId", d.group},       {"driverType", d.driverType},
                      {"runMode", "one"}, {"distributed", "average"}, {"device", json::Value::object()}};
  auto made = testkit::http::Call("POST", fmt::format("http://{}/driver/driverInstance", http), headers, body.dump());
  json::Value answer = json::Value::parse(made.body, nullptr, false);
  if (made.status != 200 || !answer.is_object() || answer.value("InsertedID", "").empty()) {
    error = fmt::format("creating the instance: {} {}{}", made.status, made.body, made.error);
    return {};
  }
  return answer["InsertedID"];
}

constexpr std::chrono::seconds kHealthInterval{10};

// One health check as a driver sends it, naming its instance, project and driver type.
void HealthCheck(sim::Driver& driver) {
  const sim::Identity& id = driver.Id();
  driver::HealthCheckRequest rq;
  rq.set_service(id.serviceId);
  rq.set_projectid(id.projectId);
  rq.set_driverid(id.driverId);
  driver::HealthCheckResponse rp;
  grpc::Status s = driver.HealthCheck(rq, &rp);
  if (!s.ok()) {
    std::printf("driver-sim: health check failed: %s\n", s.error_message().c_str());
  } else if (rp.status() != driver::HealthCheckResponse::SERVING || rp.errors_size() > 0) {
    std::string errors;
    for (const auto& e : rp.errors()) {
      errors += fmt::format(" [{} {}]", driver::Error::ErrorCode_Name(e.code()), e.message());
    }
    std::printf("driver-sim: health check: %s%s\n",
                driver::HealthCheckResponse::ServingStatus_Name(rp.status()).c_str(), errors.c_str());
  }
  std::fflush(stdout);
}

// With --detach: the parent waits until the child says it is ready (one byte on `ready`) or ends, a
// minute at most.
int WaitReady(pid_t child, int ready) {
  char b = 0;
  pollfd p{ready, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) {
    std::fprintf(stderr, "driver-sim: no start configuration within a minute\n");
    kill(child, SIGTERM);
    return 1;
  }
  if (read(ready, &b, 1) == 1) {
    std::printf("driver-sim: running in the background as process %d (kill %d stops it)\n", child, child);
    std::fflush(stdout);
    return 0;
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) != 0 ? WEXITSTATUS(st) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string http = "127.0.0.1:18080", grpc = "127.0.0.1:19090", name = "demo-sim";
  std::string fixture = DRIVER_DEMO_FIXTURE;
  std::string token = std::getenv("DRIVER_TOKEN") ? std::getenv("DRIVER_TOKEN") : "";
  bool usage = false, detach = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--detach") {
      detach = true;
      continue;
    }
    if (i + 1 == argc) {
      usage = true;
      break;
    }
    std::string value = argv[++i];
    if (flag == "--http") {
      http = value;
    } else if (flag == "--grpc") {
      grpc = value;
    } else if (flag == "--name") {
      name = value;
    } else if (flag == "--fixture") {
      fixture = value;
    } else if (flag == "--token") {
      token = value;
      // masked where ps reads it; it was visible until now all the same
      std::fill(argv[i], argv[i] + std::strlen(argv[i]), 'x');
    } else {
      usage = true;
    }
  }
  if (usage || token.empty()) {
    std::fprintf(stderr,
                 "usage: DRIVER_TOKEN=TOKEN %s [--http HOST:PORT] [--grpc HOST:PORT] [--name NAME] [--fixture FILE] "
                 "[--detach]\n(or --token TOKEN, which ps shows to every user of the machine)\n",
                 argv[0]);
    return 2;
  }
  auto demo = testkit::platform::LoadDemo(fixture);
  if (!demo) {
    std::fprintf(stderr, "driver-sim: %s\n", errors::Text(demo.error()).c_str());
    return 1;
  }
  // before any thread starts: a forked process keeps only the thread that forked
  int ready = -1;
  if (detach) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      close(fds[1]);
      return WaitReady(child, fds[0]);
    }
    close(fds[0]);
    ready = fds[1];
    setsid();  // not stopped with the shell's job
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all of them inherit it

  const std::vector<std::string> headers = {"Authorization: Bearer " + token, "x-request-project: " + demo->project,
                                            "Content-Type: application/json"};
  std::string error;
  std::string id = InstanceId(http, headers, *demo, name, error);
  if (id.empty()) {
    std::fprintf(stderr, "driver-sim: %s\n", error.c_str());
    return 1;
  }

  sim::Driver driver(grpc, sim::Identity{demo->project, demo->driverType, name, id}, sim::Links::Own);
  std::atomic<bool> configured{false};
  driver.SetScript(sim::StreamKind::Start, [&configured](const google::protobuf::Message& m) {
    json::Value config = json::Value::parse(static_cast<const driver::StartRequest&>(m).config(), nullptr, false);
    std::string tables;
    if (config.is_object() && config.value("tables", json::Value()).is_array()) {
      for (const auto& t : config["tables"]) tables += (tables.empty() ? "" : ", ") + t.value("id", "");
    }
    std::printf("driver-sim: start configuration received, tables [%s]\n", tables.c_str());
    std::fflush(stdout);
    configured = true;
    return sim::Reply::Result("null");
  });
  driver.SetScript(sim::StreamKind::Run, [](const google::protobuf::Message& m) {
    const auto& run = static_cast<const driver::RunRequest&>(m);
    json::Value command = json::Value::parse(run.command(), nullptr, false);
    json::Value got = {{"device", run.id()},
                       {"command", command.is_object() ? command.value("name", json::Value()) : json::Value()},
                       {"params", command.is_object() ? command.value("params", json::Value()) : json::Value()}};
    std::printf("driver-sim: command %s\n", got.dump().c_str());
    std::fflush(stdout);
    return sim::Reply::Result(got.dump());
  });
  for (auto k : sim::kAllStreams) {
    if (k != sim::StreamKind::Start) driver.OpenScripted(k);
  }
  // its connect makes the service send the group's start configurations
  sim::ClientStream& start = driver.OpenScripted(sim::StreamKind::Start);
  std::printf("driver-sim: connected to %s as instance %s (%s) of group %s, driver type %s, project %s\n", grpc.c_str(),
              id.c_str(), name.c_str(), demo->group.c_str(), demo->driverType.c_str(), demo->project.c_str());
  std::fflush(stdout);

  // ready (for --detach) once configured and the first health check is answered, so that the service
  // lists the driver with its health time from then on
  const timespec tick{0, 100'000'000};
  auto next_health = std::chrono::steady_clock::time_point::min();
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    if (auto ended = start.Wait(std::chrono::milliseconds(0))) {
      std::printf("driver-sim: the service closed the streams (%s)\n", ended->error_message().c_str());
      return 1;
    }
    if (!configured || std::chrono::steady_clock::now() < next_health) continue;
    HealthCheck(driver);
    next_health = std::chrono::steady_clock::now() + kHealthInterval;
    if (ready >= 0) {
      (void)!write(ready, "r", 1);
      close(ready);
      ready = -1;
    }
  }
  return 0;
}
