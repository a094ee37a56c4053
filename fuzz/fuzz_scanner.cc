// libFuzzer target: runs the scanner on arbitrary bytes, at a read size that
// the input chooses, and checks what it gathers against the rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dizdig.h"
#include "reference.h"
#include "scanner.h"

namespace {

// The first two bytes of an input choose the read size, the rest is the list.
std::size_t block_size(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return dizdig::default_block_size;
  }
  const unsigned choice = data[0] | (unsigned {data[1]} << 8U);
  // Mostly small reads, so that block boundaries fall everywhere.
  return choice < 0xf000 ? 1 + choice % 1100 : dizdig::default_block_size;
}

// True if `part` is made of bytes of `whole`, in their order.
bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (const char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) {
      return false;
    }
    ++at;
  }
  return true;
}

void check(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::size_t block = block_size(data, size);
  const std::size_t skip = size < 2 ? size : 2;
  const std::string_view list(reinterpret_cast<const char*>(data) + skip,
                              size - skip);

  const dizdig::testing::gathered fast =
      dizdig::testing::scan_bytes(list, block);
  check(fast.text.size() <= dizdig::description_max, "fits the description");
  check(fast.text.find('\0') == std::string::npos, "holds no NUL");
  check(is_subsequence(fast.text, list), "made of the list's bytes in order");
  if (list.find(dizdig::start_marker) == std::string_view::npos) {
    check(fast.text.empty() && !fast.truncated, "nothing without a marker");
  }
  if (fast.truncated) {
    // Gathering stops only at a piece that does not fit, and no piece is
    // longer than piece_max.
    check(fast.text.size() + dizdig::piece_max > dizdig::description_max,
          "stopped only at a piece that does not fit");
  }
  check(fast == dizdig::testing::reference_extract(list),
        "agrees with the piece-by-piece reading");
  return 0;
}
