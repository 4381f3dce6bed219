#include "sparse/problem_files.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace zarvo::sparse {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Row names: the equality rows first, then the inequality rows.
void append_row_name(std::string& out, std::size_t k) {
  char buf[24];
  out += 'r';
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, k).ptr - buf));
}

// "+v" or "-v", as LP terms and right-hand sides are written.
void append_signed(std::string& out, double d) {
  if (std::signbit(d)) {
    out += '-';
    append_double(out, -d);
  } else {
    out += '+';
    append_double(out, d);
  }
}

char lower_ascii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

template <class Names>
bool writable(const Names& names, std::size_t count, bool lp, bool distinct) {
  if (count >= std::numeric_limits<std::uint32_t>::max()) return false;
  // The bytes a name may hold: printable ASCII without blanks (so no byte
  // outside ASCII), in LP files without the characters the format gives a
  // meaning.
  std::array<bool, 256> allowed{};
  for (int ch = '!'; ch <= '~'; ++ch) allowed[static_cast<std::size_t>(ch)] = true;
  if (lp)
    for (char ch : std::string_view("'*+-/:<=>[\\]^`|")) allowed[static_cast<unsigned char>(ch)] = false;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view name = names[k];
    if (name.empty()) return false;
    for (char ch : name)
      if (!allowed[static_cast<unsigned char>(ch)]) return false;
    if (lp && ((name[0] >= '0' && name[0] <= '9') || name[0] == '.' || is_lp_keyword(name))) return false;
  }
  if (distinct) return true;
  // No name twice: an open-addressing table of positions (no node per name).
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  std::vector<std::uint32_t> slots(size, 0);  // position + 1; 0 is free
  const std::hash<std::string_view> hash;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view name = names[k];
    std::size_t at = hash(name) & (size - 1);
    while (slots[at] != 0) {
      if (names[slots[at] - 1] == name) return false;
      at = (at + 1) & (size - 1);
    }
    slots[at] = static_cast<std::uint32_t>(k + 1);
  }
  return true;
}

// Whether column j has a cost or a stored entry in some row.
std::vector<std::uint8_t> columns_in_use(const ProblemView& p) {
  std::vector<std::uint8_t> used(p.columns, 0);
  for (std::size_t j = 0; j < p.columns; ++j) used[j] = p.c[j] != 0.0;
  for (const CsrView* block : {&p.eq, &p.ub}) {
    if (block->rows == 0) continue;
    const auto nnz = static_cast<std::size_t>(block->indptr[block->rows]);
    for (std::size_t k = 0; k < nnz; ++k) used[static_cast<std::size_t>(block->indices[k])] = 1;
  }
  return used;
}

bool is_binary(const ProblemView& p, std::size_t j) {
  return p.integer[j] && p.lower[j] == 0.0 && p.upper[j] == 1.0;
}

// Terms of one LP line, broken into lines of about 250 characters (some
// readers refuse longer lines); a continuation line starts with a blank.
class LpLine {
 public:
  explicit LpLine(FileText& out) : out_(out), s_(out.text()), start_(s_.size()) {}
  void term(double v, std::string_view name) {
    if (s_.size() - start_ > 250) {
      s_ += '\n';
      start_ = s_.size();
    }
    s_ += ' ';
    append_signed(s_, v);
    s_ += ' ';
    s_ += name;
  }
  void end() {
    s_ += '\n';
    out_.maybe_flush();
    start_ = s_.size();
  }

 private:
  FileText& out_;
  std::string& s_;
  std::size_t start_;
};

void lp_rows(const ProblemView& p, const CsrView& block, const char* relation, std::size_t& row, FileText& out) {
  std::string& s = out.text();
  LpLine line(out);
  for (std::size_t r = 0; r < block.rows; ++r, ++row) {
    s += ' ';
    append_row_name(s, row);
    s += ':';
    const auto end = static_cast<std::size_t>(block.indptr[r + 1]);
    for (auto k = static_cast<std::size_t>(block.indptr[r]); k < end; ++k)
      line.term(block.data[k], (*p.names)[static_cast<std::size_t>(block.indices[k])]);
    s += ' ';
    s += relation;
    s += ' ';
    append_signed(s, block.rhs[r]);
    line.end();
  }
}

