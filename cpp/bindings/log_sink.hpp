// Forwards a back end's log records to the Python logger of its module.
// Whether a level is enabled is asked by the generator once per build.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/logging.hpp"

namespace zarvo::bind {

namespace py = pybind11;

class PyLogSink : public LogSink {
 public:
  explicit PyLogSink(std::string logger_name) : name_(std::move(logger_name)) {}
  bool enabled(int level) const override {
    py::gil_scoped_acquire gil;
    return logger().attr("isEnabledFor")(level).cast<bool>();
  }
  void log(int level, const std::string& message) override {
    py::gil_scoped_acquire gil;
    logger().attr("log")(level, message);
  }

 private:
  py::object logger() const { return py::module_::import("logging").attr("getLogger")(name_); }
  std::string name_;
};

}  // namespace zarvo::bind
