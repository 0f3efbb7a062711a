// Side-by-side digest kinds: one thread per kind, each fed every block in
// order by one calling thread.  A round hands one block to every worker;
// the caller may work meanwhile (run a kind itself, write the block) and
// then waits for the round's end.  Up to KIND_TEAM_ROUNDS rounds may be
// handed out before the first of them ended: each worker takes them in
// order at its own pace, so a kind that is late on one block catches up on
// the next ones.  Blocks are never split: each kind stays sequential, only
// the kinds run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>

#define KIND_TEAM_ROUNDS 16

// Runs kind k of user over data[0, len).
typedef void (*kind_team_fn)(void *user, int k, const void *data, size_t len);

struct kind_team;

// n (1..8) worker threads named name, one for each of kinds[0, n), or NULL
// when one cannot be made (the caller then runs the kinds itself).
kind_team *kind_team_new(const char *name, const int *kinds, int n, kind_team_fn fn, void *user,
                         const void *thread_opt);
// Hands the block to every worker as the next round; the block must stay
// unchanged until that round ended.  Fewer than KIND_TEAM_ROUNDS rounds may
// be running (kind_team_running).
void kind_team_start(kind_team *t, const void *data, size_t len);
// Rounds handed out and not yet ended by every worker.
uint32_t kind_team_running(kind_team *t);
// Waits until every worker is done with every round handed out.
void kind_team_wait(kind_team *t);
// Waits until at most n rounds are still running.
void kind_team_wait_running(kind_team *t, uint32_t n);
// Ends the workers (after the last round) and frees; NULL is allowed.
void kind_team_free(kind_team *t);
