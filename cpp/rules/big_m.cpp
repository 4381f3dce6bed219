/*
 * Words the warning for a column that lacks a finite bound.
 */
#include "rules/big_m.hpp"

#include "core/pyformat.hpp"
#include "rules/numeric_rules.hpp"

namespace zarvo::rules {

// At least one flag must be true: with both false the text would still name the upper bound.
std::string big_m_warning(const std::string& name, bool lower, bool upper) {
  const char* sides = lower && upper ? "lower and upper" : lower ? "lower" : "upper";
  return "Variable '" + name + "' has no finite " + sides + " bound; a logical constraint on it uses the big-M " +
         float_repr(kBigMDefault) + " (BIG_M_DEFAULT), which is only valid while the variable stays within that "
         "range. Declare a bound for '" + name + "' (for example 'in 0..100') or bound it with a constraint.";
}

}  // namespace zarvo::rules
