// The state that every sparse generator shares, and the one operation each
// must provide: generate_code(), the whole solver script as one text.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/value.hpp"
#include "sparse/position_index.hpp"

namespace zarvo::sparse {

// The column names of an array over ranges of consecutive whole numbers:
// base_i1_i2..., the first index slowest. Large arrays are kept as their
// ranges until someone needs the names as texts.
struct NameGrid {
  std::string base;
  std::vector<std::int64_t> lower;
  std::vector<std::int64_t> size;

  std::size_t count() const {
    std::size_t n = 1;
    for (std::int64_t s : size) n *= static_cast<std::size_t>(s);
    return size.empty() ? 0 : n;
  }
  // Calls f(name) for every name in column order, one buffer for all.
  template <class F>
  void each(F&& f) const {
    if (count() == 0) return;
    std::vector<std::int64_t> at(lower);
    std::string name;
    while (true) {
      name.assign(base);
      for (std::int64_t v : at) append_number(name.append(1, '_'), v);
      f(std::as_const(name));
      // The last value of a dimension is reset and the one before it steps
      // on; an offset from the lower end (not a sum past the upper end)
      // decides, so that a dimension ending at the last 64-bit number steps
      // no value past it.
      std::size_t d = at.size();
      while (d > 0 && static_cast<std::uint64_t>(at[d - 1]) - static_cast<std::uint64_t>(lower[d - 1]) + 1 ==
                          static_cast<std::uint64_t>(size[d - 1])) {
        at[d - 1] = lower[d - 1];
        --d;
      }
      if (d == 0) return;
      ++at[d - 1];
    }
  }
  // The name at position k (0 <= k < count()).
  void name_at(std::size_t k, std::string& out) const {
    std::vector<std::int64_t> at(lower.size());
    for (std::size_t d = lower.size(); d-- > 0;) {
      const auto s = static_cast<std::size_t>(size[d]);
      at[d] = lower[d] + static_cast<std::int64_t>(k % s);
      k /= s;
    }
    out.assign(base);
    for (std::int64_t v : at) append_number(out.append(1, '_'), v);
  }
  // Whether a name that starts with `prefix` can be among the names.
  bool may_start_with(std::string_view prefix) const {
    const std::string head = base + "_";
    const std::size_t n = std::min(head.size(), prefix.size());
    return head.compare(0, n, prefix.substr(0, n)) == 0;
  }

 private:
  static void append_number(std::string& out, std::int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
};

// Column names in column order. The names of whole-number arrays may be
// held as grids after the spelled names; a read that needs a name as a text
// spells them all once (a build that finds its columns by position never
// does), so every read sees the names in order, as one list.
class ColumnNameList {
 public:
  ColumnNameList() = default;
  ColumnNameList(std::vector<std::string> names) : names_(std::move(names)) {}  // NOLINT: a list of texts is one
  ColumnNameList(std::initializer_list<std::string> names) : names_(names) {}
  friend bool operator==(const ColumnNameList& a, const std::vector<std::string>& b) { return a.spelled() == b; }

