// Sets and arrays that a model computes from its data: set expressions
// (`A union B`, `inter`, `diff`, `symdiff`, literals, comprehensions),
// arrays of sets, array comprehensions and scalar parameters computed with a
// function of data. The parser declares them as "computed_set",
// "computed_set_array", "computed_array" and "computed_parameter"; here, once
// the data is read, each is worked out in declaration order and handed on as
// a set, array or parameter given in the data (typed_set_external,
// set_of_tuples_external, set_of_tuples_array_external,
// parameter_external_explicit_indexed, parameter_external_explicit), which
// both back ends take as they are.
//
// Conditions and elements are evaluated by the sparse back end's own
// evaluator over the declarations before them, so a filter means the same
// here as in a constraint.
#pragma once

#include <string_view>

#include "core/value.hpp"

namespace zarvo::opl {

struct ResolvedModel {
  Value ast;   // the model AST with the computed declarations replaced
  Value data;  // the data dictionary with their values added
};

// `ast` is the parser's model AST, `data` the data dictionary (a dict, or
// None for no data). Without computed declarations both come back as given.
// Every problem is a SemanticError with the declaration's line.
ResolvedModel resolve_computed_data(const Value& ast, const Value& data);

// Whether a declaration of this kind is computed from the data.
bool is_computed_kind(std::string_view type);

// Whether a declaration is a range with an aggregate of data at an end
// (`range Q = 1..max(i in R) cap[i];`), worked out once the data is read.
bool is_aggregate_range(const Value& decl);

// The same, or a declaration with a dimension a..b whose ends aggregate data.
bool has_aggregate_ends(const Value& decl);

// Whether the model declares any set or array computed from its data.
bool has_computed_data(const Value& ast);

}  // namespace zarvo::opl
