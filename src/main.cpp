// chainjoin INPUT OUTPUT: copies INPUT to OUTPUT and appends the result of
// the chained join that INPUT's query names.
#include <iostream>
#include <new>

#include "application.h"
#include "errors.h"

namespace {

int Fail(int exitCode, std::string_view message) {
  std::cerr << message << std::endl;
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail(kExitUsageOrCopy, messages::kUsage);
  try {
    Application application(argv[1], argv[2]);
    application.run();
    application.close();
  } catch (const RunError& error) {
    return Fail(error.exitCode(), error.what());
  } catch (const std::bad_alloc&) {
    return Fail(kExitOutOfMemory, messages::kOutOfMemory);
  }
  std::cout << messages::kDone << std::endl;
  return kExitOk;
}
