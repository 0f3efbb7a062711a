// Thread ids and the mutex wrapper.
#include "roreri/env/pl_proc.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "roreri/env/os_malloc.h"

uint32_t pl_gettid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

pl_mutex mutex_malloc() {
    auto m = static_cast<pl_mutex>(os_malloc_align(sizeof(pthread_mutex_t), alignof(pthread_mutex_t)));
    if (m == nullptr) return nullptr;
    // The handle goes out only once initialised; on failure the block returns through
    // os_free_align, the partner of os_malloc_align.
    if (pthread_mutex_init(m, nullptr) != 0) {
        os_free_align(m);
        return nullptr;
    }
    return m;
}

void mutex_free(pl_mutex m) {
    if (m == nullptr) return;
    // Destroyed before its memory goes; no thread may hold or still use the mutex.
    pthread_mutex_destroy(m);
    os_free_align(m);
}

// pthread calls give 0 on success, so the result is turned round to 1; mutex_init passes the code
// through unchanged.
int mutex_lock(pl_mutex m) { return m != nullptr && pthread_mutex_lock(m) == 0 ? 1 : 0; }

int mutex_trylock(pl_mutex m) { return m != nullptr && pthread_mutex_trylock(m) == 0 ? 1 : 0; }

int mutex_unlock(pl_mutex m) { return m != nullptr && pthread_mutex_unlock(m) == 0 ? 1 : 0; }

int mutex_init(pl_mutex m) { return m != nullptr ? pthread_mutex_init(m, nullptr) : 0; }

int mutex_destroy(pl_mutex m) { return m != nullptr ? pthread_mutex_destroy(m) : 0; }
