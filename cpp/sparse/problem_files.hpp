// LP and MPS files of a linear problem, written straight from its arrays:
// the costs, the column bounds, the integrality flags and the two CSR row
// blocks (equalities, then inequalities "row <= rhs"), with the column
// names. The files read back into HiGHS as the same problem: the sense, the
// objective constant, every column (also one that appears nowhere else, with
// its bounds and kind) and every row (also one without entries). Numbers
// are written in their shortest round-trip form, so that a reader gets the
// very same doubles back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::sparse {

// An index array of 32- or 64-bit integers, read in place.
struct IndexView {
  const void* data = nullptr;
  bool wide = false;
  std::int64_t operator[](std::size_t k) const {
    return wide ? static_cast<const std::int64_t*>(data)[k] : static_cast<const std::int32_t*>(data)[k];
  }
};

// Rows r: the values data[indptr[r]:indptr[r + 1]] in the columns
// indices[indptr[r]:indptr[r + 1]], and the right-hand side rhs[r].
struct CsrView {
  std::size_t rows = 0;
  const double* data = nullptr;
  IndexView indices;
  IndexView indptr;  // rows + 1 entries (none needed when rows == 0)
  const double* rhs = nullptr;
};

// Column names in one buffer: name k is chars[ends[k - 1]:ends[k]].
class NameTable {
 public:
  void reserve(std::size_t names, std::size_t chars) {
    ends_.reserve(names);
    chars_.reserve(chars);
  }
  void add(std::string_view name) {
    chars_.append(name);
    ends_.push_back(chars_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(chars_).substr(begin, ends_[k] - begin);
  }

 private:
  std::string chars_;
  std::vector<std::size_t> ends_;
};

struct ProblemView {
  bool maximize = false;
  std::size_t columns = 0;
  // The costs in minimisation form (negated for a maximisation), as the
  // problem record keeps them; the files carry the model's own costs.
  const double* c = nullptr;
  const double* lower = nullptr;  // -inf: no lower bound
  const double* upper = nullptr;  // +inf: no upper bound
  const std::uint8_t* integer = nullptr;  // 1 for an integer column
  CsrView eq;
  CsrView ub;
  double offset = 0.0;  // in the model's own sense
  const NameTable* names = nullptr;
};

// Whether every name can stand as it is in an LP file (lp) or an MPS file,
// and no name repeats. LP: printable ASCII without blanks and without the
// characters the format gives a meaning ('*+-/:<=>[\]^`|), not starting
// with a digit or a period (".5" reads as a number), and not one of the
// format's keywords (an LP reader takes
// "end", "bounds", "inf", "st", ... for what they say, in any letter case).
// MPS: printable ASCII without blanks. Names outside ASCII are left to the
// caller's full check (false).
bool names_writable_as_they_are(const std::vector<std::string_view>& names, bool lp);
// `distinct`: the names are known to be distinct (the back end's column
// registry refuses a repeated name), so only their texts are checked.
bool names_writable_as_they_are(const NameTable& names, bool lp, bool distinct = false);

// Whether `name` is a keyword of the LP format (compared without letter case).
bool is_lp_keyword(std::string_view name);

// Buffered output: the text grows in a buffer that goes to `sink` in large
// pieces (and at the end).
class FileText {
 public:
  explicit FileText(std::function<void(const char*, std::size_t)> sink, std::size_t chunk = 1 << 20)
      : sink_(std::move(sink)), chunk_(chunk) {
    buf_.reserve(chunk + 4096);
  }
  std::string& text() { return buf_; }
  void maybe_flush() {
    if (buf_.size() >= chunk_) flush();
  }
  void flush() {
    if (!buf_.empty()) sink_(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  std::function<void(const char*, std::size_t)> sink_;
  std::size_t chunk_;
  std::string buf_;
};

void write_lp_file(const ProblemView& p, FileText& out);
void write_mps_file(const ProblemView& p, FileText& out);

// The shortest text that reads back as `d` ("inf" and "-inf" for the
// infinities).
void append_double(std::string& out, double d);

}  // namespace zarvo::sparse
