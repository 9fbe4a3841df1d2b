// Threads kept for the process's parallel work: each round of work starts
// on threads already running rather than on new ones, whose stacks would be
// mapped, guarded and unmapped again for every round.
#ifndef CHAINJOIN_KEPTTHREADS_H_
#define CHAINJOIN_KEPTTHREADS_H_

#include <functional>

// Runs `job` on a kept thread that is idle, or on a new one, kept once the
// job returns; returns false, running nothing, when no thread (or no memory
// for one) can be had.
// The job must not throw. Safe to call from any thread, a kept one too:
// a call never waits for a busy thread.
bool RunOnKeptThread(std::function<void()> job);

#endif  // CHAINJOIN_KEPTTHREADS_H_
