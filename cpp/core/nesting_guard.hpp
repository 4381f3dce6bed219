// Depth count of a recursive walk over nested values, syntax trees or text:
// past its limit the walk ends in one clear error instead of exhausting the
// native stack. Every recursive reader and walker (the model and data
// parsers, the constraint dispatcher, the index reader, the script writer)
// counts its depth with this guard.
#pragma once

#include <utility>

#include "core/errors.hpp"

namespace zarvo {

class NestingGuard {
 public:
  // Enters one level of `depth`; throws RecursionError(message), leaving
  // `depth` as it was, when that makes more than `limit` levels.
  NestingGuard(int& depth, int limit, const char* message)
      : NestingGuard(depth, limit, [message] { throw RecursionError(message); }) {}

  // The same, with the error raised by `too_deep` (which must throw, for
  // example a syntax error at the current token).
  template <class TooDeep>
  NestingGuard(int& depth, int limit, TooDeep&& too_deep) : depth_(depth) {
    if (++depth_ > limit) {
      --depth_;
      std::forward<TooDeep>(too_deep)();
      throw RecursionError("nesting too deep");  // a too_deep that returned
    }
  }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace zarvo
