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
#include <iterator>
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

// The texts that syntax trees repeat in every node: field names ("type",
// "left", "lineno", ...) and the common node kinds ("binop", "number", ...),
// each with a fixed number. A text made as one of them carries its number,
// and a look-up by a key written in the code compares numbers, not texts: a
// large model's parse and build read millions of fields.
namespace known_texts {
inline constexpr std::string_view kTexts[] = {
    // field names
    "type", "name", "value", "left", "right", "op", "lineno", "sem_type", "expression", "start", "end",
    "iterators", "iterator", "dimensions", "tuple_type", "range", "index_constraint", "elements",
    "declarations", "element_type", "constraints", "constraint", "base", "field", "fields", "args", "var_type",
    "value_type", "index_set", "size", "objective", "upper_bound", "lower_bound", "then", "else", "condition",
    "label", "label_template", "key", "index", "antecedent", "consequent", "boolean", "single", "solution",
    "parameter", "inline", "external", "dvar",
    // node kinds ("constraint" above is one too)
    "binop", "number", "indexed_name", "number_literal_index", "name_reference_index", "field_access",
    "parenthesized_expression", "uminus", "not", "and", "or", "sum", "boolean_literal", "string_literal",
    "tuple_literal", "forall_constraint", "conditional", "funcall", "implies", "minimize", "maximize"};
inline constexpr std::int32_t kCount = static_cast<std::int32_t>(std::size(kTexts));

// The number of a known text, -1 for any other text.
constexpr std::int32_t number_of(std::string_view text) {
  for (std::int32_t k = 0; k < kCount; ++k)
    if (kTexts[k] == text) return k;
  return -1;
}

constexpr bool all_distinct() {
  for (std::int32_t a = 0; a < kCount; ++a)
    for (std::int32_t b = a + 1; b < kCount; ++b)
      if (kTexts[a] == kTexts[b]) return false;
  return true;
}
static_assert(all_distinct(), "a known text stands twice: numbers would not tell texts apart");
}  // namespace known_texts

// A dictionary key (or node kind) given as text. Written in the code
// ("type"), it carries its known number, found when compiling (-1 when the
// text is not a known one); built from a text at run time it carries none
// and is compared by its text.
class Key {
 public:
  template <std::size_t N>
  consteval Key(const char (&text)[N]) : text_(text, N - 1), number_(known_texts::number_of(text_)) {}
  Key(std::string_view text) : text_(text) {}
  Key(const std::string& text) : text_(text) {}

  constexpr std::string_view text() const { return text_; }
  constexpr std::int32_t number() const { return number_; }

 private:
  std::string_view text_;
  std::int32_t number_ = -1;
};

struct StrData : RefCounted {
  // The known number of `text` when the text was made by Value::key from a
  // numbered Key (it fits in the padding after the count: a text still takes
  // 40 bytes); -1 otherwise, also for a known text made as plain text.
  std::int32_t known_number = -1;
  std::string text;
  explicit StrData(std::string s) : text(std::move(s)) {}
  StrData(std::string s, std::int32_t number) : known_number(number), text(std::move(s)) {}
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
  // The text of a dictionary key or node kind, carrying its known number
  // when the key has one (a known text written in the code); those are
  // shared, one text per known text and thread.
  static Value key(Key k);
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

  // The text's shared data, nullptr when this is not a text.
  const StrData* str_data() const {
    const StrPtr* p = std::get_if<StrPtr>(&data_);
    return p ? p->get() : nullptr;
  }

  // Dict helpers: lookup by text key. get() returns nullptr when absent or
  // when this is not a dict.
  const Value* get(Key key) const;
  Value get_or(Key key, const Value& fallback) const;
  bool has(Key key) const { return get(key) != nullptr; }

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
  const Value* find(Key key) const;
  bool contains(const Value& key) const { return find(key) != nullptr; }
  void set(const Value& key, Value value);
  void set(Key key, Value value) { set(Value::key(key), std::move(value)); }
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
  std::ptrdiff_t position(const Value& key) const;
  std::ptrdiff_t position(Key key) const;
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
