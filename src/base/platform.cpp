// The part of the platform unit that the standard library covers on every
// system.
#include "platform.h"

#include <filesystem>
#include <system_error>

bool SameFile(const char* first, const char* second) {
  std::error_code error;
  return std::filesystem::equivalent(first, second, error) && !error;
}
