#include "bindings/convert.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/pyformat.hpp"

namespace zarvo::bind {

namespace {
constexpr int kMaxDepth = 2000;

struct DepthGuard {
  int& d;
  explicit DepthGuard(int& depth) : d(depth) {
    if (++d > kMaxDepth) {
      --d;
      throw RecursionError("value nested too deeply to convert");
    }
  }
  ~DepthGuard() { --d; }
};

// The digits of a huge int may themselves be too long to print (Python
// limits int-to-text conversion), so they are quoted only when short.
std::string int_overflow_message(py::handle obj) {
  auto bits = obj.attr("bit_length")().cast<std::size_t>();
  if (bits <= 1024) return "integer " + py::str(obj).cast<std::string>() + " does not fit in 64 bits";
  return "integer of " + std::to_string(bits) + " bits does not fit in 64 bits";
}
}  // namespace

py::object str_to_python(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) {
    // Not UTF-8: decode as the renderings read it (U+FFFD for bad bytes).
    PyErr_Clear();
    std::u32string cps = utf8_decode(s);
    o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
    if (!o) throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(o);
}

std::string utf8_of(py::handle str) {
  PyObject* p = str.ptr();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(p, &size);
  if (data) return std::string(data, static_cast<std::size_t>(size));
  // Lone surrogates: kept in their three-byte form, as Python's
  // "surrogatepass" writes them, so that they survive a round trip.
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(p, "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

Value ToValue::operator()(py::handle obj) {
  PyObject* p = obj.ptr();
  if (p == Py_None) return Value::none();
  if (PyBool_Check(p)) return Value::boolean(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow != 0) throw OverflowError(int_overflow_message(obj));
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value::integer(v);
  }
  if (PyFloat_Check(p)) return Value::real(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return Value::str(utf8_of(obj));
  auto found = memo_.find(p);
  if (found != memo_.end()) return found->second;
  DepthGuard guard(depth_);
  if (PyList_Check(p)) {
    Value out = Value::list();
    memo_.emplace(p, out);
    auto& items = out.as_list().items;
    Py_ssize_t n = PyList_GET_SIZE(p);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(p); ++k) items.push_back((*this)(PyList_GET_ITEM(p, k)));
    return out;
  }
  if (PyTuple_Check(p)) {
    Value out = Value::tuple();
    memo_.emplace(p, out);
    auto& items = out.as_tuple().items;
    Py_ssize_t n = PyTuple_GET_SIZE(p);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) items.push_back((*this)(PyTuple_GET_ITEM(p, k)));
    return out;
  }
  if (PyDict_Check(p)) {
    Value out = Value::dict();
    memo_.emplace(p, out);
    DictData& d = out.as_dict();
    d.reserve(static_cast<std::size_t>(PyDict_Size(p)));
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(p, &pos, &key, &val)) d.set((*this)(key), (*this)(val));
    return out;
  }
  throw TypeError(std::string("unsupported value of type '") + Py_TYPE(p)->tp_name + "'");
}

py::object ToPython::operator()(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: return py::none();
    case K::Bool: return py::bool_(v.as_bool());
    case K::Int: return py::int_(v.as_int());
    case K::Float: return py::float_(v.as_float());
    case K::Str: return str_to_python(v.as_str());
    default: break;
  }
  auto found = memo_.find(v.identity());
  if (found != memo_.end()) return found->second;
  DepthGuard guard(depth_);
  if (v.is_list()) {
    py::list out;
    memo_.emplace(v.identity(), out);
    for (const Value& x : v.as_list().items) out.append((*this)(x));
    return out;
  }
  if (v.is_tuple()) {
    // Memoised before its items are filled in (as lists and dicts are), so
    // that a cycle through a tuple comes back as the same cycle.
    const auto& items = v.as_tuple().items;
    py::tuple out(items.size());
    memo_.emplace(v.identity(), out);
    for (std::size_t k = 0; k < items.size(); ++k)
      PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), (*this)(items[k]).release().ptr());
    return out;
  }
  py::dict out;
  memo_.emplace(v.identity(), out);
  for (const auto& [k, x] : v.as_dict().items()) out[(*this)(k)] = (*this)(x);
  return out;
}

}  // namespace zarvo::bind
