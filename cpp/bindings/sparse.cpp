// SciPyCSCCodeGenerator for Python (module zarvo.sparse_backend). The class
// derives from SciPyCodeGeneratorBase in C++ and in Python, and inherits its
// read-only state attributes; the dense matrices are built from the sparse
// rows only when Python reads them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/columns.hpp"
#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "bindings/parsed_model.hpp"
#include "bindings/log_sink.hpp"
#include "core/logging.hpp"
#include "core/pyformat.hpp"
#include "core/solution_text.hpp"
#include "core/value.hpp"
#include "sparse/generator.hpp"
#include "sparse/node_access.hpp"
#include "sparse/problem_files.hpp"
#include "sparse/rows/parallel_loops.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::bind {

namespace {

using sparse::SciPyCSCCodeGenerator;

LogSink* module_sink() {
  static LogSink* sink = new PyLogSink("zarvo.sparse_backend");  // lives as long as the process
  return sink;
}

py::object default_logger() {
  py::module_ logging = py::module_::import("logging");
  py::object logger = logging.attr("getLogger")("SciPyCSCCodeGenerator");
  if (!logger.attr("hasHandlers")().cast<bool>()) {
    py::object handler = logging.attr("StreamHandler")();
    handler.attr("setFormatter")(logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s"));
    logger.attr("addHandler")(handler);
  }
  logger.attr("setLevel")(logging.attr("INFO"));
  return logger;
}

// A new reference as a list item; a failed allocation raises.
PyObject* item(PyObject* made) {
  if (!made) throw py::error_already_set();
  return made;
}

// Arrays of more than this many bytes are filled by several threads.
constexpr std::size_t kFillInParts = std::size_t{1} << 20;

template <class T>
py::array_t<T> array_of(const std::vector<T>& v) {
  py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
  T* to = out.mutable_data();
  const T* from = v.data();
  sparse::for_parts(v.size(), kFillInParts / sizeof(T), [to, from](std::size_t begin, std::size_t end) {
    if (end > begin) std::memcpy(to + begin, from + begin, (end - begin) * sizeof(T));
  });
  return out;
}

// Index arrays in 32 bits where every index fits, as SciPy's sparse matrices
// keep them; SciPy would otherwise make a narrowed copy of each.
py::array index_array(const std::vector<std::int64_t>& v, bool narrow) {
  if (!narrow) return array_of(v);
  py::array_t<std::int32_t> out(static_cast<py::ssize_t>(v.size()));
  std::int32_t* to = out.mutable_data();
  const std::int64_t* from = v.data();
  sparse::for_parts(v.size(), kFillInParts / sizeof(std::int32_t), [to, from](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) to[k] = static_cast<std::int32_t>(from[k]);
  });
  return out;
}

py::tuple csr_triple(const sparse::RowStore& rows, std::size_t columns) {
  constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
  const bool narrow = rows.indices().size() <= kMax && rows.size() <= kMax && columns <= kMax;
  return py::make_tuple(array_of(rows.data()), index_array(rows.indices(), narrow),
                        index_array(rows.indptr(), narrow));
}

py::list names_list(const sparse::ColumnNameList& names) {
  py::list out(names.size());
  std::size_t k = 0;
  names.each([&](const std::string& name) { PyList_SET_ITEM(out.ptr(), k++, str_to_python(name).release().ptr()); });
  return out;
}

// The record of a finished build, read from the generator's state. Values
// that the build made are numbers, canonical rows and texts already; they
// are handed over as they are when the core finds them in the record's form.
// A problem that is not goes through the record's checking constructor,
// which reports it.
py::object to_linear_problem(const SciPyCSCCodeGenerator& g) {
  if (!g.integrality) throw py::attribute_error("'SciPyCSCCodeGenerator' object has no attribute 'integrality'");
  const std::vector<int>& flags = *g.integrality;
  const std::size_t n = g.var_names.size();
  py::list integrality(flags.size());
  {
    // 0 and 1 are Python's shared small integers: each item takes a
    // reference to one of the two instead of asking for the number anew.
    py::int_ zero(0), one(1);
    for (std::size_t k = 0; k < flags.size(); ++k) {
      const int f = flags[k];
      PyObject* v = f == 0 ? zero.ptr() : f == 1 ? one.ptr() : item(PyLong_FromLong(f));
      if (f == 0 || f == 1) Py_INCREF(v);
      PyList_SET_ITEM(integrality.ptr(), k, v);
    }
  }

  // (n, 2) in column order: the lower sides, then the upper sides, each one
  // contiguous array as the solver takes them.
  py::array_t<double, py::array::f_style> columns({static_cast<py::ssize_t>(n), py::ssize_t{2}});
  const bool trusted = g.record_in_problem_form(columns.mutable_data());
  py::object bounds = trusted ? py::object(columns) : py::object(bound_pairs(g.bounds));
  // The column names stay C++ texts (or grids) until they are read: the
  // solver does not need them, so a large record makes its Python texts only
  // when someone asks for the names (after the solve, for the solution).
  py::object names = trusted ? py::cast(sparse::ColumnNameList(g.var_names)) : py::object(names_list(g.var_names));

  py::object cls = py::module_::import("zarvo.linear_problem").attr("LinearProblem");
  py::object problem = cls.attr(trusted ? "from_checked_csr" : "from_csr")(
      py::arg("sense") = g.problem_sense(), py::arg("var_names") = names, py::arg("bounds") = bounds,
      py::arg("integrality") = integrality, py::arg("c") = array_of(g.c), py::arg("A_eq") = csr_triple(g.eq_rows, n),
      py::arg("b_eq") = array_of(g.b_eq), py::arg("A_ub") = csr_triple(g.ub_rows, n),
      py::arg("b_ub") = array_of(g.b_ub), py::arg("objective_offset") = g.obj_const_offset);
  // The rows whose big-M rests on BIG_M_DEFAULT, for the solve, which never
  // reports an answer that rests on them: (M, names of the columns without
  // the bound, less-or-equal row, model line or 0, the bound each of those
  // columns lacks: "lower" or "upper").
  py::list assumed;
  for (const auto& note : g.assumed_big_m) {
    py::list names, sides;
    for (const std::string& name : note.columns) names.append(name);
    for (const bool lower : note.lacks_lower) sides.append(lower ? "lower" : "upper");
    assumed.append(py::make_tuple(note.m, names, note.row, note.line, sides));
  }
  problem.attr("_assumed_big_m") = assumed;
  return problem;
}

// The column names of a record, as the record holds them: a name list of the
// core (`_ColumnNames`) or a Python list of texts.
std::vector<std::string> column_names_of(py::handle names) {
  std::vector<std::string> out;
  if (py::isinstance<sparse::ColumnNameList>(names)) {
    const auto& list = names.cast<const sparse::ColumnNameList&>();
    out.reserve(list.size());
    list.each([&](const std::string& name) { out.push_back(name); });
  } else {
    for (py::handle name : names) out.push_back(utf8_of(name));
  }
  return out;
}

// The solution values: one float per column, read in place.
py::array_t<double, py::array::c_style | py::array::forcecast> solution_values(py::handle x, std::size_t n) {
  auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x);
  if (!values || values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != n)
    throw py::value_error("the solution needs one value per column");
  return values;
}

