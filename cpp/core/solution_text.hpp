// The two texts of a solve's solution, written straight from the solution
// array: the lines "name: value" that the solve prints and the solution
// mapping of the results record's JSON. A large solution is written in
// pieces, each on its own thread; the pieces joined in order are the very
// bytes that one thread writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

// The pieces of one text, in order: the text is their concatenation. Each
// piece is written by one thread and copied once, into the text's final place.
using TextPieces = std::vector<std::string>;

std::size_t total_size(const TextPieces& pieces);
std::string joined(const TextPieces& pieces);
// Copies the pieces one after another to `to` (room for total_size bytes),
// each piece on its own thread when the text is large; true when every byte
// is ASCII.
bool copy_pieces(const TextPieces& pieces, char* to);

// From this many columns on, the texts are written on several threads: below
// it starting the threads costs more than it saves.
inline constexpr std::size_t kParallelTextColumns = std::size_t{1} << 16;
// At most this many threads write one text.
inline constexpr unsigned kMaxTextThreads = 8;

// The threads that write a text of `columns` columns: 1 below the threshold,
// else the machine's hardware threads, at most kMaxTextThreads.
unsigned text_threads(std::size_t columns);

// The lines "name: value" of the columns whose value exceeds 1e-8 in size
// (value as Python's repr of the float), joined by '\n' (none after the last
// line); nothing when no value does. `values` holds one value per name.
TextPieces solution_lines(const std::vector<std::string>& names, const double* values, unsigned threads);

// The solution mapping {name: value} as json.dumps(indent=2, sort_keys=True)
// writes it one level deep ("{\n    \"a\": 1.0,\n    \"b\": 2.0\n  }", "{}"
// without columns): `order` holds the columns in the order of their names
// (Python's order of texts, a stable sort), so that a repeated name is
// written once, with the value of its last column, as a dict assigned column
// by column keeps it.
TextPieces solution_json(const std::vector<std::string>& names, const std::vector<std::uint32_t>& order,
                         const double* values, unsigned threads);

}  // namespace zarvo
