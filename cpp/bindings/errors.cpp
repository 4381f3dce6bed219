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
      PyErr_SetObject(semantic_error_type().ptr(), err.ptr());
    } catch (const KeyError& e) {
      py::object key = to_python(e.key);
      PyErr_SetObject(PyExc_KeyError, key.ptr());
    } catch (const ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const NotImplementedError& e) {
      PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (const ZeroDivisionError& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const AttributeError& e) {
      PyErr_SetString(PyExc_AttributeError, e.what());
    } catch (const OverflowError& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const RecursionError& e) {
      PyErr_SetString(PyExc_RecursionError, e.what());
    }
  });
}

}  // namespace zarvo::bind
