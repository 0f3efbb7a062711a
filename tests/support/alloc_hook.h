// Replaces the allocator table for one test: counts allocations and can make
// chosen ones fail.  Restores the previous table when it goes out of scope.
// Only for single-threaded stretches of a test.
#pragma once

#include <atomic>
#include <cstdlib>
#include <vector>

#include "roreri/env/os_malloc.h"

class alloc_hook {
public:
    // fail_from: the first malloc/realloc (counted from 0) that fails, and
    // every one after it; -1 never fails.  fail_every: fail only that one.
    explicit alloc_hook(long fail_from = -1, bool only_one = false) {
        state() = {0, fail_from, only_one, {}};
        saved_ = pl_alloc_table;
        pl_malloc_init(&hook_malloc, &hook_realloc, &hook_free);
    }
    ~alloc_hook() { pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free); }
    alloc_hook(const alloc_hook &) = delete;
    alloc_hook &operator=(const alloc_hook &) = delete;

    long calls() const { return state().calls; }
    const std::vector<size_t> &sizes() const { return state().sizes; }
    void fail_from(long n, bool only_one = false) {
        state().fail_from = state().calls + n;
        state().only_one = only_one;
    }
    void never_fail() { state().fail_from = -1; }

private:
    struct st {
        long calls;
        long fail_from;
        bool only_one;
        std::vector<size_t> sizes;
    };
    static st &state() {
        static st s;
        return s;
    }
    static bool fail_now() {
        st &s = state();
        long n = s.calls++;
        if (s.fail_from < 0) return false;
        return s.only_one ? n == s.fail_from : n >= s.fail_from;
    }
    static void *hook_malloc(size_t n) {
        if (fail_now()) return nullptr;
        state().sizes.push_back(n);
        return malloc(n);
    }
    static void *hook_realloc(void *p, size_t n) {
        if (fail_now()) return nullptr;
        state().sizes.push_back(n);
        return realloc(p, n);
    }
    static void hook_free(void *p) { free(p); }
    pl_alloc_fns saved_;
};
