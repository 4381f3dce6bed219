#include "bindings/convert.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/add_chain.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"

namespace zarvo::bind {

namespace {
constexpr int kMaxDepth = 2000;

struct DepthGuard : NestingGuard {
  explicit DepthGuard(int& depth) : NestingGuard(depth, kMaxDepth, "value nested too deeply to convert") {}
};

// The digits of a huge int may themselves be too long to print (Python
// limits int-to-text conversion), so they are quoted only when short.
std::string int_overflow_message(py::handle obj) {
  auto bits = obj.attr("bit_length")().cast<std::size_t>();
  if (bits <= 1024) return "integer " + py::str(obj).cast<std::string>() + " does not fit in 64 bits";
  return "integer of " + std::to_string(bits) + " bits does not fit in 64 bits";
}

// Whether the Python object is one link of a flat chain a + b - c ...: a
// dict {"type": "binop", "op": "+" or "-", "left": ..., "right": ...}. Its
// "left" (borrowed) when it is, else nullptr.
PyObject* python_add_link_left(PyObject* p) {
  if (!PyDict_CheckExact(p)) return nullptr;
  PyObject* type = PyDict_GetItemString(p, "type");
  PyObject* op = PyDict_GetItemString(p, "op");
  PyObject* left = PyDict_GetItemString(p, "left");
  if (!type || !op || !left || !PyDict_GetItemString(p, "right")) return nullptr;
  if (!PyUnicode_Check(type) || PyUnicode_CompareWithASCIIString(type, "binop") != 0) return nullptr;
  if (!PyUnicode_Check(op) || (PyUnicode_CompareWithASCIIString(op, "+") != 0 &&
                               PyUnicode_CompareWithASCIIString(op, "-") != 0))
    return nullptr;
  return left;
}

// Number of Values holding the same container.
long holders(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List: return v.list_ptr().use_count();
    case Value::Kind::Tuple: return v.tuple_ptr().use_count();
    case Value::Kind::Dict: return v.dict_ptr().use_count();
    default: return 1;
  }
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
  // An object referenced once is reached once: only objects with more
  // references can be shared within the value, so only they are memoised.
  const bool shared = Py_REFCNT(p) > 1;
  if (shared) {
    auto found = memo_.find(p);
    if (found != memo_.end()) return found->second;
  }
  DepthGuard guard(depth_);
  if (python_add_link_left(p)) return chain(p);
  if (PyList_Check(p)) {
    Value out = Value::list();
    if (shared) memo_.emplace(p, out);
    auto& items = out.as_list().items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(p)));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(p); ++k) items.push_back((*this)(PyList_GET_ITEM(p, k)));
    return out;
  }
  if (PyTuple_Check(p)) {
    Value out = Value::tuple();
    if (shared) memo_.emplace(p, out);
    auto& items = out.as_tuple().items;
    Py_ssize_t n = PyTuple_GET_SIZE(p);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) items.push_back((*this)(PyTuple_GET_ITEM(p, k)));
    return out;
  }
  if (PyDict_Check(p)) return dict(p, shared, nullptr);
  throw TypeError(std::string("unsupported value of type '") + Py_TYPE(p)->tp_name + "'");
}

Value ToValue::dict(PyObject* p, bool shared, const Value* left) {
  Value out = Value::dict();
  if (shared) memo_.emplace(p, out);
  DictData& d = out.as_dict();
  d.reserve(static_cast<std::size_t>(PyDict_Size(p)));
  PyObject* key = nullptr;
  PyObject* val = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(p, &pos, &key, &val)) {
    Value k = (*this)(key);
    if (left && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "left") == 0) d.set(k, *left);
    else d.set(k, (*this)(val));
  }
  return out;
}

Value ToValue::chain(PyObject* top) {
  // The links from the top down, to the first one already converted (a
  // link shared with another place) or the innermost.
  std::vector<PyObject*> links;
  std::unordered_set<PyObject*> seen;
  Value acc;
  bool have_base = false;
  PyObject* p = top;
  for (;;) {
    if (!links.empty() && Py_REFCNT(p) > 1) {
      auto found = memo_.find(p);
      if (found != memo_.end()) {
        acc = found->second;
        have_base = true;
        break;
      }
    }
    PyObject* left = python_add_link_left(p);
    // A link met again (a cycle) is converted as a value of its own.
    if (!left || !seen.insert(p).second) break;
    links.push_back(p);
    p = left;
  }
  if (!have_base) acc = (*this)(p);
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    acc = dict(*it, Py_REFCNT(*it) > 1, &acc);
  }
  return acc;
}

py::object ToPython::chain(const Value& top) {
  std::vector<const Value*> links;
  std::unordered_set<const void*> seen;
  py::object acc;
  const Value* v = &top;
  for (;;) {
    if (!links.empty() && holders(*v) > 1) {
      auto found = memo_.find(v->identity());
      if (found != memo_.end()) {
        acc = found->second;
        break;
      }
    }
    if (!is_add_link(*v) || !seen.insert(v->identity()).second) {
      acc = (*this)(*v);
      break;
    }
    links.push_back(v);
    v = v->get("left");
  }
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    const Value& link = **it;
    py::dict out;
    if (holders(link) > 1) memo_.emplace(link.identity(), out);
    for (const auto& [k, x] : link.as_dict().items()) {
      py::object key = (*this)(k);
      py::object value = (k.is_str() && k.as_str() == "left") ? acc : (*this)(x);
      if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    acc = std::move(out);
  }
  return acc;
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
  // As above: a container held once is reached once and needs no memo.
  const void* id = v.identity();
  const bool shared = holders(v) > 1;
  if (shared) {
    auto found = memo_.find(id);
    if (found != memo_.end()) return found->second;
  }
  DepthGuard guard(depth_);
  if (is_add_link(v)) return chain(v);
  // Each container is memoised before its items are filled in, so that a
  // cycle comes back as the same cycle.
  if (v.is_sequence()) {
    const auto& items = v.items();
    const auto n = static_cast<Py_ssize_t>(items.size());
    PyObject* raw = v.is_list() ? PyList_New(n) : PyTuple_New(n);
    if (!raw) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::object>(raw);
    if (shared) memo_.emplace(id, out);
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = (*this)(items[static_cast<std::size_t>(k)]).release().ptr();
      if (v.is_list()) PyList_SET_ITEM(raw, k, item);
      else PyTuple_SET_ITEM(raw, k, item);
    }
    return out;
  }
  py::dict out;
  if (shared) memo_.emplace(id, out);
  for (const auto& [k, x] : v.as_dict().items()) {
    py::object key = (*this)(k);
    py::object value = (*this)(x);
    if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
  return out;
}

py::object to_python(const Value& v) {
  // The cyclic garbage collector would otherwise rescan the new containers
  // over and over while a large value is built; nothing here is garbage.
  struct GcPause {
    int was_enabled = PyGC_Disable();
    ~GcPause() {
      if (was_enabled) PyGC_Enable();
    }
  } pause;
  return ToPython{}(v);
}

}  // namespace zarvo::bind
