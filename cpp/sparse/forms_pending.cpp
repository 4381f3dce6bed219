// PLACEHOLDERS of the constraint forms that are lowered by forms not built
// yet: implications, weighted boolean sums, counts and sums of comparisons,
// the in-place rewrite, disequalities, boolean relations and literal trees.
// Each passes the node on, so that it reaches the and/or form or the general
// linear row, which refuse what they cannot lower; an implication is refused
// here. Each function is replaced by its form's own file.
#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/dispatcher.hpp"
#include "sparse/recognisers.hpp"

namespace zarvo::sparse {

FormOutcome form_implications(Dispatcher&, ConstraintCall& call) {
  if (!rec::type_is(call.constr, "implication_constraint")) return FormOutcome::Next;
  throw SemanticError("Unsupported implication constraint: " + py_repr(call.constr));
}

FormOutcome form_weighted_bool_sum_early(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_sums_of_comparisons(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_rewrite_in_place(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_disequalities(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_bool_var_eq_expr(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_bool_sums_and_trees(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_bool_dvar_relation(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_late_weighted_sums_and_counts(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_var_eq_count(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }
FormOutcome form_and_or_literals_vs_value(Dispatcher&, ConstraintCall&) { return FormOutcome::Next; }

}  // namespace zarvo::sparse
