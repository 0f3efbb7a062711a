/*
 * Implements an event whose flag, not the condition variable, holds the state: a signal sets it
 * under the lock, and a waiter loops until it is set and clears it before unlocking. Timed waits
 * turn the timeout into one absolute deadline, so spurious wake-ups do not extend them.
 */
#include "roreri/env/cond.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"

namespace {

std::atomic_ref<uint32_t> flag_of(pcond* ev) { return std::atomic_ref<uint32_t>(ev->flag); }

// Unlocks on every way out, the unwinding of a cancelled wait included.
struct unlock_guard {
  pthread_mutex_t* m;
  ~unlock_guard() { pthread_mutex_unlock(m); }
};

}  // namespace

pcond* pcond_init() {
  auto* ev = static_cast<pcond*>(os_malloc_align0(sizeof(pcond), alignof(pcond)));
  if (!ev) return nullptr;
  if (pthread_mutex_init(&ev->lock, nullptr) != 0) {
    os_free_align(ev);
    return nullptr;
  }
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    // Timed waits measure their deadline on this clock, so setting the wall clock does not stretch
    // or cut them.
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&ev->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    pthread_mutex_destroy(&ev->lock);
    os_free_align(ev);
    return nullptr;
  }
  return ev;
}

void pcond_exit(pcond* ev) {
  if (!ev) return;
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->lock);
  os_free_align(ev);
}

int pcond_signal(pcond* ev) {
  pthread_mutex_lock(&ev->lock);
  unlock_guard g{&ev->lock};
  flag_of(ev).store(1);
  return pthread_cond_signal(&ev->cond);
}

int pcond_reset(pcond* ev) {
  pthread_mutex_lock(&ev->lock);
  unlock_guard g{&ev->lock};
  flag_of(ev).store(0);
  return 0;
}

int pcond_wait(pcond* ev, int ms) {
  timespec deadline{};
  const bool timed = ms >= 0;
  if (timed) os_get_abstime(&deadline, ms);
  pthread_mutex_lock(&ev->lock);
  unlock_guard g{&ev->lock};
  while (flag_of(ev).load() == 0) {
    int r = timed ? pthread_cond_timedwait(&ev->cond, &ev->lock, &deadline) : pthread_cond_wait(&ev->cond, &ev->lock);
    if (r == ETIMEDOUT) {
      // A signal may slip in between the timeout and retaking the lock, so the flag decides.
      if (flag_of(ev).load() != 0) break;
      return -2;
    }
    if (r != 0) {
      PAL_ERR("pthread_cond_timedwait error ret=%d", r);
      return -1;
    }
  }
  // Cleared while still locked, so exactly one waiter consumes a signal.
  flag_of(ev).store(0);
  return 0;
}
