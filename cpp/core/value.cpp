/*
 * Gives Value the behaviour of Python's built-in types: checked access, truth, equality, hashing
 * and a dictionary that keeps insertion order. Containers sit behind counted pointers, so a const
 * Value still hands out its contents for writing. DictData keeps its entries in a vector and scans
 * it while small; past kLinearLimit entries an index from key to position takes over, and each
 * change to the entries must keep the two in step. Equality and hash must agree, since the index
 * relies on both. Containers free their children through one list per thread instead of by
 * recursion.
 */
#include "core/value.hpp"

#include <cmath>
#include <functional>

#include "core/errors.hpp"
#include "core/pyformat.hpp"

namespace zarvo {

Value Value::list(std::vector<Value> items) { return Value(Storage(ListPtr(new ListData(std::move(items))))); }

Value Value::tuple(std::vector<Value> items) { return Value(Storage(TuplePtr(new TupleData(std::move(items))))); }

Value Value::dict() { return Value(Storage(DictPtr(new DictData()))); }

Value Value::key(Key k) {
  const std::int32_t number = k.number();
  // A negative number marks a text that is not among the known ones, so it gets a string of its
  // own.
  if (number < 0) return Value::str(std::string(k.text()));
  // One text per known text and thread: no allocation per key, and no count
  // shared between threads that build trees side by side.
  thread_local Value shared[known_texts::kCount];
  Value& v = shared[number];
  // A slot starts as a Value that is not a str and is filled on its first use in this thread. The
  // number stored with the text is what lets later comparisons skip the characters.
  if (!v.is_str()) v = Value(Storage(StrPtr(new StrData(std::string(k.text()), number))));
  return v;
}

// The index holds positions in entries_, not addresses, so a copy of it fits the copied entries as
// it stands.
DictData::DictData(const DictData& other) : RefCounted(other), entries_(other.entries_) {
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

DictData& DictData::operator=(const DictData& other) {
  if (this == &other) return *this;
  entries_ = other.entries_;
  // An old index must not outlive the entries it was built for: without one in other, this one is
  // dropped and look-ups scan. The RefCounted base is not assigned.
  index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  return *this;
}

namespace {

// Containers whose destruction is under way: a container being destroyed
// hands its child containers to the outermost destruction, which frees them
// one by one, so the depth of the C++ stack stays constant.
thread_local std::vector<Value>* g_pending = nullptr;

// The first one made on a thread owns the list; those made while it works see g_pending set and
// only add to it. For a list nested three deep, the outermost destructor takes the middle list,
// and freeing that one adds the innermost to the same list rather than going a level deeper.
class DeferredRelease {
 public:
  DeferredRelease() : owner_(g_pending == nullptr) {
    if (owner_) g_pending = &local_;
  }
  void take(Value& v) {
    // Only containers can nest, so numbers and texts stay behind and end with their holder.
    if (v.is_list() || v.is_tuple() || v.is_dict()) g_pending->push_back(std::move(v));
  }
  ~DeferredRelease() {
    if (!owner_) return;
    while (!local_.empty()) {
      // The value leaves the vector before it is destroyed, because its destructor may push to
      // local_ and so move the vector's storage.
      Value next = std::move(local_.back());
      local_.pop_back();
      // `next` ends here; its container's destructor only adds to local_.
    }
    // Cleared only once the list is empty: any earlier, a child's destructor would take itself for
    // the outermost and recurse.
    g_pending = nullptr;
  }

 private:
  bool owner_;
  std::vector<Value> local_;
};

}  // namespace

ListData::~ListData() {
  DeferredRelease release;
  for (Value& v : items) release.take(v);
}

TupleData::~TupleData() {
  DeferredRelease release;
  for (Value& v : items) release.take(v);
}

DictData::~DictData() {
  // The index goes first, while entries_ still holds every key, so that a tuple key ends through
  // the deferred release and not through the index.
  index_.reset();
  DeferredRelease release;
  for (Item& item : entries_) {
    release.take(item.first);
    release.take(item.second);
  }
}

namespace {
// Being noreturn, it lets to_double and items end in this call without a value to return.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(data_);
}
std::int64_t Value::as_int() const {
  // A bool passes as 0 or 1, as in Python; as_bool does not take an int in return.
  if (is_bool()) return std::get<bool>(data_) ? 1 : 0;
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(data_);
}
// Takes a float only; to_double is the accessor that converts ints and bools.
double Value::as_float() const {
  if (!is_float()) wrong_kind(*this, "float");
  return std::get<double>(data_);
}
double Value::to_double() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(data_) ? 1.0 : 0.0;
    // Rounds beyond 2**53: 9007199254740993 becomes 9007199254740992.0. Comparisons of int and
    // float therefore do not go through here.
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::Float: return std::get<double>(data_);
    default: wrong_kind(*this, "number");
  }
}
const std::string& Value::as_str() const {
  if (!is_str()) wrong_kind(*this, "str");
  return std::get<StrPtr>(data_)->text;
}
ListData& Value::as_list() const {
  if (!is_list()) wrong_kind(*this, "list");
  return *std::get<ListPtr>(data_);
}
TupleData& Value::as_tuple() const {
  if (!is_tuple()) wrong_kind(*this, "tuple");
  return *std::get<TuplePtr>(data_);
}
DictData& Value::as_dict() const {
  if (!is_dict()) wrong_kind(*this, "dict");
  return *std::get<DictPtr>(data_);
}
// One way into lists and tuples alike. The reference is to the stored vector, so a write through
// it shows in each Value that shares the container.
std::vector<Value>& Value::items() const {
  if (is_list()) return std::get<ListPtr>(data_)->items;
  if (is_tuple()) return std::get<TuplePtr>(data_)->items;
  wrong_kind(*this, "list or tuple");
}
const ListPtr& Value::list_ptr() const {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<ListPtr>(data_);
}
const TuplePtr& Value::tuple_ptr() const {
  if (!is_tuple()) wrong_kind(*this, "tuple");
  return std::get<TuplePtr>(data_);
}
const DictPtr& Value::dict_ptr() const {
  if (!is_dict()) wrong_kind(*this, "dict");
  return std::get<DictPtr>(data_);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(data_);
    case Kind::Int: return std::get<std::int64_t>(data_) != 0;
    // NaN differs from 0.0 and so counts as true, while -0.0 counts as false, as in Python.
    case Kind::Float: return std::get<double>(data_) != 0.0;
    case Kind::Str: return !std::get<StrPtr>(data_)->text.empty();
    case Kind::List: return !std::get<ListPtr>(data_)->items.empty();
    case Kind::Tuple: return !std::get<TuplePtr>(data_)->items.empty();
    case Kind::Dict: return !std::get<DictPtr>(data_)->empty();
  }
  return false;
}

