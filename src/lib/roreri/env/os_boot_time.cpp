/*
 * Nothing is cached, so setting the real-time clock changes what later calls return.
 */
#include "roreri/env/os_boot_time.h"

#include <sys/sysinfo.h>

#include <ctime>

int64_t os_boot_time() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(si.uptime);
}
