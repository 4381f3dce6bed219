// Depth count of a recursive walk over nested values or syntax trees: past
// its limit the walk ends in a RecursionError with a message that names the
// walk, instead of exhausting the native stack.
#pragma once

#include "core/errors.hpp"

namespace zarvo {

class NestingGuard {
 public:
  // Enters one level of `depth`; throws RecursionError(message), leaving
  // `depth` as it was, when that makes more than `limit` levels.
  NestingGuard(int& depth, int limit, const char* message) : depth_(depth) {
    if (++depth_ > limit) {
      --depth_;
      throw RecursionError(message);
    }
  }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace zarvo
