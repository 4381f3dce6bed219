// The LP/MPS writer for Python: `_write_problem_file` writes a problem
// record's arrays (read in place) to a file.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "sparse/base.hpp"
#include "sparse/problem_files.hpp"

namespace zarvo::bind {

namespace {

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Wide = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// `ensure` hands back the caller's own array when it is already contiguous doubles, else a
// converted copy, and an empty object when conversion fails, hence the test of `out` before its
// shape. Pointers taken from the result hold only while that result lives.
Floats floats(py::handle values, std::size_t n, const char* what) {
  Floats out = Floats::ensure(values);
  if (!out || out.ndim() != 1 || static_cast<std::size_t>(out.shape(0)) != n)
    throw py::value_error(std::string(what) + " must hold " + std::to_string(n) + " numbers");
  return out;
}

// An index array as it is when it holds 32-bit integers, else as 64-bit ones.
py::array indices(py::handle values, sparse::IndexView& view, const char* what) {
  py::array out = py::array::ensure(values);
  // An array with strides, such as a slice with a step, fails the contiguity test and is copied by
  // the 64-bit branch, since the view is read as one unbroken run.
  if (out && out.dtype().is(py::dtype::of<std::int32_t>()) && (out.flags() & py::array::c_style)) {
    view.wide = false;
  } else {
    out = Wide::ensure(values);
    if (!out) throw py::value_error(std::string(what) + " must be an array of whole numbers");
    view.wide = true;
  }
  if (out.ndim() != 1) throw py::value_error(std::string(what) + " must be one-dimensional");
  // The view borrows the array's memory, so the caller has to hold the returned array for as long
  // as it uses the view.
  view.data = out.data();
  return out;
}

// The arrays of one CSR block, checked: rows + 1 row starts that do not go
// down, every column in range. The arrays are kept alive in `keep`.
sparse::CsrView block(py::tuple triple, py::handle rhs, std::size_t columns, const char* what, py::list keep) {
  // The triple is read from its end: the row starts give the row count, which fixes the length of
  // the right-hand sides, and the column indices give the entry count, which fixes the length of
  // the values.
  if (triple.size() != 3) throw py::value_error(std::string(what) + " must be a (data, indices, indptr) triple");
  sparse::CsrView v;
  sparse::IndexView starts;
  py::array indptr = indices(triple[2], starts, what);
  const auto rows_plus = static_cast<std::size_t>(indptr.shape(0));
  // Without this test the unsigned subtraction below would wrap around. A block with no rows still
  // has one start: [0] gives 0 rows, [0, 2, 3] gives 2.
  if (rows_plus == 0) throw py::value_error(std::string(what) + " has no row starts");
  v.rows = rows_plus - 1;
  v.indptr = starts;
  Floats right = floats(rhs, v.rows, "the right-hand sides");
  v.rhs = right.data();
  py::array cols = indices(triple[1], v.indices, what);
  const auto nnz = static_cast<std::size_t>(cols.shape(0));
  Floats data = floats(triple[0], nnz, "the matrix values");
  v.data = data.data();
  // Starts of [0, 2, 3] need exactly 3 entries. With the ends pinned here and no start below the
  // one before it, each row's range lies within the entry arrays.
  if (starts[0] != 0 || static_cast<std::size_t>(starts[v.rows]) != nnz)
    throw py::value_error(std::string(what) + " does not hold its rows' entries");
  for (std::size_t r = 0; r < v.rows; ++r)
    if (starts[r + 1] < starts[r]) throw py::value_error(std::string(what) + " has rows that end before they start");
  for (std::size_t k = 0; k < nnz; ++k)
    if (v.indices[k] < 0 || static_cast<std::size_t>(v.indices[k]) >= columns)
      throw py::value_error(std::string(what) + " names a column out of range");
  // `v` holds bare pointers, and converted copies would be freed on return. `keep` shares the
  // caller's list object, so what is appended here outlasts this function.
  for (py::handle a : {py::handle(indptr), py::handle(cols), py::handle(data), py::handle(right)}) keep.append(a);
  return v;
}

// The names as texts in one table; true when they are the back end's own
// names, which its column registry keeps distinct.
bool name_table(py::handle names, sparse::NameTable& table) {
  if (py::isinstance<sparse::ColumnNameList>(names)) {
    const auto& list = names.cast<const sparse::ColumnNameList&>();
    table.reserve(list.size(), list.size() * 12);
    list.each([&](const std::string& name) { table.add(name); });
    return true;
  }
  py::sequence seq = py::reinterpret_borrow<py::sequence>(names);
  table.reserve(seq.size(), seq.size() * 12);
  for (py::handle name : seq) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
    // A str that has no UTF-8 form, such as one with a lone surrogate, leaves Python's own error
    // set, which is passed on. An object that is no str sets none and gets the TypeError.
    if (!text) {
      if (PyErr_Occurred()) throw py::error_already_set();
      throw py::type_error("every column name must be a text");
    }
    table.add(std::string_view(text, static_cast<std::size_t>(size)));
  }
  return false;
}

}  // namespace

