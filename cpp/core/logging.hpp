// Logging sink: the core logs through this interface; the binding forwards to
// Python's logging module. Levels use Python's numbers.
#pragma once

#include <string>

namespace zarvo {

enum LogLevel : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(int level) const = 0;
  virtual void log(int level, const std::string& message) = 0;
};

// A sink that drops everything (used by C++ tests and when no logger exists).
class NullLogSink : public LogSink {
 public:
  bool enabled(int) const override { return false; }
  void log(int, const std::string&) override {}
};

}  // namespace zarvo