  std::size_t size() const { return names_.size() + pending_; }
  bool empty() const { return size() == 0; }
  const std::string& operator[](std::size_t k) const {
    if (k >= names_.size()) spell();
    return names_[k];
  }
  // Whether the name at `k` is `name`, without spelling the grids.
  bool name_is(std::size_t k, std::string_view name) const {
    if (k < names_.size()) return names_[k] == name;
    k -= names_.size();
    for (const NameGrid& g : grids_) {
      if (k < g.count()) {
        g.name_at(k, scratch_);
        return scratch_ == name;
      }
      k -= g.count();
    }
    return false;
  }
  // Whether some name may start with `prefix` (exact for spelled names; a
  // grid answers from its base).
  bool may_have_prefix(std::string_view prefix) const {
    for (const NameGrid& g : grids_)
      if (g.may_start_with(prefix)) return true;
    for (const std::string& n : names_)
      if (n.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // Whether some name holds the character `c`. Names are never removed, so
  // `scanned` (the caller's count of spelled names already looked at) lets
  // each name be looked at once; a grid answers by its base.
  bool any_holds(char c, std::size_t& scanned) const {
    for (; scanned < names_.size(); ++scanned)
      if (names_[scanned].find(c) != std::string::npos) return true;
    for (const NameGrid& g : grids_)
      if (g.base.find(c) != std::string::npos) return true;
    return false;
  }
  // Calls f(name) for every name in order, without storing the grids' names.
  template <class F>
  void each(F&& f) const {
    for (const std::string& n : names_) f(n);
    for (const NameGrid& g : grids_) g.each(f);
  }
  const std::vector<std::string>& spelled() const {
    spell();
    return names_;
  }
  std::vector<std::string>::const_iterator begin() const { return spelled().begin(); }
  std::vector<std::string>::const_iterator end() const { return spelled().end(); }
  void push_back(std::string name) {
    spell();
    names_.push_back(std::move(name));
  }
  void append_grid(NameGrid grid) {
    pending_ += grid.count();
    grids_.push_back(std::move(grid));
  }
  void reserve(std::size_t n) {
    spell();
    names_.reserve(n);
  }
  std::size_t capacity() const { return names_.capacity() + pending_; }

 private:
  void spell() const {
    if (grids_.empty()) return;
    const std::size_t spelled = names_.size();
    names_.reserve(names_.size() + pending_);
    try {
      for (const NameGrid& g : grids_)
        g.each([this](const std::string& n) {
          poll_interrupt();
          names_.push_back(n);
        });
    } catch (const Interrupted&) {
      names_.resize(spelled);  // stopped half-way: the grids still wait
      throw;
    }
    grids_.clear();
    pending_ = 0;
  }
  mutable std::vector<std::string> names_;
  mutable std::vector<NameGrid> grids_;
  mutable std::size_t pending_ = 0;
  mutable std::string scratch_;
};

// Column name -> column index: insertion-ordered like the mapping that
// callers see, with hashed lookup by name (no allocation per lookup). The
// names of a whole-number array may be entered as a grid: they are hashed
// when the index is first searched or changed, so a build that finds its
// columns by position never spells or hashes them.
class NameIndex {
 public:
  using Item = std::pair<std::string, std::int64_t>;

  const std::int64_t* find(std::string_view name) const {
    spell();
    std::size_t k = pos_.find(name, key_at());
    return k == PositionIndex::npos ? nullptr : &items_[k].second;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // A known name keeps its place and gets the new index.
  void set(std::string_view name, std::int64_t index) {
    spell();
    std::size_t k = pos_.find(name, key_at());
    if (k != PositionIndex::npos) {
      items_[k].second = index;
      return;
    }
    items_.emplace_back(std::string(name), index);
    pos_.insert(name, items_.size() - 1, key_at());
  }
  // Adds a name that is not present yet; false (nothing changed) when it is.
  bool add_new(std::string_view name, std::int64_t index) {
    spell();
    const std::uint64_t h = PositionIndex::hash(name);
    if (pos_.find_hashed(name, h, key_at()) != PositionIndex::npos) return false;
    items_.emplace_back(std::string(name), index);
    pos_.insert_hashed(h, items_.size() - 1, key_at());
    return true;
  }
  // Enters the names of `grid` with the indices first, first + 1, ...
  // without spelling them, where no name present can be one of them; false
  // (nothing changed) otherwise, and the caller adds them one by one.
  bool add_grid(const NameGrid& grid, std::int64_t first) {
    const std::size_t n = grid.count();
    if (n == 0) return false;
    const std::string head = grid.base + "_";
    for (const auto& [g, at] : grids_)
      if (g.may_start_with(head)) return false;
    // Scanning the spelled names costs a fraction of spelling the grid, or
    // the grid is spelled.
    if (items_.size() > 8 * n) return false;
    for (const Item& item : items_)
      if (item.first.compare(0, head.size(), head) == 0) return false;
    grids_.emplace_back(grid, first);
    pending_ += n;
    return true;
  }
  // Asks for the index slots of `name` to be fetched into the cache ahead of
  // a lookup or an insertion.
  void prefetch(std::string_view name) const {
    spell();
    pos_.prefetch(name);
  }
  // Room for `n` names in all.
  void reserve(std::size_t n) {
    spell();
    items_.reserve(n);
    pos_.reserve(n, key_at());
  }
  std::size_t size() const { return items_.size() + pending_; }
  bool empty() const { return size() == 0; }
  const std::vector<Item>& items() const {
    spell();
    return items_;
  }

 private:
  struct KeyAt {
    const std::vector<Item>* items;
    const std::string& operator()(std::size_t k) const { return (*items)[k].first; }
  };
  KeyAt key_at() const { return KeyAt{&items_}; }
  void spell() const {
    if (grids_.empty()) return;
    const std::size_t spelled = items_.size();
    items_.reserve(items_.size() + pending_);
    pos_.reserve(items_.size() + pending_, key_at());
    try {
      for (const auto& [grid, first] : grids_) {
        std::int64_t index = first;
        grid.each([&](const std::string& name) {
          poll_interrupt();
          items_.emplace_back(name, index++);
          pos_.insert(name, items_.size() - 1, key_at());
        });
      }
    } catch (const Interrupted&) {
      // Stopped half-way: the index keeps the names it had and the grids
      // still wait, so that it stays whole.
      items_.resize(spelled);
      pos_.truncate(spelled, key_at());
      throw;
    }
    grids_.clear();
    pending_ = 0;
  }
  mutable std::vector<Item> items_;
  mutable PositionIndex pos_;
  mutable std::vector<std::pair<NameGrid, std::int64_t>> grids_;
  mutable std::size_t pending_ = 0;
};

// [lower, upper] of one column; None stands for unbounded. Kept as values so
// that 0 and 0.0 print as the model wrote them.
struct ColumnBounds {
  Value lower;
  Value upper;
};

// Abstract by convention: constructing it succeeds, generate_code() fails.
// The state is plain public data that the build phases of a derived generator
// fill and the script writer reads.
class SciPyCodeGeneratorBase {
 public:
  // `ast` is kept as given. `data_dict` is kept as given when it is true as a
  // value (a non-empty mapping), else replaced by a new empty mapping.
  explicit SciPyCodeGeneratorBase(Value ast, Value data_dict = Value());
  virtual ~SciPyCodeGeneratorBase() = default;

  // The whole solver script. The base has none: throws NotImplementedError.
  virtual std::string generate_code();

  Value ast;
  Value data_dict;
  std::vector<std::string> scipy_code_lines;  // the code-line buffer
  int indent_level = 0;
  ColumnNameList var_names;  // column names in column order
  NameIndex var_indices;
  // Where the search for a free auxiliary name goes on, per base name: the
  // next suffix number of `ensure_aux_binary` (0: the base itself) and the
  // last name taken in the "_"-appending sequence of a disjunction's flags.
  // Every name before that point is taken, and names are never removed, so
  // going on from there finds the same first free name as a search from the
  // start, without probing the whole sequence again.
  std::unordered_map<std::string, std::int64_t> aux_suffix_next;
  // The first name among base, base_1, base_2, ... that is not a column yet;
  // the search goes on where the last one for this base stopped (names are
  // never removed), so each costs O(1) however many came before. The
  // caller registers the name as a column.
  std::string next_free_name(const std::string& base) {
    std::int64_t& k = aux_suffix_next.try_emplace(base, 0).first->second;
    for (;; ++k) {
      std::string name = k == 0 ? base : base + "_" + std::to_string(k);
      if (!var_indices.contains(name)) {
        ++k;
        return name;
      }
    }
  }
  // `name` itself when no column has it yet (no search state is kept for it:
  // one per flag would add up), else next_free_name(name). A model variable
  // may be spelled as a flag.
  std::string free_name(const std::string& name) { return var_indices.contains(name) ? next_free_name(name) : name; }
  std::vector<ColumnBounds> bounds;
  std::vector<double> c;                 // objective coefficient per column
  std::vector<std::vector<double>> A_eq;  // dense equality rows
  std::vector<double> b_eq;
  std::vector<std::vector<double>> A_ub;  // dense less-or-equal rows
  std::vector<double> b_ub;
  std::string results_varname = "results";
  // Absent (nullopt) until created: the base constructor creates both; a
  // derived generator leaves them to its build phases.
  std::optional<std::vector<int>> integrality;  // 1 integer, 0 continuous
  std::optional<Value> tuple_types;              // tuple type name -> fields

 protected:
  // For generators that set up the state themselves: everything empty,
  // data_dict None, integrality and tuple_types absent.
  SciPyCodeGeneratorBase() = default;
};

}  // namespace zarvo::sparse
