// Value: the tagged value that carries model ASTs, data dictionaries and
// evaluation results through the C++ core. It mirrors the handful of Python
// types those structures are made of (None, bool, int, float, str, list,
// tuple, dict) with Python's equality and hashing rules, so that 1, 1.0 and
// True are one dictionary key, exactly as in the scripts we emit.
//
// Containers and texts are reference counted: copying a Value copies a
// reference, so the identity of AST nodes survives as it does in Python. The
// count lives in the object itself (no separate control block), and a Value
// is 16 bytes: a large model's AST is millions of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo {

class Value;
class DictData;

// The count of references held by Ref; copying the object starts a new count.
struct RefCounted {
  mutable std::atomic<std::uint32_t> refs{0};
  RefCounted() = default;
  RefCounted(const RefCounted&) : refs(0) {}
  RefCounted& operator=(const RefCounted&) { return *this; }
};

struct StrData;
struct ListData;
struct TupleData;
class DictData;
// Taking and dropping a reference (the last one deletes the object); defined
// below, once the types are complete.
inline void ref_retain(const StrData* p) noexcept;
inline void ref_retain(const ListData* p) noexcept;
inline void ref_retain(const TupleData* p) noexcept;
inline void ref_retain(const DictData* p) noexcept;
inline void ref_release(const StrData* p) noexcept;
inline void ref_release(const ListData* p) noexcept;
inline void ref_release(const TupleData* p) noexcept;
inline void ref_release(const DictData* p) noexcept;
template <class T>
long ref_count(const T* p) noexcept;

// A counted reference to a RefCounted object.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) { retain(); }
  Ref(const Ref& o) : p_(o.p_) { retain(); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) ref_release(p_);
  }
  T* get() const { return p_; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  long use_count() const { return p_ ? ref_count(p_) : 0; }
  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

 private:
  void retain() {
    if (p_) ref_retain(p_);
  }
  T* p_ = nullptr;
};

struct StrData : RefCounted {
  std::string text;
  explicit StrData(std::string s) : text(std::move(s)) {}
};

// The containers free their children with a loop, not by recursion: a tree
// nested a million levels deep is destroyed without exhausting the stack.
struct ListData : RefCounted {
  std::vector<Value> items;
  ListData() = default;
  explicit ListData(std::vector<Value> v) : items(std::move(v)) {}
  ListData(const ListData&) = default;
  ListData& operator=(const ListData&) = default;
  ~ListData();
};
struct TupleData : RefCounted {
  std::vector<Value> items;
  TupleData() = default;
  explicit TupleData(std::vector<Value> v) : items(std::move(v)) {}
  TupleData(const TupleData&) = default;
  TupleData& operator=(const TupleData&) = default;
  ~TupleData();
};

using ListPtr = Ref<ListData>;
using TuplePtr = Ref<TupleData>;
using DictPtr = Ref<DictData>;
using StrPtr = Ref<const StrData>;

struct NoneType {};

class Value {
 public:
  enum class Kind : std::uint8_t { None, Bool, Int, Float, Str, List, Tuple, Dict };

  Value() = default;  // None

  // Factories: explicit names avoid the const char* -> bool trap.
  static Value none() { return Value(); }
  static Value boolean(bool b) { return Value(Storage(b)); }
  static Value integer(std::int64_t i) { return Value(Storage(i)); }
  static Value real(double d) { return Value(Storage(d)); }
  static Value str(std::string s) { return Value(Storage(StrPtr(new StrData(std::move(s))))); }
  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items = {});
  static Value dict();
  static Value list_of(std::initializer_list<Value> items) { return list(std::vector<Value>(items)); }
  static Value tuple_of(std::initializer_list<Value> items) { return tuple(std::vector<Value>(items)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return kind() == Kind::Tuple; }
  bool is_dict() const { return kind() == Kind::Dict; }
  // int, float or bool: what Python's numbers.Number accepts among our kinds.
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_sequence() const { return is_list() || is_tuple(); }

  // Accessors; calling the wrong one throws TypeError.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;  // float only
  double to_double() const; // int, float or bool
  const std::string& as_str() const;
  ListData& as_list() const;
  TupleData& as_tuple() const;
  DictData& as_dict() const;
  // Items of a list or tuple.
  std::vector<Value>& items() const;
  const ListPtr& list_ptr() const;
  const TuplePtr& tuple_ptr() const;
  const DictPtr& dict_ptr() const;

  // Python truthiness.
  bool truthy() const;
  // Python ==: numbers compare by value across int/float/bool, list != tuple.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }
  // Same container object (Python `is` for containers, == for scalars).
  bool same_object(const Value& other) const;
  // Hash consistent with ==.
  std::size_t hash() const;
  // Address of the shared container (nullptr for scalars); stable identity.
  const void* identity() const;

  // Dict helpers: lookup by text key. get() returns nullptr when absent or
  // when this is not a dict.
  const Value* get(std::string_view key) const;
  Value get_or(std::string_view key, const Value& fallback) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }

  const char* type_name() const;  // Python type name: "NoneType", "int", ...

 private:
  using Storage = std::variant<NoneType, bool, std::int64_t, double, StrPtr, ListPtr, TuplePtr, DictPtr>;
  explicit Value(Storage s) : data_(std::move(s)) {}
  Storage data_;
};

