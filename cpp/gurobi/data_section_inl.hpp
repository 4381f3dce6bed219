// Template definitions of data_section.hpp.
#pragma once

#include <exception>
#include <string>

#include "core/errors.hpp"
#include "core/pyformat.hpp"

namespace zarvo::gurobi {

template <class Step>
void for_parameter(const Value& name, Step&& step) {
  try {
    step();
  } catch (const SemanticError&) {
    throw;
  } catch (const RecursionError&) {
    throw;
  } catch (const std::runtime_error& error) {
    throw SemanticError("Parameter '" + py_str(name) + "': its data cannot be read against its declaration (" +
                        error.what() + ").");
  }
}

}  // namespace zarvo::gurobi