namespace {
// Exact comparison of an int64 with a double, as Python compares int and float.
bool int_eq_float(std::int64_t i, double d) {
  if (!std::isfinite(d) || d != std::floor(d)) return false;
  // The range is tested before the cast, which is undefined outside int64. The upper bound is left
  // out because 2**63 is a double but not an int64.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // Compared as ints, 9007199254740993 and 9007199254740992.0 stay different; as doubles they
  // would be equal.
  return static_cast<std::int64_t>(d) == i;
}
bool seq_eq(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!(a[k] == b[k])) return false;
  return true;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  K ka = a.kind(), kb = b.kind();
  // Numbers are compared by value before the kinds are, so that 1 equals 1.0.
  if (a.is_number() && b.is_number()) {
    if (ka == K::Float || kb == K::Float) {
      if (ka == K::Float && kb == K::Float) return a.as_float() == b.as_float();
      if (ka == K::Float) return int_eq_float(b.as_int(), a.as_float());
      return int_eq_float(a.as_int(), b.as_float());
    }
    return a.as_int() == b.as_int();
  }
  if (ka != kb) return false;
  switch (ka) {
    case K::None: return true;
    case K::Str: {
      const StrData* sa = a.str_data();
      const StrData* sb = b.str_data();
      if (sa == sb) return true;
      // Two known texts are settled by their numbers; if either has none, the characters decide.
      if (sa->known_number >= 0 && sb->known_number >= 0) return sa->known_number == sb->known_number;
      return sa->text == sb->text;
    }
    case K::List:
      // Shared storage is equal without a look at the items, so a list holding NaN equals itself
      // but not a second list built with the same items.
      return a.list_ptr() == b.list_ptr() || seq_eq(a.as_list().items, b.as_list().items);
    case K::Tuple:
      return a.tuple_ptr() == b.tuple_ptr() || seq_eq(a.as_tuple().items, b.as_tuple().items);
    case K::Dict: {
      if (a.dict_ptr() == b.dict_ptr()) return true;
      const DictData& da = a.as_dict();
      const DictData& db = b.as_dict();
      // Keys are unique, so with equal sizes it is enough to find each key of one in the other;
      // the order of entries plays no part.
      if (da.size() != db.size()) return false;
      for (const auto& [k, v] : da.items()) {
        const Value* other = db.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool Value::same_object(const Value& other) const {
  const void* id = identity();
  if (id) return id == other.identity();
  // Kinds without storage have no address and are compared by kind and value; the kind keeps 1 and
  // 1.0 apart, which are equal under ==.
  return kind() == other.kind() && *this == other;
}

const void* Value::identity() const {
  switch (kind()) {
    case Kind::Str: return std::get<StrPtr>(data_).get();
    case Kind::List: return std::get<ListPtr>(data_).get();
    case Kind::Tuple: return std::get<TuplePtr>(data_).get();
    case Kind::Dict: return std::get<DictPtr>(data_).get();
    default: return nullptr;
  }
}

std::size_t Value::hash() const {
  switch (kind()) {
    case Kind::None: return 0x9e3779b9u;
    case Kind::Bool:
    case Kind::Int: return std::hash<std::int64_t>{}(as_int());
    case Kind::Float: {
      double d = as_float();
      // A whole float hashes as the int it equals, so 2.0 and 2 find the same entry. The bounds
      // match those of int_eq_float; a float outside them equals no int64 and may hash its own
      // way.
      if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0)
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
      return std::hash<double>{}(d);
    }
    case Kind::Str: return std::hash<std::string>{}(as_str());
    case Kind::Tuple: {
      std::size_t h = 0x345678u;
      // Each step multiplies what came before, so order counts: (1, 2) and (2, 1) are mixed
      // differently. A list or dict inside the tuple throws from its own hash.
      for (const Value& x : as_tuple().items) h = (h ^ x.hash()) * 1000003u + 0x9e3779b9u;
      return h;
    }
    default:
      throw TypeError(std::string("unhashable type: '") + type_name() + "'");
  }
}

const Value* Value::get(Key key) const {
  // A Value that is not a dict answers like a dict without the key, where as_dict would throw.
  if (!is_dict()) return nullptr;
  return as_dict().find(key);
}

Value Value::get_or(Key key, const Value& fallback) const {
  const Value* v = get(key);
  // The fallback stands in for a missing key only; a key stored with None gives None.
  return v ? *v : fallback;
}

const char* Value::type_name() const {
  switch (kind()) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
  }
  return "object";
}

namespace {
// Unhashable keys (lists, dicts, tuples holding them) raise TypeError as in
// Python, also on the linear path that never hashes.
void check_hashable(const Value& key) {
  // Called for its exception alone: (1, [2]) throws when the hash reaches the list.
  if (key.is_list() || key.is_dict() || key.is_tuple()) key.hash();
}
}  // namespace

std::ptrdiff_t DictData::position(const Value& key) const {
  // An index that is absent or empty is passed over, and the scan in order gives the answer.
  if (index_ && !index_->empty()) {
    auto it = index_->find(key);
    return it == index_->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t k = 0; k < entries_.size(); ++k)
    if (entries_[k].first == key) return static_cast<std::ptrdiff_t>(k);
  return -1;
}

// Two known texts are equal exactly when their numbers are, so a key written
// in the code meets a tree's keys without comparing texts; a key or a stored
// text without a number is compared by its text.
std::ptrdiff_t DictData::position(Key key) const {
  if (index_ && !index_->empty()) {
    auto it = index_->find(key.text());
    return it == index_->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  const std::int32_t number = key.number();
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const StrData* stored = entries_[k].first.str_data();
    // Keys that are not texts, such as ints and tuples, can never equal a Key.
    if (!stored) continue;
    if (number >= 0 && stored->known_number >= 0) {
      if (stored->known_number == number) return static_cast<std::ptrdiff_t>(k);
    } else if (stored->text == key.text()) {
      return static_cast<std::ptrdiff_t>(k);
    }
  }
  return -1;
}

void DictData::build_index() {
  if (!index_) index_ = std::make_unique<Index>();
  // Room for twice the entries lets the dict grow for a while without rehashing.
  index_->reserve(entries_.size() * 2);
  for (std::size_t k = 0; k < entries_.size(); ++k) index_->emplace(entries_[k].first, k);
}

// With an index the look-up hashes the key, and hashing an unhashable key
// raises the same TypeError as the check: the check runs on the linear path only.
const Value* DictData::find(const Value& key) const {
  if (!(index_ && !index_->empty())) check_hashable(key);
  std::ptrdiff_t p = position(key);
  // The pointer leads into entries_, so it holds only until an entry is added or erased.
  return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].second;
}

Value* DictData::find(const Value& key) {
  if (!(index_ && !index_->empty())) check_hashable(key);
  std::ptrdiff_t p = position(key);
  // Writing through this pointer changes a value and leaves the index right, since that knows only
  // keys and positions.
  return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].second;
}

