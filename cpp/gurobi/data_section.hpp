// The data section of the Gurobi script: the members of the model's sets of
// tuples and typed sets (with each typed set's position mapping) and its
// tuple arrays, written as Python literals before the model is created, and
// the bookkeeping that the declarations read (tuple types, the parameters
// written as keyed mappings).
#pragma once

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

class DataSection {
 public:
  explicit DataSection(GurobiCodeGenerator& g) : g_(g) {}

  // Writes the section and ends it with an empty line. `data_dict` is the
  // generator's own copy: the entries of sets of tuples given as lists are
  // replaced in it by mappings that hold the list under "elements".
  void generate_data_declarations(Value& data_dict);

 private:
  GurobiCodeGenerator& g_;
};

}  // namespace zarvo::gurobi
