// Recursive-descent parser for .mod texts: turns a model into the model AST
// that both back ends read (a dict with "declarations", "objective" and
// "constraints"; every node a dict with a "type" tag). Every problem in the
// text is one SemanticError whose message starts "Syntax error at or near
// token '...'" or "Syntax error at end of file", with the line number.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace zarvo::opl {

// Something the parser read and deliberately left out (a scripting block,
// a `using` header), for the caller to show as a warning.
struct ParseNote {
  int line = 0;
  std::string text;
};

// Progress of a long parse: `sink` receives a line such as "line 412000 of
// 1300007, 412000 constraints so far" at most once per `every_seconds`, the
// first one that long after the parse starts.
struct ParseProgress {
  std::function<void(const std::string&)> sink;
  double every_seconds = 2.0;
};

struct PlainRowStore;

// With `plain_rows`, rows written out one by one at the top level that the
// sparse back end folds as they are go there instead of into the tree (see
// plain_rows.hpp); only that back end's build may be given such a tree.
Value parse_model(std::string_view text, std::vector<ParseNote>* notes = nullptr,
                  const ParseProgress* progress = nullptr, PlainRowStore* plain_rows = nullptr);

}  // namespace zarvo::opl
