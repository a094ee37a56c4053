// dizdig: how the block scanner reads a list, and its entry on a list that
// is already open, for the tests and the benchmark scripts.
#ifndef DIZDIG_SCANNER_H
#define DIZDIG_SCANNER_H

#include <cstddef>

#include "dizdig.h"

namespace dizdig {

/// Bytes asked of each read of the list after the first.
inline constexpr std::size_t default_block_size = std::size_t {256} * 1024;
/// Most bytes asked of the first read: most lists fit in it whole, and a
/// description that fills up near the top of a big list is had without
/// copying a whole block.
inline constexpr std::size_t first_read_max = std::size_t {64} * 1024;
/// Room before each block for the unfinished piece of the one before, so
/// that every block is read to a page boundary.
inline constexpr std::size_t lead = 4096;

/// Scans an open list, reading at most `block_size` bytes at a time, from
/// the descriptor's current offset. The descriptor is left open.
scan_result scan_descriptor(int fd, description& desc,
                            std::size_t block_size = default_block_size);

}  // namespace dizdig

#endif  // DIZDIG_SCANNER_H
