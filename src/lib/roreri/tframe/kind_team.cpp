/*
 * Hands each posted block to a fixed set of threads, one per kind, through a ring of rounds that
 * they all share. The caller writes a round and raises the posted count; each worker runs the
 * callback on the rounds in order and raises its own done count. A ring entry is free once the
 * slowest worker is past it, so posting waits on that worker. One thread has to do all the
 * posting, since the posted count is raised without an atomic add.
 */
#include "roreri/tframe/kind_team.h"

#include <atomic>
#include <new>

#include "roreri/env/cond.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_thread.h"

namespace {

constexpr int kMaxKinds = 8;

struct kind_worker {
    kind_team *team;
    int kind;
    pcond *go;                   // a round is waiting (or the end)
    // Written by its own worker alone; the caller compares it with posted to learn which blocks
    // are free again.
    std::atomic<uint64_t> done;  // rounds this worker ended
    os_thread *thread;
};

struct kind_round {
    const void *data;
    size_t len;
};

}  // namespace

struct kind_team {
    kind_team_fn fn;
    void *user;
    int count;
    kind_worker workers[kMaxKinds];
    kind_round rounds[KIND_TEAM_ROUNDS];  // round r in rounds[r % KIND_TEAM_ROUNDS]
    std::atomic<uint64_t> posted;         // rounds handed out
    std::atomic<unsigned char> quit;
    pcond *done;  // set by a worker at the end of each round
};

namespace {

// The quit flag is tested before each round, so rounds still queued when it is set are not run. A
// caller that needs their results waits for them before freeing the team.
int worker_main(void *arg) {
    auto *w = static_cast<kind_worker *>(arg);
    kind_team *t = w->team;
    for (;;) {
        uint64_t r = w->done.load(std::memory_order_relaxed);
        // every round posted before the wake-up is taken in order
        while (t->quit.load() == 0 && r < t->posted.load(std::memory_order_acquire)) {
            const kind_round &k = t->rounds[r % KIND_TEAM_ROUNDS];
            t->fn(t->user, w->kind, k.data, k.len);
            // The release store comes after the callback, so a caller that reads this count with
            // acquire also sees what the callback wrote.
            w->done.store(++r, std::memory_order_release);
            pcond_signal(t->done);
        }
        if (t->quit.load() != 0) break;
        pcond_wait(w->go, -1);
    }
    return 0;
}

// The rounds that the slowest worker has not ended.
uint32_t running(kind_team *t) {
    // Relaxed is enough here because the posting thread is the one that asks. With 5 rounds posted
    // and workers at 5 and 3, the result is 2.
    const uint64_t posted = t->posted.load(std::memory_order_relaxed);
    uint64_t least = posted;
    for (int i = 0; i < t->count; i++) {
        const uint64_t d = t->workers[i].done.load(std::memory_order_acquire);
        if (d < least) least = d;
    }
    return uint32_t(posted - least);
}

}  // namespace

kind_team *kind_team_new(const char *name, const int *kinds, int n, kind_team_fn fn, void *user,
                         const void *thread_opt) {
    if (n < 1 || n > kMaxKinds) return nullptr;
    auto *t = static_cast<kind_team *>(os_malloc0(sizeof(kind_team)));
    if (t == nullptr) return nullptr;
    new (&t->posted) std::atomic<uint64_t>(0);
    new (&t->quit) std::atomic<unsigned char>(0);
    for (kind_worker &w : t->workers) new (&w.done) std::atomic<uint64_t>(0);
    t->fn = fn;
    t->user = user;
    t->done = pcond_init();
    bool ok = t->done != nullptr;
    for (int i = 0; i < n && ok; i++) {
        // The count goes up before the worker is complete, so that kind_team_free also releases
        // one whose event or thread could not be made.
        kind_worker &w = t->workers[t->count++];
        w.team = t;
        w.kind = kinds[i];
        w.go = pcond_init();
        ok = w.go != nullptr && (w.thread = os_thread_init2(name, worker_main, &w, 0, thread_opt)) != nullptr;
    }
    if (!ok) {
        kind_team_free(t);
        return nullptr;
    }
    return t;
}

void kind_team_start(kind_team *t, const void *data, size_t len) {
    // a full set of rounds: the oldest one must end first
    kind_team_wait_running(t, KIND_TEAM_ROUNDS - 1);
    // Round 16 reuses entry 0, which is why the wait above lets at most 15 rounds run: round 0 has
    // then ended on every worker.
    const uint64_t r = t->posted.load(std::memory_order_relaxed);
    t->rounds[r % KIND_TEAM_ROUNDS] = kind_round{data, len};
    // The release store publishes the entry filled above; raising the count first would let a
    // worker read the old block.
    t->posted.store(r + 1, std::memory_order_release);
    for (int i = 0; i < t->count; i++) pcond_signal(t->workers[i].go);
}

uint32_t kind_team_running(kind_team *t) { return running(t); }

void kind_team_wait_running(kind_team *t, uint32_t n) {
    while (running(t) > n) pcond_wait(t->done, -1);
}

void kind_team_wait(kind_team *t) { kind_team_wait_running(t, 0); }

void kind_team_free(kind_team *t) {
    if (t == nullptr) return;
    t->quit = 1;
    for (int i = 0; i < t->count; i++) {
        kind_worker &w = t->workers[i];
        if (w.thread != nullptr) {
            pcond_signal(w.go);
            int out = 0;
            os_thread_wait_kill_exit(w.thread, 5000, &out);
        }
        if (w.go != nullptr) pcond_exit(w.go);
    }
    if (t->done != nullptr) pcond_exit(t->done);
    os_free(t);
}
