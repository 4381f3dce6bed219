// Recursive-descent parser for .mod texts: turns a model into the model AST
// that both back ends read (a dict with "declarations", "objective" and
// "constraints"; every node a dict with a "type" tag). Every problem in the
// text is one SemanticError whose message starts "Syntax error at or near
// token '...'" or "Syntax error at end of file", with the line number.
#pragma once

#include <string_view>

#include "core/value.hpp"

namespace zarvo::opl {

Value parse_model(std::string_view text);

}  // namespace zarvo::opl
