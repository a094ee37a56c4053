// A plain reading of the scanning rules, one piece at a time, written for
// clarity rather than speed: the fast scanner must agree with it.
#ifndef DIZDIG_TESTS_REFERENCE_H
#define DIZDIG_TESTS_REFERENCE_H

#include <ostream>
#include <string>
#include <string_view>

namespace dizdig::testing {

/// A description as gathered from a list.
struct gathered {
  std::string text;
  bool truncated = false;

  bool operator==(const gathered&) const = default;
};

/// Shows a description in a failure message, its bytes escaped.
void PrintTo(const gathered& value, std::ostream* out);

/// Gathers the description of `list` by the rules, piece by piece.
gathered reference_extract(std::string_view list);

/// Gathers the description of `list` with the tool's scanner, reading it
/// from a memory file `block_size` bytes at a time.
gathered scan_bytes(std::string_view list, std::size_t block_size);

/// Checksum lines, without a marker, that fill `size` bytes (at least 1)
/// and end with a line feed: what comes after them starts at offset `size`.
std::string checksum_lines(std::size_t size);

}  // namespace dizdig::testing

#endif  // DIZDIG_TESTS_REFERENCE_H
