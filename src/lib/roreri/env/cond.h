// Auto-reset event: a flag with a condition variable and a mutex.  A signal
// that comes before the wait is kept; two signals leave one set flag; one
// signal wakes at most one waiter.  Waits are cancellation points.
#pragma once
#include <pthread.h>

#include <cstdint>

struct pcond {
  pthread_cond_t cond;   // on the monotonic clock
  pthread_mutex_t lock;
  uint32_t flag;         // 1 when set; accessed atomically
};

// A new event, not set; null when it cannot be made.
pcond* pcond_init();
void pcond_exit(pcond* ev);
// Sets the event and wakes one waiter; the result of the wake-up (0).
int pcond_signal(pcond* ev);
// Clears the event; 0.
int pcond_reset(pcond* ev);
// Waits until the event is set (and clears it): 0; -2 when ms milliseconds
// passed first; -1 on another error.  ms -1 waits for ever, 0 only tests.
int pcond_wait(pcond* ev, int ms);
