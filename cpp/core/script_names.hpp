// The one guard between model/data names and the names that an emitted
// script uses for itself. A model may call a parameter `sense`, `c`, `time`
// or `np`, or use a Python keyword as a name; written as is, such a name would
// overwrite the script's own variable (flipping a maximisation, breaking the
// solve block) or not compile at all. The guard hands out a script name for
// every model name: the name itself when it is safe, else a guarded name that
// no model name and no script name can clash with. Results records and column
// names always keep the model's own name; only script variables change.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zarvo {

// Which script the names are written into: each back end's script has its
// own names (the sparse script's matrices and solve block, the Gurobi
// script's model object and results tail); keywords and the builtins that
// the scripts call are reserved in both.
enum class ScriptDialect { Sparse, Gurobi };

// True when `name` may be written as a script variable unchanged: a plain
// ASCII identifier that is no Python keyword, no dunder name, and no name the
// emitted scripts define, import or call.
bool is_safe_script_name(std::string_view name, ScriptDialect dialect = ScriptDialect::Sparse);

// True for the names the emitted scripts use themselves (imports, header and
// solve-block variables, matrix names, builtins the script calls), and in the
// Gurobi script the names of the forms it gives its helper variables.
bool is_reserved_script_name(std::string_view name, ScriptDialect dialect = ScriptDialect::Sparse);

class ScriptNameGuard {
 public:
  // The prefix of guarded names. Model names that start with it are guarded
  // as well, so a guarded name can never meet a model name.
  static constexpr std::string_view kPrefix = "_zv_";

  explicit ScriptNameGuard(ScriptDialect dialect = ScriptDialect::Sparse) : dialect_(dialect) {}

  // Script name for a model/data name: stable for the life of the guard.
  const std::string& script_name(const std::string& model_name);
  // Script name of the position-lookup variable of a model name (its
  // "_index" companion).
  std::string index_name(const std::string& model_name);

 private:
  std::string make_guarded(const std::string& model_name);
  ScriptDialect dialect_;
  std::unordered_map<std::string, std::string> assigned_;
  std::unordered_set<std::string> guarded_taken_;
};

}  // namespace zarvo
