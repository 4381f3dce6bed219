#include "bindings/convert.hpp"

#include <string>

#include "core/errors.hpp"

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
}  // namespace

Value ToValue::operator()(py::handle obj) {
  PyObject* p = obj.ptr();
  if (p == Py_None) return Value::none();
  if (PyBool_Check(p)) return Value::boolean(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow != 0)
      throw OverflowError("integer " + py::str(obj).cast<std::string>() +
                          " does not fit in 64 bits");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value::integer(v);
  }
  if (PyFloat_Check(p)) return Value::real(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(p, &size);
    if (!data) throw py::error_already_set();
    return Value::str(std::string(data, static_cast<std::size_t>(size)));
  }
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
    case K::Str: {
      const std::string& s = v.as_str();
      PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
      if (!o) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(o);
    }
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
    const auto& items = v.as_tuple().items;
    py::tuple out(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) out[k] = (*this)(items[k]);
    memo_.emplace(v.identity(), out);
    return out;
  }
  py::dict out;
  memo_.emplace(v.identity(), out);
  for (const auto& [k, x] : v.as_dict().items()) out[(*this)(k)] = (*this)(x);
  return out;
}

}  // namespace zarvo::bind