// The solution mapping {name: value} as json.dumps(indent=2, sort_keys=True)
// writes it one level deep: keys in Python's order of texts (code points,
// which is the byte order of their UTF-8 form), a repeated name with the
// value of its last column (as a dict assigned column by column keeps it).
// The columns in the order of their names: by the names' first eight bytes
// as one number (big-endian, padded with zeros, which orders as the bytes
// do), then by the whole names, then by column: the order of a stable sort
// by name, with most comparisons made on numbers held side by side instead
// of on texts spread in memory.
std::vector<std::uint32_t> name_order(const std::vector<std::string>& names) {
  struct Key {
    std::uint64_t head;
    std::uint32_t column;
  };
  std::vector<Key> keys(names.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string& name = names[k];
    std::uint64_t head = 0;
    for (std::size_t b = 0; b < 8; ++b)
      head = (head << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
    keys[k] = Key{head, static_cast<std::uint32_t>(k)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = names[a.column].compare(names[b.column]);
    return c != 0 ? c < 0 : a.column < b.column;
  });
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].column;
  return order;
}

// The column names spelled and put in the order of the solution's JSON,
// made ahead of the values (while the solver runs).
struct SolutionLayout {
  std::vector<std::string> names;
  std::vector<std::uint32_t> order;
};

