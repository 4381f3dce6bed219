// Python exception types for the C++ errors, and the translator that maps
// every C++ error to its Python counterpart.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"

#include <memory>
#include <pythread.h>

namespace zarvo::bind {

namespace {
py::object* g_semantic_error = nullptr;

// SemanticError is an ordinary Python exception class, so that it behaves
// like any other (pickling, tracebacks, subclassing); only the hint lookup is
// native.
const char* kSemanticErrorSource = R"PY(
class SemanticError(Exception):
    """Custom exception for semantic errors."""

    def __init__(self, message, lineno=None):
        enriched = _with_repair_hint(str(message))
        self.message = enriched
        self.lineno = lineno
        if lineno:
            text = "Semantic Error (Line " + str(lineno) + "): " + enriched
        else:
            text = "Semantic Error: " + enriched
        super().__init__(text)

    def __reduce__(self):
        return (type(self), (self.message, self.lineno))
)PY";
// Ctrl-C during a native loop. Python's signal handlers run only in the main
// thread and only between bytecodes, so the loops ask for them now and then
// (core/interrupt.hpp): under the GIL, PyErr_CheckSignals runs the handlers,
// and what they raise (a KeyboardInterrupt from the default one) is kept
// here while the native loop unwinds, then raised in Python by the
// translator below.
unsigned long g_main_thread = 0;
thread_local std::unique_ptr<py::error_already_set> t_pending_interrupt;

bool python_interrupt_requested() {
  if (PyThread_get_thread_ident() != g_main_thread) return false;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return false;
  t_pending_interrupt = std::make_unique<py::error_already_set>();
  return true;
}
}  // namespace

py::object semantic_error_type() { return *g_semantic_error; }

namespace {

// Raises the Python error `type(argument)`; a model line that the error
// carries becomes its attribute `lineno`.
void raise_with_line(PyObject* type, const py::object& argument, const PyLikeError& e) {
  py::object err = py::reinterpret_borrow<py::object>(type)(argument);
  if (e.lineno.truthy()) err.attr("lineno") = to_python(e.lineno);
  PyErr_SetObject(type, err.ptr());
}

void raise_with_line(PyObject* type, const PyLikeError& e) { raise_with_line(type, str_to_python(e.what()), e); }

}  // namespace

void init_errors(py::module_& m) {
  // Texts pass through UTF-8 with "surrogatepass", so that any Python str
  // (lone surrogates included) gets its hint instead of a conversion error.
  m.def(
      "_with_repair_hint",
      [](const py::str& message) {
        PyObject* raw = PyUnicode_AsEncodedString(message.ptr(), "utf-8", "surrogatepass");
        if (!raw) throw py::error_already_set();
        py::bytes encoded = py::reinterpret_steal<py::bytes>(raw);
        std::string out = with_repair_hint(std::string(encoded));
        PyObject* text = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()),
                                              "surrogatepass");
        if (!text) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(text);
      },
      py::arg("message"), "Return the message with its repair hint appended, or unchanged.");
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["_with_repair_hint"] = m.attr("_with_repair_hint");
  ns["__name__"] = "zarvo.diagnostics";
  py::exec(kSemanticErrorSource, ns);
  py::object cls = ns["SemanticError"];
  cls.attr("__module__") = "zarvo.diagnostics";
  m.attr("SemanticError") = cls;
  g_semantic_error = new py::object(cls);  // lives as long as the process

  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  set_interrupt_check(&python_interrupt_requested);

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Interrupted&) {
      if (std::unique_ptr<py::error_already_set> pending = std::move(t_pending_interrupt))
        pending->restore();
      else
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const SemanticError& e) {
      py::object err = semantic_error_type()(e.message(), to_python(e.lineno()));
      if (!e.data_entry().empty()) err.attr("data_entry") = str_to_python(e.data_entry());
      PyErr_SetObject(semantic_error_type().ptr(), err.ptr());
    } catch (const KeyError& e) {
      raise_with_line(PyExc_KeyError, to_python(e.key), e);
    } catch (const ValueError& e) {
      raise_with_line(PyExc_ValueError, e);
    } catch (const TypeError& e) {
      raise_with_line(PyExc_TypeError, e);
    } catch (const IndexError& e) {
      raise_with_line(PyExc_IndexError, e);
    } catch (const NotImplementedError& e) {
      raise_with_line(PyExc_NotImplementedError, e);
    } catch (const ZeroDivisionError& e) {
      raise_with_line(PyExc_ZeroDivisionError, e);
    } catch (const AttributeError& e) {
      raise_with_line(PyExc_AttributeError, e);
    } catch (const OverflowError& e) {
      raise_with_line(PyExc_OverflowError, e);
    } catch (const RecursionError& e) {
      raise_with_line(PyExc_RecursionError, e);
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    } catch (const std::length_error&) {
      PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    }
  });
}

}  // namespace zarvo::bind
