// Rows of a model written out one by one at the top level of `subject to`
// (c1: 3*x[17] + 2*x[9071] - y <= 5;), kept as their numbers instead of a
// tree of nodes each. A model of a million such rows would otherwise hold a
// gigabyte of nodes that the sparse back end reads once and drops.
//
// Only the sparse back end's row build reads the store itself; every other
// reader gets the model's tree with these rows as the parser would have
// made them (with_plain_rows), at their places among the other constraints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace zarvo::opl {

struct PlainRowStore {
  // One term: a whole number, a variable, or a whole number times a
  // variable; `var` is the variable's place in `vars`, -1 for the number alone.
  struct Term {
    std::int64_t number = 0;
    std::int64_t index = 0;  // the variable's whole-number index, when `indexed`
    std::int32_t var = -1;
    bool has_number = false;
    bool indexed = false;
    bool subtract = false;  // written after '-'
  };
  struct Row {
    std::uint32_t first_term = 0;  // its terms: [first_term, first_term + left_terms + right_terms)
    std::uint32_t left_terms = 0;
    std::uint32_t right_terms = 0;
    char op = '<';  // '<' for <=, '>' for >=, '=' for ==
    std::int64_t line = 0;
    std::size_t label_at = 0;  // its label in `labels`; none when label_size is 0
    std::uint32_t label_size = 0;
  };
  // Rows [first, first + count) stand before the constraint at `position`
  // of the model's constraint list (at its end when `position` is its size).
  struct Run {
    std::size_t position = 0;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  std::vector<std::string> vars;  // the variables' names, each once
  std::vector<Term> terms;
  std::vector<Row> rows;
  std::string labels;
  std::vector<Run> runs;

  bool empty() const { return rows.empty(); }
};

using PlainRowsPtr = std::shared_ptr<const PlainRowStore>;

// Walks a constraint list of `size` items and the store's runs in the
// model's order: `item(k)` for the list's item k, `run(first, count)` for
// each run of stored rows. `store` may be null.
template <class Item, class Run>
void in_model_order(const PlainRowStore* store, std::size_t size, Item&& item, Run&& run) {
  std::size_t next = 0;
  const std::size_t runs = store ? store->runs.size() : 0;
  for (std::size_t k = 0; k <= size; ++k) {
    for (; next < runs && store->runs[next].position == k; ++next) run(store->runs[next].first, store->runs[next].count);
    if (k < size) item(k);
  }
}

// The constraint node of row `k`, as the parser makes it for the same text.
Value plain_row_node(const PlainRowStore& store, std::size_t k);

// The model `ast` with the store's rows as constraint nodes at their places
// (a new top-level dict and constraint list; everything else is shared).
Value with_plain_rows(const Value& ast, const PlainRowStore& store);

}  // namespace zarvo::opl
