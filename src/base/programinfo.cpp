/*
 * Matches a sole argument against two fixed options, prints the answer and turns the final flush
 * of standard output into the exit code, so buffered write failures count too.
 */
#include "programinfo.h"

#include <iostream>

#include "errors.h"

std::optional<int> AnswerInfoRequest(int argc, char** argv, std::string_view program,
                                     std::string_view help) {
  if (argc != 2) return std::nullopt;
  const std::string_view argument = argv[1];
  if (argument == "--help") {
    std::cout << help << '\n';
  } else if (argument == "--version") {
    std::cout << program << ' ' << CHAINJOIN_VERSION << '\n';
  } else {
    return std::nullopt;
  }
  return std::cout.flush() ? kExitOk : Fail(kExitWrite, messages::kStdoutFailed);
}
