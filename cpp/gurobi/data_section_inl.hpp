// Template definitions of data_section.hpp.
#pragma once

#include <exception>
#include <string>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "gurobi/data_helpers.hpp"

namespace zarvo::gurobi {

// Runs the step and rewords a std::runtime_error as an error on the parameter's data entry. The
// two handlers that rethrow must stay ahead of the general one, and refusals of range bounds also
// pass through unchanged.
template <class Step>
void for_parameter(const Value& name, Step&& step) {
  try {
    step();
  } catch (const SemanticError&) {
    throw;
  } catch (const RecursionError&) {
    throw;
  } catch (const std::runtime_error& error) {
    if (data::is_range_bound_refusal(error)) throw;
    // The parameter's data is the entry at fault.
    throw SemanticError("Parameter '" + py_str(name) + "': its data cannot be read against its declaration (" +
                        data::bound_failure(error) + ").")
        .for_data_entry(py_str(name));
  }
}

}  // namespace zarvo::gurobi
