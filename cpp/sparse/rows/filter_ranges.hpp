// The members of a loop's whole-number ranges that its filter keeps, found
// from the ends of the ranges instead of member by member.
//
// A filter that is a conjunction (&&) of parts, each part reading at most one
// of the loop's iterators and built of comparisons (<, <=, >, >=, ==, !=)
// joined by &&, || and !, where each comparison sets a monotone expression of
// the iterator (the iterator with +, -, * and / by values that do not read it)
// against a value that does not read it, keeps a set of intervals of that
// iterator's range: a monotone expression crosses any threshold once. The
// evaluator itself decides every comparison at the points looked at, so the
// truth is the one a member-by-member walk would find; the ends of the range
// are always looked at, and an evaluation that fails there (an overflow of
// whole numbers, a value that is not a number, a failed lookup) leaves the
// loop to that walk, which then raises the error where it meets it. Whole
// number arithmetic in such an expression is linear in the iterator, so a
// result that fits at both ends fits at every member between them.
#pragma once

#include <functional>
#include <vector>

#include "core/value.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/vars/variables.hpp"

namespace zarvo::sparse {

// The evaluator's value of a node under an environment.
using NodeEval = std::function<LinearForm(const Value& node, const Value& env)>;

// Whether `filter` has the shape described above for the iterators `names`,
// judged from its tree alone. A filter of another shape is never narrowed;
// the answer does not change between evaluations of the same filter node.
bool filter_may_narrow(const Value& filter, const std::vector<Value>& names);

// Narrows `domains` (those of the iterators `names`, in order) to the members
// that `filter` keeps, under the enclosing environment `env` (a mapping), as
// `eval` evaluates it.
// True when the filter is decided that way for every combination: each member
// left passes it and each member taken out fails it, with no error at any
// member; the filter need then not be read again. False, with `domains`
// untouched, for any other filter.
bool narrow_domains_by_filter(const NodeEval& eval, const Value& filter, const std::vector<Value>& names,
                              std::vector<LoopMembers>& domains, const Value& env);

}  // namespace zarvo::sparse
