// The service's log sent to /dev/null for a fuzz run: readers that log what they refuse would slow a
// run down to the terminal's pace. The records are still made, so their code is fuzzed too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "logger/logger.h"

namespace testkit::fuzz {

inline void QuietLog() {
  logger::Config c;
  c.Output = "stdout";
  logger::InitLogger(c);
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::close(fd);
  }
}

}  // namespace testkit::fuzz