// The bound line of column j ("" when the column keeps the default [0, inf)
// and needs no declaration).
void lp_bound(const ProblemView& p, std::size_t j, bool used, std::string& s) {
  const double lo = p.lower[j], up = p.upper[j];
  const std::string_view name = (*p.names)[j];
  if (p.integer[j] && is_binary(p, j)) return;  // the bin section sets [0, 1]
  // " name op value": a column bounded on one side, or fixed.
  auto one_side = [&](const char* op, double value) {
    s += ' ';
    s += name;
    s += op;
    append_double(s, value);
    s += '\n';
  };
  if (lo == -kInf && up == kInf) {
    s += ' ';
    s += name;
    s += " free\n";
  } else if (lo == up) {
    one_side(" = ", lo);
  } else if (lo == 0.0 && up == kInf) {
    // The default bounds. A continuous column that appears nowhere else is
    // declared here, or a reader would not know it (an integer one stands in
    // the gen section).
    if (used || p.integer[j]) return;
    s += ' ';
    s += name;
    s += " >= 0\n";
  } else if (lo == 0.0 && up >= 0.0) {
    one_side(" <= ", up);
  } else if (up == kInf) {
    one_side(" >= ", lo);
  } else {
    // Both sides, also a lower bound 0 under a negative upper bound (a reader
    // may take a lone negative upper bound as freeing the lower side).
    s += ' ';
    append_double(s, lo);
    s += " <= ";
    s += name;
    s += " <= ";
    append_double(s, up);
    s += '\n';
  }
}

// MPS: a field padded to at least `width` characters, then two blanks.
void mps_field(std::string& s, std::string_view text, std::size_t width = 8) {
  s += text;
  if (text.size() < width) s.append(width - text.size(), ' ');
  s += "  ";
}

void mps_entry(std::string& s, std::string_view column, std::string_view row, double v) {
  s += "    ";
  mps_field(s, column);
  mps_field(s, row);
  append_double(s, v);
  s += '\n';
}

void mps_bound(std::string& s, const char* kind, std::string_view name, const double* v) {
  s += ' ';
  s += kind;
  s += " BOUND     ";
  if (v) {
    mps_field(s, name);
    append_double(s, *v);
  } else {
    s += name;
  }
  s += '\n';
}

void mps_bounds(const ProblemView& p, std::size_t j, std::string& s) {
  const double lo = p.lower[j], up = p.upper[j];
  const std::string_view name = (*p.names)[j];
  const bool integer = p.integer[j] != 0;
  if (integer && is_binary(p, j)) return mps_bound(s, "BV", name, nullptr);
  if (lo == -kInf && up == kInf) return mps_bound(s, "FR", name, nullptr);
  if (lo == up) return mps_bound(s, "FX", name, &lo);
  const char* lower_kind = integer ? "LI" : "LO";
  const char* upper_kind = integer ? "UI" : "UP";
  // An integer column between the markers without bounds is taken for a
  // binary by some readers: its lower bound 0 is written when it has no
  // upper bound. A negative upper bound over the lower bound 0 comes first,
  // and the 0 after it (a reader may take a lone negative upper bound as
  // freeing the lower side).
  const bool zero_after = lo == 0.0 && up < 0.0;
  if (lo == -kInf) {
    mps_bound(s, "MI", name, nullptr);
  } else if ((lo != 0.0 || (integer && up == kInf)) && !zero_after) {
    mps_bound(s, lower_kind, name, &lo);
  }
  if (up != kInf) mps_bound(s, upper_kind, name, &up);
  if (zero_after) mps_bound(s, lower_kind, name, &lo);
}

}  // namespace

void append_double(std::string& out, double d) {
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  char buf[32];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, d).ptr - buf));
}

bool is_lp_keyword(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kKeywords = {
      "min",   "minimize", "minimum", "max",      "maximize", "maximum", "st",   "s.t.",
      "st.",   "bound",    "bounds",  "inf",      "infinity", "free",    "gen",  "general",
      "generals", "bin",   "binary",  "binaries", "semi",     "semis",   "sos",  "end"};
  if (name.size() > 8) return false;
  char lowered[8];
  for (std::size_t k = 0; k < name.size(); ++k) lowered[k] = lower_ascii(name[k]);
  const std::string_view text(lowered, name.size());
  for (std::string_view keyword : kKeywords)
    if (keyword == text) return true;
  return false;
}

bool names_writable_as_they_are(const std::vector<std::string_view>& names, bool lp) {
  return writable(names, names.size(), lp, false);
}

bool names_writable_as_they_are(const NameTable& names, bool lp, bool distinct) {
  return writable(names, names.size(), lp, distinct);
}

