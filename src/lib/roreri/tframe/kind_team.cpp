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
    pcond *go;  // a block is waiting (or the end)
    os_thread *thread;
};

}  // namespace

struct kind_team {
    kind_team_fn fn;
    void *user;
    int count;
    kind_worker workers[kMaxKinds];
    const void *data;  // the block of the current round
    size_t len;
    std::atomic<int> pending;  // workers not yet done with the round
    std::atomic<unsigned char> quit;
    pcond *done;  // set by the worker that ends a round
};

namespace {

int worker_main(void *arg) {
    auto *w = static_cast<kind_worker *>(arg);
    kind_team *t = w->team;
    for (;;) {
        pcond_wait(w->go, -1);
        if (t->quit.load() != 0) break;
        t->fn(t->user, w->kind, t->data, t->len);
        if (t->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pcond_signal(t->done);
    }
    return 0;
}

}  // namespace

kind_team *kind_team_new(const char *name, const int *kinds, int n, kind_team_fn fn, void *user,
                         const void *thread_opt) {
    if (n < 1 || n > kMaxKinds) return nullptr;
    auto *t = static_cast<kind_team *>(os_malloc0(sizeof(kind_team)));
    if (t == nullptr) return nullptr;
    new (&t->pending) std::atomic<int>(0);
    new (&t->quit) std::atomic<unsigned char>(0);
    t->fn = fn;
    t->user = user;
    t->done = pcond_init();
    bool ok = t->done != nullptr;
    for (int i = 0; i < n && ok; i++) {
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
    t->data = data;
    t->len = len;
    t->pending.store(t->count, std::memory_order_release);
    for (int i = 0; i < t->count; i++) pcond_signal(t->workers[i].go);
}

void kind_team_wait(kind_team *t) {
    while (t->pending.load(std::memory_order_acquire) != 0) pcond_wait(t->done, -1);
}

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