void init_problem_files(py::module_& m) {
  m.def(
      "_write_problem_file",
      [](py::object path, bool lp, bool maximize, py::handle names, py::handle lower, py::handle upper, py::handle integrality,
         py::handle c, py::tuple a_eq, py::handle b_eq, py::tuple a_ub, py::handle b_ub, double offset,
         bool check_names) {
        sparse::NameTable table;
        const bool distinct = name_table(names, table);
        const std::size_t n = table.size();
        // This answer comes before the arrays are looked at, so a name that cannot be written
        // gives False even when an array is malformed.
        if (check_names && !sparse::names_writable_as_they_are(table, lp, distinct)) return false;
        py::list keep;
        sparse::ProblemView p;
        p.maximize = maximize;
        p.columns = n;
        // These three stay in scope until the lambda returns, as `p` only points into them.
        Floats costs = floats(c, n, "c"), lo = floats(lower, n, "the lower bounds"),
               up = floats(upper, n, "the upper bounds");
        p.c = costs.data();
        p.lower = lo.data();
        p.upper = up.data();
        std::vector<std::uint8_t> flags;
        flags.reserve(n);
        // Any true value is stored as 1. A truth test that raises gives -1, stored as 0, and its
        // pending exception ends the call before the file is opened.
        for (py::handle flag : integrality) flags.push_back(PyObject_IsTrue(flag.ptr()) > 0 ? 1 : 0);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (flags.size() != n) throw py::value_error("integrality must hold one flag per column");
        p.integer = flags.data();
        p.eq = block(a_eq, b_eq, n, "A_eq", keep);
        p.ub = block(a_ub, b_ub, n, "A_ub", keep);
        p.offset = offset;
        p.names = &table;

        // The file is created (or emptied) only now that the arrays have passed
        // their checks, so a refused record leaves an existing file as it was.
        const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
        const std::string file = encoded;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
          // `errno` is read here, so no other call may come between the failed `open` and this
          // one.
          PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
          throw py::error_already_set();
        }
        // A failed write ends the writing at once; the error is raised with the
        // interpreter's lock held again.
        int error = 0;
        {
          // The writing below touches no Python object: it reads the arrays through pointers and
          // the names from `table`, all kept alive by the enclosing scope.
          py::gil_scoped_release unlocked;
          struct WriteFailed {};
          try {
            sparse::FileText out([fd, &error](const char* data, std::size_t size) {
              // `write` may take fewer bytes than asked: if 4096 of 10000 go out, the loop goes on
              // with the remaining 5904. An interrupted call wrote nothing and is repeated with
              // the same range.
              while (size > 0) {
                const ssize_t written = ::write(fd, data, size);
                if (written < 0) {
                  if (errno == EINTR) continue;
                  error = errno;
                  throw WriteFailed{};
                }
                data += written;
                size -= static_cast<std::size_t>(written);
              }
            });
            if (lp) {
              sparse::write_lp_file(p, out);
            } else {
              sparse::write_mps_file(p, out);
            }
          } catch (const WriteFailed&) {
          } catch (...) {
            ::close(fd);
            // Rethrowing skips the `close` below, so the descriptor is closed first. `WriteFailed`
            // is swallowed instead and reaches that `close` with `error` set.
            throw;
          }
          // Some file systems report a failed write only when the file is closed.
          if (::close(fd) != 0 && error == 0) error = errno;
        }
        if (error != 0) {
          // `close` and taking the lock back may have changed `errno`, so the saved code is
          // restored for the call that builds the OSError from it.
          errno = error;
          PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
          throw py::error_already_set();
        }
        return true;
      },
      py::arg("path"), py::arg("lp"), py::arg("maximize"), py::arg("names"), py::arg("lower"), py::arg("upper"),
      py::arg("integrality"), py::arg("c"), py::arg("A_eq"), py::arg("b_eq"), py::arg("A_ub"), py::arg("b_ub"),
      py::arg("objective_offset"), py::arg("check_names"),
      "Writes the problem as an LP (lp) or MPS file at `path` (created or replaced). With "
      "`check_names`, writes nothing and returns False when some name cannot stand in the "
      "format as it is (see _names_writable_as_they_are); True when written.");
}

}  // namespace zarvo::bind