// A Key is a text and so hashable, which is why no check comes first.
const Value* DictData::find(Key key) const {
  std::ptrdiff_t p = position(key);
  return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].second;
}

// A key already present keeps its place and its first form: setting 1.0 after 1 replaces the value
// under the key 1. The append that takes the dict past kLinearLimit builds the index over all
// entries.
void DictData::set(const Value& key, Value value) {
  if (index_ && !index_->empty()) {
    // One hash for the look-up and the insertion both.
    auto [it, inserted] = index_->try_emplace(key, entries_.size());
    if (!inserted) {
      entries_[it->second].second = std::move(value);
      return;
    }
    // The index already names the new position here; if the append fails, that record must go, or
    // look-ups would read past the end of entries_.
    try {
      entries_.emplace_back(key, std::move(value));
    } catch (...) {
      index_->erase(it);
      throw;
    }
    return;
  }
  check_hashable(key);
  std::ptrdiff_t p = position(key);
  if (p >= 0) {
    entries_[static_cast<std::size_t>(p)].second = std::move(value);
    return;
  }
  // Small dicts (AST nodes) grow two entries at a time, so that a node's
  // entries take little more room than they need; larger ones double.
  if (entries_.size() == entries_.capacity() && entries_.size() < kLinearLimit)
    entries_.reserve(entries_.size() + 2);
  entries_.emplace_back(key, std::move(value));
  if (index_ && !index_->empty())
    index_->emplace(key, entries_.size() - 1);
  else if (entries_.size() > kLinearLimit)
    build_index();
}

const Value& DictData::at(const Value& key) const {
  const Value* v = find(key);
  if (!v) throw KeyError(key);
  return *v;
}

bool DictData::erase(const Value& key) {
  check_hashable(key);
  std::ptrdiff_t p = position(key);
  if (p < 0) return false;
  entries_.erase(entries_.begin() + p);
  if (index_) {
    // Entries after the erased one move down by one, so their stored positions are stale: with
    // position 1 erased, the entry at 2 now sits at 1. The index is built anew, or left out if the
    // dict is small enough to scan.
    index_.reset();
    if (entries_.size() > kLinearLimit) build_index();
  }
  return true;
}

// The base is initialised before the member, so py_repr reads k before it is moved from.
KeyError::KeyError(Value k) : PyLikeError(py_repr(k)), key(std::move(k)) {}

}  // namespace zarvo
