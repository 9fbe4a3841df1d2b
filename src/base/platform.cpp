// The part of the platform unit that the standard library covers on every
// system.
#include "platform.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

// The interrupts that HoldInterrupts holds back: the standard ones, and
// every other signal that would end the process and that it may catch, on
// systems that have them.
constexpr int kInterrupts[] = {SIGINT,  SIGTERM,
#ifdef SIGHUP
                               SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1,
                               SIGUSR2, SIGALRM
#endif
};

volatile std::sig_atomic_t heldInterrupt = 0;

extern "C" void RememberInterrupt(int signal) { heldInterrupt = signal; }

}  // namespace

void HoldInterrupts() {
  heldInterrupt = 0;
  for (const int signal : kInterrupts) {
    if (std::signal(signal, RememberInterrupt) == SIG_IGN) std::signal(signal, SIG_IGN);
  }
}

void ReleaseInterrupts() {
  for (const int signal : kInterrupts) {
    if (std::signal(signal, SIG_DFL) == SIG_IGN) std::signal(signal, SIG_IGN);
  }
}

int HeldInterrupt() { return heldInterrupt; }

void EndByInterrupt(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable()) std::terminate();  // As std::thread does.
  state_ = std::exchange(other.state_, nullptr);
  return *this;
}

Thread::~Thread() {
  if (joinable()) std::terminate();
}

bool SameFile(const char* first, const char* second) {
  std::error_code error;
  return std::filesystem::equivalent(first, second, error) && !error;
}
