#pragma once
// The poller: watches many sockets at once and calls a function for every socket that became readable or
// writable (level-triggered).  One backend on this platform (type 5).
//
// Interest changes (insert, remove, modify) may come from any thread, also from a callback; the poller serialises
// them against a running wait itself.  Call os_poller_spak after a change so that a running wait starts a new pass
// with the new interest.  Callbacks run in the thread that called os_poller_wait, never with a lock held.

#include <cstdint>

#include "roreri/os/os_socket.h"

#define OS_POLLER_OBJECT_SOCKET 1
#define OS_POLLER_OBJECT_PROC 3 // a process: refused by every operation

// Event bits: interest of insert/modify and events passed to the callback.
#define OS_POLLER_READ 0x001
#define OS_POLLER_WRITE 0x002
#define OS_POLLER_ONESHOT 0x020 // interest only: removed just before its first event is delivered
#define OS_POLLER_ERROR 0x200   // events only: the socket had a pending error (read and cleared)

// At most this many objects (the wake-up end counts as one).
#define OS_POLLER_MAX_OBJECTS 1024

struct os_poller_object {
    uint8_t type;     // OS_POLLER_OBJECT_SOCKET
    os_socket handle; // descriptor + 1
};

struct os_poller;

// callback(poller, object, events, argument): object is a temporary record valid only during the call; argument
// is what was given at insert or modify.  The result is not used.
typedef int (*os_poller_proc)(os_poller *poller, os_poller_object *object, int events, void *arg);

struct os_poller {
    void *priv;
    uint16_t type;    // 5
    uint16_t support; // 0x23
    void (*exit)(os_poller *poller);
    void (*kill)(os_poller *poller);
    void (*spak)(os_poller *poller);
    int (*wait)(os_poller *poller, os_poller_proc func, int timeout_ms, int flags);
    int (*insert)(os_poller *poller, const os_poller_object *object, int events, void *arg);
    int (*remove)(os_poller *poller, const os_poller_object *object);
    int (*modify)(os_poller *poller, const os_poller_object *object, int events, void *arg);
    int (*attach)(os_poller *poller);
    os_socket pair[2]; // wake-up pair: [0] written by kill and spak, [1] watched for reading
    int max_fd;        // the highest descriptor ever inserted
    int objn;          // inserted objects (at most OS_POLLER_MAX_OBJECTS)
    int listn;         // entries in the backend's sorted list
};

os_poller *os_poller_init(void *priv);
void *os_poller_priv(os_poller *poller);
int os_poller_type(os_poller *poller);
int os_poller_support(os_poller *poller, int bits);
// 1 added, 0 refused (the 1025th object).  The same descriptor inserted twice counts two objects in one entry.
int os_poller_insert(os_poller *poller, const os_poller_object *object, int events, void *arg);
int os_poller_remove(os_poller *poller, const os_poller_object *object);
int os_poller_modify(os_poller *poller, const os_poller_object *object, int events, void *arg);
// Delivers ready objects to func; the number delivered, 0 (time-out, or woken by os_poller_spak) or -1 (killed,
// failure).  A time-out of 0 returns 0 at once; a negative one waits without limit.  flags is passed to the
// backend (unused by this one).
int os_poller_wait(os_poller *poller, os_poller_proc func, int timeout_ms, int flags);
// Ends a running wait after its pass (or the next wait, when none runs); one wait per call.
void os_poller_spak(os_poller *poller);
// Makes a running (or the next) wait return -1.
void os_poller_kill(os_poller *poller);
// os_poller_kill, then frees the poller.  No wait may run on it any more.
void os_poller_exit(os_poller *poller);
int os_poller_attach(os_poller *poller);
