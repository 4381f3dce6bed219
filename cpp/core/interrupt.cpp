/*
 * Shares one stop check among all threads and throws when it answers true.
 */
#include "core/interrupt.hpp"

#include <atomic>

namespace zarvo {

namespace {
std::atomic<InterruptCheck> installed{nullptr};
}  // namespace

void set_interrupt_check(InterruptCheck check) { installed.store(check, std::memory_order_release); }

void check_interrupt() {
  // Loaded once, so a concurrent reset to null cannot fall between test and call.
  const InterruptCheck check = installed.load(std::memory_order_acquire);
  if (check && check()) throw Interrupted{};
}

}  // namespace zarvo
