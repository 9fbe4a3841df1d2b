// The answers of both programs to `--help` and `--version`.
#ifndef CHAINJOIN_PROGRAMINFO_H_
#define CHAINJOIN_PROGRAMINFO_H_

#include <optional>
#include <string_view>

// When the only argument after the program's name is "--help" or
// "--version", writes `help` or "PROGRAM VERSION" and a line end to
// standard output and returns the exit code: 0, or 4 with a message on
// standard error when standard output fails. Returns std::nullopt, having
// written nothing, for any other arguments, which the program then takes
// as it always has.
std::optional<int> AnswerInfoRequest(int argc, char** argv, std::string_view program,
                                     std::string_view help);

#endif  // CHAINJOIN_PROGRAMINFO_H_
