#include "core/solution_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/parallel_parts.hpp"
#include "core/pyformat.hpp"

namespace zarvo {

namespace {

// Writes `count` items in up to `threads` pieces of consecutive items, each
// on its own thread: write(begin, end, piece).
template <class Write>
TextPieces write_in_pieces(std::size_t count, unsigned threads, const Write& write) {
  const auto parts = static_cast<unsigned>(std::clamp<std::size_t>(count, 1, std::max(threads, 1u)));
  TextPieces pieces(parts);
  in_parts(count, parts, [&](unsigned t, std::size_t begin, std::size_t end) { write(begin, end, pieces[t]); });
  return pieces;
}

// True when every byte is ASCII: eight bytes at a time.
bool ascii_only(const char* p, std::size_t n) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    seen |= word;
  }
  for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  return (seen & 0x8080808080808080ull) == 0;
}

// The bytes of the names [begin, end).
std::size_t name_bytes(const std::vector<std::string>& names, std::size_t begin, std::size_t end) {
  std::size_t bytes = 0;
  for (std::size_t k = begin; k < end; ++k) bytes += names[k].size();
  return bytes;
}

// From this size on, the pieces of a text are copied on several threads.
constexpr std::size_t kParallelCopyBytes = std::size_t{1} << 22;

// The last piece that holds anything, or null.
std::string* last_written(TextPieces& pieces) {
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
    if (!it->empty()) return &*it;
  return nullptr;
}

}  // namespace

std::size_t total_size(const TextPieces& pieces) {
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  return size;
}

std::string joined(const TextPieces& pieces) {
  std::string text;
  text.reserve(total_size(pieces));
  for (const std::string& piece : pieces) text += piece;
  return text;
}

bool copy_pieces(const TextPieces& pieces, char* to) {
  std::vector<char*> starts(pieces.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    starts[k] = to + at;
    at += pieces[k].size();
  }
  const auto parts = static_cast<unsigned>(at >= kParallelCopyBytes ? std::max<std::size_t>(pieces.size(), 1) : 1);
  std::vector<char> ascii(parts, 1);
  in_parts(pieces.size(), parts, [&](unsigned t, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::string& piece = pieces[k];
      if (piece.empty()) continue;
      std::memcpy(starts[k], piece.data(), piece.size());
      if (!ascii_only(starts[k], piece.size())) ascii[t] = 0;
    }
  });
  return std::all_of(ascii.begin(), ascii.end(), [](char a) { return a != 0; });
}

unsigned text_threads(std::size_t columns) {
  if (columns < kParallelTextColumns) return 1;
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(hardware, 1u, kMaxTextThreads);
}

TextPieces solution_lines(const std::vector<std::string>& names, const double* values, unsigned threads) {
  // Each line is written with its newline; the text's last one is dropped.
  TextPieces pieces = write_in_pieces(names.size(), threads, [&](std::size_t begin, std::size_t end, std::string& out) {
    // Room for every line at its longest (a float's repr takes at most 24 characters), so
    // that the piece is never moved while it grows; room not written is never touched.
    out.reserve(name_bytes(names, begin, end) + (end - begin) * (2 + 24 + 1));
    for (std::size_t k = begin; k < end; ++k) {
      if (!(std::fabs(values[k]) > 1e-8)) continue;
      out += names[k];
      out += ": ";
      float_repr_into(out, values[k]);
      out += '\n';
    }
  });
  if (std::string* last = last_written(pieces)) last->pop_back();
  return pieces;
}

TextPieces solution_json(const std::vector<std::string>& names, const std::vector<std::uint32_t>& order,
                         const double* values, unsigned threads) {
  if (order.empty()) return {"{}"};
  // Each entry is written with a comma after it; the last entry's is dropped.
  TextPieces pieces = write_in_pieces(order.size(), threads, [&](std::size_t begin, std::size_t end, std::string& out) {
    // Room for every entry at its longest but for escapes in the names (rare; the piece
    // grows then).
    std::size_t room = (end - begin) * (5 + 2 + 2 + 24 + 1);
    for (std::size_t k = begin; k < end; ++k) room += names[order[k]].size();
    out.reserve(room);
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint32_t column = order[k];
      if (k + 1 < order.size() && names[order[k + 1]] == names[column]) continue;  // a later column of this name
      out += "\n    ";
      json_str_into(out, names[column]);
      out += ": ";
      json_number_into(out, values[column]);
      out += ',';
    }
  });
  last_written(pieces)->pop_back();  // the last column in the order is always written
  pieces.insert(pieces.begin(), "{");
  pieces.emplace_back("\n  }");
  return pieces;
}

}  // namespace zarvo
