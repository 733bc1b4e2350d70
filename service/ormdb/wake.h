// Tells a connection's thread, blocked in poll on its socket, that the context it waits under ended.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace service::ormdb {

// One per wait, held by a shared pointer, since the context's callback may still run after the wait
// returned.
struct Wake {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
};

}  // namespace service::ormdb
