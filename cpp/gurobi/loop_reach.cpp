#include "gurobi/loop_reach.hpp"

#include <optional>
#include <tuple>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/size_limits.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/generator.hpp"
#include "sparse/node_access.hpp"
#include "sparse/vars/variables.hpp"

namespace zarvo::gurobi {

namespace {

using sparse::mentions;
using sparse::node_type;

// Nothing more can be worked out here.
struct GiveUp {};

class InnerLoops {
 public:
  InnerLoops(GurobiCodeGenerator& g, const Value& loop, const Value& line) : g_(g), loop_(loop), line_(line) {
    const Value iterators = loop.get_or("iterators", Value());
    if (!iterators.is_sequence()) return;
    for (const Value& spec : iterators.items()) {
      if (!spec.is_dict() || !spec.get_or("iterator", Value()).is_str()) return;
      specs_.push_back(spec);
      names_.push_back(spec.get_or("iterator", Value()));
    }
    for (const auto& [key, child] : loop.as_dict().items())
      if (!(key == Value::str("iterators"))) collect(child, {});
  }

  void run() {
    if (ranges_.empty()) return;
    gen_ = data::data_evaluator(g_);
    if (!gen_) return;
    working_ = data::copy_dict(g_.data_dict);
    if (!working_.is_dict()) return;
    try {
      walk(0);
    } catch (const GiveUp&) {
    }
  }

 private:
  // The ranges written in the loops below `node` that read this loop's
  // variables and no variable of a loop between (`blocked`): those are
  // worked out where this loop's variables alone are bound.
  void collect(const Value& node, std::vector<Value> blocked) {
    if (node.is_sequence()) {
      for (const Value& item : node.items()) collect(item, blocked);
      return;
    }
    if (!node.is_dict()) return;
    const Value* iterators = node.get("iterators");
    if (iterators && iterators->is_sequence()) {
      for (const Value& spec : iterators->items()) {
        if (!spec.is_dict()) continue;
        const Value rng = spec.get_or("range", Value());
        if (node_type(rng) == "range_specifier" && mentions(rng, names_) && !mentions(rng, blocked))
          ranges_.push_back(rng);
        blocked.push_back(spec.get_or("iterator", Value()));
      }
    }
    for (const auto& [key, child] : node.as_dict().items())
      if (child.is_dict() || child.is_sequence()) collect(child, blocked);
  }

  // The members of this loop's k-th domain under the values bound so far.
  sparse::LoopMembers members(const Value& rng) {
    try {
      try {
        if (std::optional<sparse::LoopMembers> whole = gen_->domains().whole_members(rng, env_, true)) return *whole;
        Value d = gen_->domains().dynamic_domain(rng, env_);
        if (d.is_list() || d.is_tuple()) return sparse::LoopMembers::listed(std::move(d));
      } catch (const LoopSizeError&) {
        throw GiveUp{};  // refused where this loop's own header is sized
      } catch (const SemanticError&) {
      } catch (const std::runtime_error&) {
      }
      // Ends the evaluator does not read (a ? b : c, card(...) * k), as the
      // script computes them.
      const std::string_view kind = node_type(rng);
      if (kind == "range_specifier" || kind == "named_range") {
        const auto [start, end] = data::get_range_bounds(g_, rng, working_, env_);
        if (range_count(start, end) <= kMaxModelCount) return sparse::LoopMembers::whole(start, end);
      }
    } catch (const RangeEndOverflow&) {
      throw GiveUp{};  // refused where this loop's own header is sized
    } catch (const SemanticError&) {
    } catch (const std::runtime_error&) {
    }
    throw GiveUp{};
  }

  bool kept() {
    const Value filter = loop_.get_or("index_constraint", Value());
    if (filter.is_none()) return true;
    try {
      const sparse::LinearForm f = gen_->eval_expr(filter, env_);
      if (f.coeffs.empty() && f.value.is_number()) return f.value.to_double() != 0.0;
    } catch (const SemanticError&) {
    } catch (const std::runtime_error&) {
    }
    throw GiveUp{};
  }

  void check_ranges() {
    for (const Value& rng : ranges_) {
      std::int64_t start = 0, end = 0;
      try {
        std::tie(start, end) = data::get_range_bounds(g_, rng, working_, env_);
      } catch (const RangeEndOverflow&) {
        throw;  // no loop can run to that end
      } catch (const SemanticError&) {
        continue;  // the script reports what it cannot read
      } catch (const std::runtime_error&) {
        continue;
      }
      if (range_count(start, end) > kMaxModelCount) throw data::range_size_error(g_, rng, start, end, line_);
    }
  }

  void walk(std::size_t k) {
    if (k == specs_.size()) {
      if (kept()) check_ranges();
      return;
    }
    const sparse::LoopMembers domain = members(specs_[k].get_or("range", Value()));
    for (std::size_t m = 0; m < domain.size(); ++m) {
      poll_interrupt();
      const Value v = domain[m];
      working_.as_dict().set(names_[k], v);
      env_.as_dict().set(names_[k], v);
      walk(k + 1);
    }
  }

  GurobiCodeGenerator& g_;
  const Value& loop_;
  Value line_;
  std::vector<Value> specs_, names_, ranges_;
  sparse::SciPyCSCCodeGenerator* gen_ = nullptr;
  Value working_;
  Value env_ = Value::dict();
};

}  // namespace

void check_inner_loops(GurobiCodeGenerator& g, const Value& loop, const Value& line) {
  if (!loop.is_dict()) return;
  InnerLoops(g, loop, line).run();
}

}  // namespace zarvo::gurobi
