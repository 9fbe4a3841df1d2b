// One line of progress on standard error during a long run, for a person
// watching a terminal: what the run is doing, how much of the input it has
// read and how many rows it has written. Shown only when standard error is
// a terminal, from about a second into the run, redrawn a few times a
// second, and erased before anything else is written there, so that
// scripts and the messages see no change. Every function is thread-safe
// and does nothing unless the line was started.
#ifndef CHAINJOIN_PROGRESS_H_
#define CHAINJOIN_PROGRESS_H_

#include <cstdint>
#include <string_view>

namespace progress {

// Starts the line of `program` when standard error is a terminal.
void Start(std::string_view program);

// Whether the line was started: counts worth a cost need only be made then.
bool Active();

// Tells what the run does now; the input read counts from 0 again, out of
// `inputBytes` (0: not shown).
void Begin(std::string_view phase, std::uint64_t inputBytes);

// Adds to the input read in this phase, and to the rows written.
void AddInputRead(std::uint64_t bytes);
void AddRowsWritten(std::uint64_t rows);

// Stops the line and erases it, if it was shown. Called before any message
// and before "Done."; the line may be started again after.
void Stop();

}  // namespace progress

#endif  // CHAINJOIN_PROGRESS_H_
