// Placeholder of the bound pre-pass until the bounds component provides it:
// leaves the declared bounds as they are.
#include "sparse/generator.hpp"
#include "sparse/variables.hpp"

namespace zarvo::sparse {

void tighten_bounds_from_constraints(SciPyCSCCodeGenerator&, std::vector<ColumnBounds>&,
                                     const std::vector<std::string>&, const Value&) {}

}  // namespace zarvo::sparse