// Hash and equality for dictionary keys. Both are transparent, so a text key
// can be looked up as a string_view without building a Value.
struct ValueHash {
  using is_transparent = void;
  std::size_t operator()(const Value& v) const { return v.hash(); }
  // Equal to Value::str(s).hash(): both hash the characters alone.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct ValueEq {
  using is_transparent = void;
  bool operator()(const Value& a, const Value& b) const { return a == b; }
  bool operator()(std::string_view a, const Value& b) const { return b.is_str() && b.as_str() == a; }
  bool operator()(const Value& a, std::string_view b) const { return a.is_str() && a.as_str() == b; }
};

// Insertion-ordered mapping with Python key semantics. Assigning to an
// existing key replaces the value in place; a new key goes to the end.
class DictData : public RefCounted {
 public:
  using Item = std::pair<Value, Value>;

  DictData() = default;
  DictData(const DictData& other);
  DictData& operator=(const DictData& other);
  ~DictData();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view key) const;
  bool contains(const Value& key) const { return find(key) != nullptr; }
  void set(const Value& key, Value value);
  void set(std::string_view key, Value value) { set(Value::str(std::string(key)), std::move(value)); }
  // Python's d[key]; throws KeyError when missing.
  const Value& at(const Value& key) const;
  bool erase(const Value& key);
  const std::vector<Item>& items() const { return entries_; }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (n > kLinearLimit) {
      if (!index_) index_ = std::make_unique<Index>();
      index_->reserve(n);
    }
  }

 private:
  // Most dicts are AST nodes with a handful of keys: below this size a
  // linear scan beats hashing, and no index is kept at all.
  static constexpr std::size_t kLinearLimit = 8;
  template <typename Key>
  std::ptrdiff_t position(const Key& key) const;
  void build_index();

  using Index = std::unordered_map<Value, std::size_t, ValueHash, ValueEq>;
  std::vector<Item> entries_;
  // Kept only past kLinearLimit entries (null below it, or when still empty).
  std::unique_ptr<Index> index_;
};

namespace detail {
inline void retain(const RefCounted* p) noexcept { p->refs.fetch_add(1, std::memory_order_relaxed); }
inline bool drop(const RefCounted* p) noexcept { return p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
}  // namespace detail

inline void ref_retain(const StrData* p) noexcept { detail::retain(p); }
inline void ref_retain(const ListData* p) noexcept { detail::retain(p); }
inline void ref_retain(const TupleData* p) noexcept { detail::retain(p); }
inline void ref_retain(const DictData* p) noexcept { detail::retain(p); }
inline void ref_release(const StrData* p) noexcept {
  if (detail::drop(p)) delete p;
}
inline void ref_release(const ListData* p) noexcept {
  if (detail::drop(p)) delete p;
}
inline void ref_release(const TupleData* p) noexcept {
  if (detail::drop(p)) delete p;
}
inline void ref_release(const DictData* p) noexcept {
  if (detail::drop(p)) delete p;
}
template <class T>
long ref_count(const T* p) noexcept {
  return static_cast<long>(static_cast<const RefCounted*>(p)->refs.load(std::memory_order_relaxed));
}

}  // namespace zarvo
