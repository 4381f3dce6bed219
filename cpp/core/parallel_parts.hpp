// Work split over threads in contiguous parts.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zarvo {

// Runs work(part, begin, end) for `parts` parts of `count` items: part t
// takes the items [count * t / parts, count * (t + 1) / parts). The first part runs
// on the calling thread and each other part on a thread of its own; a part
// whose thread cannot be started runs on the calling thread as well. What a
// part throws is thrown here once all have ended.
template <class Work>
void in_parts(std::size_t count, unsigned parts, const Work& work) {
  if (parts == 0) parts = 1;
  std::vector<std::exception_ptr> failures(parts);
  auto run = [&](unsigned t) {
    try {
      work(t, count * t / parts, count * (t + 1) / parts);
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  unsigned started = 1;
  try {
    helpers.reserve(parts - 1);
    for (; started < parts; ++started) helpers.emplace_back(run, started);
  } catch (const std::system_error&) {
    // No more threads to be had: the parts not handed out run here.
  } catch (const std::bad_alloc&) {
  }
  run(0);
  for (unsigned t = started; t < parts; ++t) run(t);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zarvo
