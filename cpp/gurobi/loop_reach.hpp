// The loops nested in a forall or a sum whose domains read its variables,
// sized at every member the script reaches before the script is written.
//
// The script computes such a domain at each member of the loop around it
// (`for i in range(0, (3000000000 if (j > 0) else 1) + 1)` inside the loop
// over j) and walks all of it, whatever the filter of the inner loop keeps.
// The sizing of a loop header alone leaves a domain that reads an enclosing
// loop's variable to the script; here the enclosing loop's members (its
// filter kept) are walked once and each such range is worked out as the
// script computes it: one with more members than a loop can have is refused
// in the words of the loop-size message. Where a member or a range cannot be
// worked out here, nothing is refused: the script's own run decides.
#pragma once

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

// `loop`: a forall_constraint or a sum node, written where no enclosing
// loop's variable is bound. A refusal takes `line`.
void check_inner_loops(GurobiCodeGenerator& g, const Value& loop, const Value& line);

}  // namespace zarvo::gurobi