void write_lp_file(const ProblemView& p, FileText& out) {
  std::string& s = out.text();
  const double sign = p.maximize ? -1.0 : 1.0;
  s += "\\ LP file written by Zarvo\n";
  s += p.maximize ? "max\n" : "min\n";
  s += " obj:";
  {
    LpLine line(out);
    for (std::size_t j = 0; j < p.columns; ++j)
      if (p.c[j] != 0.0) line.term(sign * p.c[j], (*p.names)[j]);
    if (p.offset != 0.0) {
      s += ' ';
      append_signed(s, p.offset);
    }
    line.end();
  }
  s += "st\n";
  std::size_t row = 0;
  lp_rows(p, p.eq, "=", row, out);
  lp_rows(p, p.ub, "<=", row, out);

  const std::vector<std::uint8_t> used = columns_in_use(p);
  bool header = false;
  for (std::size_t j = 0; j < p.columns; ++j) {
    const std::size_t before = s.size();
    lp_bound(p, j, used[j] != 0, s);
    if (s.size() != before && !header) {
      s.insert(before, "bounds\n");
      header = true;
    }
    out.maybe_flush();
  }
  for (int pass = 0; pass < 2; ++pass) {
    const bool binaries = pass == 0;
    header = false;
    for (std::size_t j = 0; j < p.columns; ++j) {
      if (!p.integer[j] || is_binary(p, j) != binaries) continue;
      if (!header) {
        s += binaries ? "bin\n" : "gen\n";
        header = true;
      }
      s += ' ';
      s += (*p.names)[j];
      s += '\n';
      out.maybe_flush();
    }
  }
  s += "end\n";
  out.flush();
}

void write_mps_file(const ProblemView& p, FileText& out) {
  std::string& s = out.text();
  const double sign = p.maximize ? -1.0 : 1.0;
  const std::size_t m = p.eq.rows + p.ub.rows;
  s += "NAME\n";
  if (p.maximize) s += "OBJSENSE\n    MAX\n";
  s += "ROWS\n N  Obj\n";
  std::string row_name;
  for (std::size_t r = 0; r < m; ++r) {
    s += r < p.eq.rows ? " E  " : " L  ";
    append_row_name(s, r);
    s += '\n';
    out.maybe_flush();
  }

  // The entries by column: the rows hold them by row.
  std::vector<std::size_t> start(p.columns + 1, 0);
  for (const CsrView* block : {&p.eq, &p.ub}) {
    if (block->rows == 0) continue;
    const auto nnz = static_cast<std::size_t>(block->indptr[block->rows]);
    for (std::size_t k = 0; k < nnz; ++k) ++start[static_cast<std::size_t>(block->indices[k]) + 1];
  }
  for (std::size_t j = 0; j < p.columns; ++j) start[j + 1] += start[j];
  std::vector<std::size_t> rows(start[p.columns]);
  std::vector<double> values(start[p.columns]);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    std::size_t row = 0;
    for (const CsrView* block : {&p.eq, &p.ub}) {
      for (std::size_t r = 0; r < block->rows; ++r, ++row) {
        const auto end = static_cast<std::size_t>(block->indptr[r + 1]);
        for (auto k = static_cast<std::size_t>(block->indptr[r]); k < end; ++k) {
          const std::size_t at = fill[static_cast<std::size_t>(block->indices[k])]++;
          rows[at] = row;
          values[at] = block->data[k];
        }
      }
    }
  }

  s += "COLUMNS\n";
  bool inside = false;
  std::size_t markers = 0;
  auto marker = [&](const char* kind) {
    char buf[24];
    s += "    MARK";
    const auto* end = std::to_chars(buf, buf + sizeof buf, markers++).ptr;
    const std::size_t digits = static_cast<std::size_t>(end - buf);
    if (digits < 4) s.append(4 - digits, '0');
    s.append(buf, digits);
    s += "  'MARKER'                 '";
    s += kind;
    s += "'\n";
  };
  for (std::size_t j = 0; j < p.columns; ++j) {
    const bool integer = p.integer[j] != 0;
    if (integer != inside) {
      marker(integer ? "INTORG" : "INTEND");
      inside = integer;
    }
    const std::string_view name = (*p.names)[j];
    const double cost = sign * p.c[j] + 0.0;  // no "-0" for a cost 0 of a maximisation
    // A column without cost and entries still gets a line, so that it exists.
    if (cost != 0.0 || start[j] == start[j + 1]) mps_entry(s, name, "Obj", cost);
    for (std::size_t k = start[j]; k < start[j + 1]; ++k) {
      row_name.clear();
      append_row_name(row_name, rows[k]);
      mps_entry(s, name, row_name, values[k]);
    }
    out.maybe_flush();
  }
  if (inside) marker("INTEND");

  s += "RHS\n";
  // The objective's constant c0 stands as the right-hand side -c0 of the
  // objective row.
  if (p.offset != 0.0) mps_entry(s, "RHS_V", "Obj", -p.offset);
  std::size_t row = 0;
  for (const CsrView* block : {&p.eq, &p.ub}) {
    for (std::size_t r = 0; r < block->rows; ++r, ++row) {
      if (block->rhs[r] == 0.0) continue;
      row_name.clear();
      append_row_name(row_name, row);
      mps_entry(s, "RHS_V", row_name, block->rhs[r]);
      out.maybe_flush();
    }
  }

  s += "BOUNDS\n";
  for (std::size_t j = 0; j < p.columns; ++j) {
    mps_bounds(p, j, s);
    out.maybe_flush();
  }
  s += "ENDATA\n";
  out.flush();
}

}  // namespace zarvo::sparse
