// Stopping a long native run on the user's request (Ctrl-C).
//
// The parse and the build run long loops in native code, where the host's
// signal handlers do not run. Those loops call poll_interrupt() as they go;
// every kInterruptPollEvery-th call asks the installed check (the binding
// installs one that runs Python's signal handlers) whether the run is to
// stop, and throws Interrupted if so. Without an installed check (the C++
// tests) polling costs a counter and never throws.
#pragma once

#include <cstdint>

namespace zarvo {

// Thrown when the user asked to stop. Deliberately no std::exception: the
// handlers that catch ordinary errors (a filter that cannot be evaluated, a
// domain read the general way) must let it through, as Python lets a
// KeyboardInterrupt through `except Exception`.
struct Interrupted {};

// True when the run is to stop. Called from the thread that runs the loop.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

// Asks the check now; throws Interrupted when it says stop.
void check_interrupt();

inline constexpr std::uint32_t kInterruptPollEvery = 1024;

// The cheap call for the body of a long loop.
inline void poll_interrupt() {
  thread_local std::uint32_t calls = 0;
  if ((++calls % kInterruptPollEvery) == 0) check_interrupt();
}

}  // namespace zarvo