// The text of the pieces as a Python str, or with `as_bytes` as its UTF-8
// bytes when the text is UTF-8 as it stands (no lone surrogates, no bytes
// that are no UTF-8: decoded and encoded again it gives these bytes back);
// else as the str that str_to_python makes of it. The pieces are copied
// once, into the object's own buffer.
py::object text_object(const TextPieces& pieces, bool as_bytes) {
  const auto size = static_cast<Py_ssize_t>(total_size(pieces));
  auto made = [](PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
  };
  bool ascii = false;
  if (!as_bytes) {
    py::object text = made(PyUnicode_New(size, 127));
    if (size == 0) return text;
    char* to = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.ptr()));
    {
      py::gil_scoped_release unlocked;
      ascii = copy_pieces(pieces, to);
    }
    if (ascii) return text;
  } else {
    py::object bytes = made(PyBytes_FromStringAndSize(nullptr, size));
    char* to = PyBytes_AS_STRING(bytes.ptr());
    {
      py::gil_scoped_release unlocked;
      ascii = copy_pieces(pieces, to);
    }
    if (ascii) return bytes;
    if (PyObject* decoded = PyUnicode_DecodeUTF8(to, size, "strict")) {
      Py_DECREF(decoded);
      return bytes;
    }
    PyErr_Clear();
  }
  return str_to_python(joined(pieces));
}

// The layout given, else one made now from `names`.
const SolutionLayout& layout_of(py::handle names, py::handle given, SolutionLayout& made, bool ordered) {
  if (!given.is_none()) {
    const auto& layout = given.cast<const SolutionLayout&>();
    if (layout.names.size() != static_cast<std::size_t>(py::len(names)))
      throw py::value_error("the layout is not one of these names");
    return layout;
  }
  made.names = column_names_of(names);
  if (ordered) {
    py::gil_scoped_release unlocked;
    made.order = name_order(made.names);
  }
  return made;
}

// The constraint nodes of a model given as dicts, as the build left them.
// The build rewrites a constraint node in place where its sides are in
// parentheses or it compares a comparison with true or false; a model held
// in the core holds the rewritten nodes after the build, and so does the
// caller's dict of a model given as dicts: the entries "op", "left" and
// "right" that the build changed are written into the caller's own node
// objects, top-level constraints and the bodies of forall blocks alike.
void write_back_rewritten_constraint(py::handle py_node, const Value& node);

void write_back_rewritten_constraints(py::handle py_nodes, const Value& nodes) {
  if (!PyList_Check(py_nodes.ptr()) || !nodes.is_list()) return;
  const auto& items = nodes.items();
  if (static_cast<std::size_t>(PyList_GET_SIZE(py_nodes.ptr())) != items.size()) return;
  for (std::size_t i = 0; i < items.size(); ++i)
    write_back_rewritten_constraint(PyList_GET_ITEM(py_nodes.ptr(), static_cast<Py_ssize_t>(i)), items[i]);
}

void write_back_rewritten_constraint(py::handle py_node, const Value& node) {
  if (!PyDict_Check(py_node.ptr()) || !node.is_dict()) return;
  PyObject* d = py_node.ptr();
  const std::string_view type = sparse::node_type(node);
  if (type == "forall_constraint") {
    const Value* one = node.get("constraint");
    PyObject* py_one = PyDict_GetItemString(d, "constraint");
    if (one && py_one) write_back_rewritten_constraint(py_one, *one);
    const Value* many = node.get("constraints");
    PyObject* py_many = PyDict_GetItemString(d, "constraints");
    if (many && py_many) write_back_rewritten_constraints(py_many, *many);
    return;
  }
  if (type != "constraint") return;
  // Only a node whose sides the rewrite takes is looked at.
  auto kind_is = [d](const char* key, const char* kind) {
    PyObject* side = PyDict_GetItemString(d, key);
    PyObject* t = side && PyDict_Check(side) ? PyDict_GetItemString(side, "type") : nullptr;
    return t && PyUnicode_Check(t) && PyUnicode_CompareWithASCIIString(t, kind) == 0;
  };
  if (!kind_is("left", "parenthesized_expression") && !kind_is("right", "parenthesized_expression") &&
      !kind_is("right", "boolean_literal"))
    return;
  py::dict py_dict = py::reinterpret_borrow<py::dict>(py_node);
  for (const char* key : {"op", "left", "right"}) {
    const Value* now = node.get(std::string_view(key));
    if (!now) continue;
    py::object value = to_python(*now);
    PyObject* was = PyDict_GetItemString(d, key);
    if (!was || !py::reinterpret_borrow<py::object>(was).equal(value)) py_dict[key] = value;
  }
}

