#include "gurobi/monotone_filter.hpp"

#include <algorithm>
#include <cmath>

#include "core/pyformat.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::gurobi {

namespace {

using Node = MonotoneFilter::Node;
using I128 = __int128;
using Span = std::pair<std::int64_t, std::int64_t>;

// Values are kept below 2^100 in size: a product of two of them, or a sum,
// cannot leave the 128-bit integers before it is checked.
constexpr I128 kLimit = I128(1) << 100;
constexpr double kExact = 9007199254740992.0;  // 2^53
constexpr int kMaxDepth = 64;
// The most monotone pieces a range is cut into before the reading gives up.
constexpr std::size_t kMaxPieces = 256;

bool fits(I128 v) { return v < kLimit && v > -kLimit; }

std::optional<I128> checked(Node::Kind kind, I128 a, I128 b) {
  I128 r = 0;
  switch (kind) {
    case Node::Add: r = a + b; break;
    case Node::Sub: r = a - b; break;
    default:
      // |a|, |b| < 2^100: the product is checked against the limit by size.
      if (a != 0 && b != 0) {
        const I128 abs_a = a < 0 ? -a : a, abs_b = b < 0 ? -b : b;
        if (abs_a > kLimit / abs_b) return std::nullopt;
      }
      r = a * b;
  }
  if (!fits(r)) return std::nullopt;
  return r;
}

std::optional<Node> compile_node(const Value& node, const Value& name, const MonotoneFilter::DataValue& data,
                                 int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  Node n;
  if (!sparse::mentions(node, {name})) {
    const std::optional<double> v = data(node);
    if (!v || !(std::fabs(*v) < kExact) || std::floor(*v) != *v) return std::nullopt;
    n.num = static_cast<I128>(static_cast<std::int64_t>(*v));
    return n;
  }
  const std::string_view kind = sparse::node_type(node);
  if (kind == "name") {
    if (!(node.get_or("value", Value()) == name)) return std::nullopt;
    n.kind = Node::Var;
    return n;
  }
  if (kind == "parenthesized_expression") return compile_node(node.get_or("expression", Value()), name, data, depth + 1);
  if (kind == "uminus") {
    std::optional<Node> v = compile_node(node.get_or("value", Value()), name, data, depth + 1);
    if (!v) return std::nullopt;
    n.kind = Node::Neg;
    n.kids.push_back(std::move(*v));
    return n;
  }
  if (kind != "binop") return std::nullopt;
  const std::string op = py_str(node.get_or("op", Value()));
  if (op == "+") n.kind = Node::Add;
  else if (op == "-") n.kind = Node::Sub;
  else if (op == "*") n.kind = Node::Mul;
  else return std::nullopt;
  for (const Value& side : {node.get_or("left", Value()), node.get_or("right", Value())}) {
    std::optional<Node> v = compile_node(side, name, data, depth + 1);
    if (!v) return std::nullopt;
    n.kids.push_back(std::move(*v));
  }
  return n;
}

std::optional<I128> value_at(const Node& n, I128 x) {
  switch (n.kind) {
    case Node::Num: return n.num;
    case Node::Var: return x;
    case Node::Neg: {
      const std::optional<I128> v = value_at(n.kids[0], x);
      if (!v) return std::nullopt;
      return -*v;
    }
    default: break;
  }
  const std::optional<I128> a = value_at(n.kids[0], x);
  if (!a) return std::nullopt;
  const std::optional<I128> b = value_at(n.kids[1], x);
  if (!b) return std::nullopt;
  return checked(n.kind, *a, *b);
}

// What a node does over lo..hi: its least and greatest values, and its
// direction (1 never falls, -1 never rises, 0 constant, 2 not known).
struct Shape {
  I128 low, high;
  int dir;
};

int sign_of(const Shape& s) { return s.low >= 0 ? 1 : s.high <= 0 ? -1 : 0; }

std::optional<Shape> shape(const Node& n, I128 lo, I128 hi) {
  switch (n.kind) {
    case Node::Num: return Shape{n.num, n.num, 0};
    case Node::Var: return Shape{lo, hi, lo == hi ? 0 : 1};
    case Node::Neg: {
      const std::optional<Shape> s = shape(n.kids[0], lo, hi);
      if (!s) return std::nullopt;
      return Shape{-s->high, -s->low, s->dir == 2 ? 2 : -s->dir};
    }
    default: break;
  }
  const std::optional<Shape> a = shape(n.kids[0], lo, hi);
  if (!a) return std::nullopt;
  const std::optional<Shape> b = shape(n.kids[1], lo, hi);
  if (!b) return std::nullopt;
  auto joined = [](int p, int q) { return p == 0 ? q : q == 0 ? p : p == q ? p : 2; };
  if (n.kind == Node::Add || n.kind == Node::Sub) {
    const int bd = n.kind == Node::Add ? b->dir : (b->dir == 2 ? 2 : -b->dir);
    const std::optional<I128> low = n.kind == Node::Add ? checked(Node::Add, a->low, b->low)
                                                        : checked(Node::Sub, a->low, b->high);
    const std::optional<I128> high = n.kind == Node::Add ? checked(Node::Add, a->high, b->high)
                                                         : checked(Node::Sub, a->high, b->low);
    if (!low || !high) return std::nullopt;
    return Shape{*low, *high, joined(a->dir, bd)};
  }
  I128 corners[4];
  const I128 as[2] = {a->low, a->high}, bs[2] = {b->low, b->high};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const std::optional<I128> p = checked(Node::Mul, as[i], bs[j]);
      if (!p) return std::nullopt;
      corners[i * 2 + j] = *p;
    }
  Shape s{*std::min_element(corners, corners + 4), *std::max_element(corners, corners + 4), 2};
  // A constant factor keeps or turns the other's direction by its sign.
  if (a->dir == 0 || b->dir == 0) {
    const Shape& fixed = a->dir == 0 ? *a : *b;
    const int other = a->dir == 0 ? b->dir : a->dir;
    if (fixed.low == 0) s.dir = 0;
    else if (other == 2) s.dir = 2;
    else s.dir = fixed.low > 0 ? other : -other;
    return s;
  }
  // f * g with each of one sign: |f| * |g| grows where both sizes grow (and
  // falls where both fall); the product carries the signs' product.
  const int sa = sign_of(*a), sb = sign_of(*b);
  if (sa == 0 || sb == 0 || a->dir == 2 || b->dir == 2) return s;
  const int size_a = sa * a->dir, size_b = sb * b->dir;
  if (size_a == size_b) s.dir = sa * sb * size_a;
  return s;
}

// Splits lo..hi into pieces on which `n` is monotone: (lo, hi, dir) with
// dir 1, -1 or 0; false once the pieces grow too many.
bool pieces(const Node& n, std::int64_t lo, std::int64_t hi, int depth,
            std::vector<std::pair<Span, int>>& out) {
  if (out.size() > kMaxPieces) return false;
  const std::optional<Shape> s = shape(n, lo, hi);
  if (!s) return false;
  if (s->dir != 2) {
    out.push_back({{lo, hi}, s->dir});
    return true;
  }
  if (lo == hi || depth > 70) return false;
  const std::int64_t mid = static_cast<std::int64_t>((static_cast<I128>(lo) + hi) >> 1);
  return pieces(n, lo, mid, depth + 1, out) && pieces(n, mid + 1, hi, depth + 1, out);
}

// The least x of lo..hi at which `holds` is true, where it is false, then
// true (hi + 1 where it never is).
template <class Holds>
std::optional<I128> first_true(std::int64_t lo, std::int64_t hi, Holds&& holds) {
  I128 a = lo, b = static_cast<I128>(hi) + 1;
  while (a < b) {
    const I128 mid = a + ((b - a) >> 1);
    const std::optional<bool> h = holds(mid);
    if (!h) return std::nullopt;
    if (*h) b = mid;
    else a = mid + 1;
  }
  return a;
}

}  // namespace

std::optional<MonotoneFilter> MonotoneFilter::compile(const Value& side, const Value& name, const DataValue& data) {
  std::optional<Node> root = compile_node(side, name, data, 0);
  if (!root) return std::nullopt;
  return MonotoneFilter(std::move(*root));
}

std::optional<std::vector<Span>> MonotoneFilter::kept(const std::string& op, double c, std::int64_t lo,
                                                      std::int64_t hi) const {
  if (std::isnan(c) || hi < lo) return std::nullopt;
  // The whole values v for which v >= c and v > c hold: v >= ceil(c), v > floor(c);
  // a number past the limit is above or below every value.
  const bool huge = !(std::fabs(c) < 1e30);
  const I128 at_least = huge ? (c > 0 ? kLimit : -kLimit) : static_cast<I128>(std::ceil(c));
  const I128 above = huge ? (c > 0 ? kLimit : -kLimit) : static_cast<I128>(std::floor(c));
  std::vector<std::pair<Span, int>> parts;
  if (!pieces(root_, lo, hi, 0, parts)) return std::nullopt;
  std::vector<Span> out;
  auto add = [&](I128 a, I128 b) {
    if (a > b) return;
    if (!out.empty() && static_cast<I128>(out.back().second) + 1 == a)
      out.back().second = static_cast<std::int64_t>(b);
    else
      out.push_back({static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)});
  };
  for (const auto& [span, dir] : parts) {
    const auto [a, b] = span;
    // Where the values never fall, {v >= c} and {v > c} are tails of the
    // piece; where they never rise, heads; a constant piece is either.
    auto ge = [&](I128 x) -> std::optional<bool> {
      const std::optional<I128> v = value_at(root_, x);
      if (!v) return std::nullopt;
      return (*v >= at_least) == (dir >= 0);
    };
    auto gt = [&](I128 x) -> std::optional<bool> {
      const std::optional<I128> v = value_at(root_, x);
      if (!v) return std::nullopt;
      return (*v > above) == (dir >= 0);
    };
    const std::optional<I128> g = first_true(a, b, ge), t = first_true(a, b, gt);
    if (!g || !t) return std::nullopt;
    // With dir >= 0, [g, b] is {v >= c} and [t, b] is {v > c}; with dir < 0
    // the tests are turned, so [g, b] is {v < c} and [t, b] is {v <= c}.
    I128 ge_lo = *g, ge_hi = b, gt_lo = *t, gt_hi = b;
    I128 lt_lo = a, lt_hi = *g - 1, le_lo = a, le_hi = *t - 1;
    if (dir < 0) {
      lt_lo = *g, lt_hi = b, le_lo = *t, le_hi = b;
      ge_lo = a, ge_hi = *g - 1, gt_lo = a, gt_hi = *t - 1;
    }
    if (op == ">=") add(ge_lo, ge_hi);
    else if (op == ">") add(gt_lo, gt_hi);
    else if (op == "<=") add(le_lo, le_hi);
    else if (op == "<") add(lt_lo, lt_hi);
    else if (op == "==") add(std::max(ge_lo, le_lo), std::min(ge_hi, le_hi));
    else if (op == "!=") {
      // {v < c} and {v > c}: a head and a tail of the piece, in that order
      // where the values never fall, the other way round where they never rise.
      if (dir >= 0) {
        add(lt_lo, lt_hi);
        add(gt_lo, gt_hi);
      } else {
        add(gt_lo, gt_hi);
        add(lt_lo, lt_hi);
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace zarvo::gurobi