// Runs one build of the generator of a model given as dicts, then writes the
// constraints it rewrote into the caller's dicts, also when the build fails.
template <class Build>
auto build_writing_back(py::object self, SciPyCSCCodeGenerator& g, Build&& build) {
  py::object ast = py::reinterpret_borrow<py::dict>(self.attr("__dict__")).attr("get")("ast");
  const bool dicts = PyDict_Check(ast.ptr()) && !held_model(ast);
  auto write_back = [&] {
    if (!dicts) return;
    const Value* constraints = g.ast.get("constraints");
    PyObject* py_constraints = PyDict_GetItemString(ast.ptr(), "constraints");
    if (constraints && py_constraints) write_back_rewritten_constraints(py_constraints, *constraints);
  };
  try {
    auto out = build();
    write_back();
    return out;
  } catch (...) {
    try {
      write_back();
    } catch (...) {
      // The build's own error is the one reported.
    }
    throw;
  }
}

}  // namespace

void init_sparse(py::module_& m) {
  using Gen = SciPyCSCCodeGenerator;
  py::class_<Gen, sparse::SciPyCodeGeneratorBase> cls(m, "SciPyCSCCodeGenerator", py::dynamic_attr(),
                                                      "Sparse (CSR) SciPy/HiGHS code generator.");
  cls.attr("__module__") = "zarvo.sparse_backend";

  using Names = sparse::ColumnNameList;
  py::class_<Names>(m, "_ColumnNames", "Column names of a built problem, made into texts on request.")
      .def("__len__", [](const Names& names) { return names.size(); })
      .def("tolist", [](const Names& names) { return names_list(names); })
      // Copies and pickles of a record carry the names as a list of texts.
      .def(py::pickle([](const Names& names) { return py::make_tuple(names_list(names)); },
                      [](const py::tuple& state) {
                        Names names;
                        for (py::handle name : state[0].cast<py::list>()) names.push_back(utf8_of(name));
                        return names;
                      }));


  // The solve's texts made from the solution arrays: what a Python loop over
  // a million columns would spend seconds on.
  py::class_<SolutionLayout>(m, "_SolutionLayout",
                             "Column names spelled and ordered for the solution's JSON, made ahead.");
  m.def("_solution_layout",
        [](py::handle names) {
          auto layout = std::make_unique<SolutionLayout>();
          if (py::isinstance<Names>(names)) {
            // A copy of the core's list (grids stay grids): spelled and
            // ordered without holding the interpreter, so that this runs
            // beside the solver.
            const Names own = names.cast<const Names&>();
            py::gil_scoped_release unlocked;
            layout->names.reserve(own.size());
            own.each([&](const std::string& name) { layout->names.push_back(name); });
            layout->order = name_order(layout->names);
          } else {
            layout->names = column_names_of(names);
            py::gil_scoped_release unlocked;
            layout->order = name_order(layout->names);
          }
          return layout;
        },
        py::arg("names"),
        "The names spelled and ordered for `_results_json` and `_solution_lines`.");
  m.def("_results_json",
        [](py::dict record, py::handle names, py::handle x, py::handle layout_given, bool as_bytes) {
          SolutionLayout made;
          const SolutionLayout& layout = layout_of(names, layout_given, made, true);
          const std::vector<std::string>& spelled = layout.names;
          const auto values = solution_values(x, spelled.size());
          const double* v = values.data();
          // The record without its solution, with a marker where the solution goes.
          static const std::string kMarker = std::string("\0zarvo solution\0", 16);
          Value out = to_value(record);
          out.as_dict().set("solution", Value::str(kMarker));
          TextPieces pieces;
          {
            py::gil_scoped_release unlocked;
            std::string text = json_dumps(out, JsonStyle::CliPretty);
            std::string marker_json = "\n  \"solution\": ";
            json_str_into(marker_json, kMarker);
            const std::size_t at = text.find(marker_json);
            if (at == std::string::npos) throw std::logic_error("the solution's place was not found");
            // The record's text before the solution, the solution's pieces, the rest.
            pieces = solution_json(spelled, layout.order, v, text_threads(spelled.size()));
            pieces.insert(pieces.begin(), text.substr(0, at) + "\n  \"solution\": ");
            pieces.push_back(text.substr(at + marker_json.size()));
          }
          return text_object(pieces, as_bytes);
        },
        py::arg("record"), py::arg("names"), py::arg("x"), py::arg("layout") = py::none(),
        py::arg("as_bytes") = false,
        "json.dumps(record with 'solution' = {name: x[i]}, indent=2, sort_keys=True, default=str), "
        "written from the names and the array without the solution mapping (with `as_bytes`, its "
        "UTF-8 bytes).");
  m.def("_solution_lines",
        [](py::handle names, py::handle x, py::handle layout_given, bool as_bytes) {
          SolutionLayout made;
          const std::vector<std::string>& spelled = layout_of(names, layout_given, made, false).names;
          const auto values = solution_values(x, spelled.size());
          const double* v = values.data();
          TextPieces pieces;
          {
            py::gil_scoped_release unlocked;
            pieces = solution_lines(spelled, v, text_threads(spelled.size()));
          }
          return text_object(pieces, as_bytes);
        },
        py::arg("names"), py::arg("x"), py::arg("layout") = py::none(), py::arg("as_bytes") = false,
        "The lines 'name: value' of the columns whose value exceeds 1e-8 in size, joined by newlines "
        "(with `as_bytes`, their UTF-8 bytes when the text is UTF-8 as it stands, else the text).");

  m.attr("_PARALLEL_TEXT_COLUMNS") = kParallelTextColumns;
  m.def("_float_array",
        [](py::handle values) -> py::object {
          // The solver's values come as a list of floats: read in one pass,
          // without numpy's look at each item's type first.
          if (PyList_CheckExact(values.ptr())) {
            const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
            py::array_t<double> out(n);
            double* to = out.mutable_data();
            Py_ssize_t k = 0;
            for (; k < n; ++k) {
              PyObject* value = PyList_GET_ITEM(values.ptr(), k);
              if (!PyFloat_CheckExact(value)) break;
              to[k] = PyFloat_AS_DOUBLE(value);
            }
            if (k == n) return out;
          }
          return py::module_::import("numpy").attr("array")(values, py::arg("dtype") = "float64");
        },
        py::arg("values"), "numpy.array(values, dtype='float64'), read in one pass from a list of floats.");
  m.def("_names_writable_as_they_are",
        [](py::list names, bool lp) {
          // Read in place: the texts of a list of ASCII names, as Python holds them.
          std::vector<std::string_view> spelled;
          spelled.reserve(names.size());
          if (names.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
          for (py::handle name : names) {
            PyObject* o = name.ptr();
            if (!PyUnicode_Check(o) || !PyUnicode_IS_ASCII(o)) return false;  // the full check decides
            spelled.emplace_back(static_cast<const char*>(PyUnicode_DATA(o)),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
          }
          py::gil_scoped_release unlocked;
          return sparse::names_writable_as_they_are(spelled, lp);
        },
        py::arg("names"), py::arg("lp"),
        "True when every name can be written as it is in an LP (lp) or MPS file and no name "
        "repeats; False when some name needs the full check.");

  cls.def(py::init([](py::handle ast, py::handle data_dict) {
            const ParsedModel* held = held_model(ast);
            if (!held && !PyDict_CheckExact(ast.ptr()))
              throw py::type_error(argument_type_error("ast", "dict", ast));
            if (!data_dict.is_none() && !PyDict_CheckExact(data_dict.ptr()))
              throw py::type_error(argument_type_error("data_dict", "dict", data_dict));
            // One conversion for both, so that objects shared between the
            // model and the data stay shared.
            ToValue convert;
            Value ast_value = held ? held->ast : convert(ast);
            Value data_value = convert(data_dict);
            return std::make_unique<Gen>(std::move(ast_value), data_value, module_sink(),
                                         held ? held->rows : nullptr);
          }),
          py::arg("ast"), py::arg("data_dict") = py::none());
  py::object native_init = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [native_init](py::object self, py::object ast, py::object data_dict, py::object logger) {
        if (!held_model(ast) && !PyDict_CheckExact(ast.ptr()))
          throw py::type_error(argument_type_error("ast", "dict", ast));
        if (!data_dict.is_none() && !PyDict_CheckExact(data_dict.ptr()))
          throw py::type_error(argument_type_error("data_dict", "dict", data_dict));
        py::object kept_logger = logger.is_none() ? default_logger() : logger;
        native_init(self, ast, data_dict);
        py::dict own = self.attr("__dict__");
        own["logger"] = kept_logger;
        own["ast"] = ast;  // the caller's object itself
      },
      py::name("__init__"), py::is_method(cls), py::arg("ast"), py::arg("data_dict") = py::none(),
      py::arg("logger") = py::none());

  cls.def(
      "generate_code",
      [](py::object self) {
        Gen& g = self.cast<Gen&>();
        return build_writing_back(self, g, [&] { return g.generate_code(); });
      },
      "Return the whole SciPy/HiGHS script as one text.");
  cls.def("build_problem",
          [](py::object self, bool script_text, py::object progress, double progress_every) {
            Gen& g = self.cast<Gen&>();
            g.script_text = script_text;
            if (!progress.is_none())
              g.set_progress([progress](const std::string& text) { progress(text); }, progress_every);
            struct Reset {
              Gen& g;
              ~Reset() { g.set_progress(nullptr, 0.0); }
            } reset{g};
            return build_writing_back(self, g, [&] {
              g.run_build_phases();
              return to_linear_problem(g);
            });
          },
          py::arg("script_text") = true, py::arg("progress") = py::none(), py::arg("progress_every") = 2.0,
          "Run the build phases and return the problem as a LinearProblem. With script_text=False the "
          "script's lines are not written (for a caller that only solves the problem). `progress`, a "
          "callable, receives a line on the build's progress at most every `progress_every` seconds.");

  cls.def_property_readonly("A_eq", [](const Gen& g) { return to_python(sparse::dense_rows(g.eq_rows, g.var_names.size())); });
  cls.def_property_readonly("A_ub", [](const Gen& g) { return to_python(sparse::dense_rows(g.ub_rows, g.var_names.size())); });
  cls.def_readwrite("_compiled_roads", &Gen::compiled_roads,
                    "Compiled loop bodies and grouped sum filters where they apply (default True); False makes "
                    "every construct take the general evaluator, for checking that both build the same problem.");
  cls.def_property_readonly("obj_const_offset", [](const Gen& g) { return g.obj_const_offset; });
  cls.def_property_readonly("aux_created", [](const Gen& g) {
    if (!g.aux_created) throw py::attribute_error("'SciPyCSCCodeGenerator' object has no attribute 'aux_created'");
    py::list out;
    for (const std::string& name : *g.aux_created) out.append(py::str(name));
    return out;
  });
  cls.def_property_readonly("_comparison_truth_cache", [](const Gen& g) { return to_python(g.comparison_truth_cache); });
  cls.def_property_readonly("_bool_subtree_cache", [](const Gen& g) { return to_python(g.bool_subtree_cache); });

  cls.def("_emit_python_expr",
          [](const Gen& g, py::handle expr, py::handle env) {
            const Value* types = g.tuple_types ? &*g.tuple_types : nullptr;
            return sparse::emit_python_expr(to_value(expr), to_value(env), types);
          },
          py::arg("expr"), py::arg("env") = py::none());
  auto symbolic = [](const Gen& g, py::handle expr) {
    const Value* types = g.tuple_types ? &*g.tuple_types : nullptr;
    return sparse::emit_symbolic_expr(to_value(expr), types);
  };
  cls.def("_emit_symbolic_expr", symbolic, py::arg("expr"));
  cls.def("_traverse_expression", symbolic, py::arg("expr"));
}

}  // namespace zarvo::bind
