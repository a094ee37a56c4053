// The reference reading of the rules, and the bridge from bytes in memory to
// the tool's scanner.
#include "reference.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "dizdig.h"
#include "scanner.h"

namespace dizdig::testing {

gathered reference_extract(std::string_view list) {
  // Deliberately independent of the tool's constants.
  constexpr std::size_t longest_piece = 999;
  // A total of exactly 4999 bytes still fits; one byte more sets truncated.
  constexpr std::size_t room = 4999;
  constexpr std::string_view start = "@BEGIN_FILE_ID.DIZ";
  constexpr std::string_view end = "@END_FILE_ID.DIZ";

  gathered result;
  bool in_block = false;
  while (!list.empty()) {
    // One read of at most 999 bytes, up to and including a line feed.
    std::size_t size = std::min(list.size(), longest_piece);
    // The search stays within the 999-byte window, so a line of 999 bytes gives one piece without
    // its line feed and a second piece holding only that.
    if (const std::size_t lf = list.substr(0, size).find('\n');
        lf != std::string_view::npos) {
      size = lf + 1;
    }
    const std::string_view piece = list.substr(0, size);
    list.remove_prefix(size);

    // Without a NUL, find gives npos and substr keeps the whole piece. With one, the line feed
    // after it is lost too.
    std::string_view text = piece.substr(0, piece.find('\0'));
    if (!in_block) {
      // The opening piece is dropped whole, so an end marker in it closes nothing.
      in_block = text.find(start) != std::string_view::npos;
      continue;
    }
    if (text.find(end) != std::string_view::npos) {
      in_block = false;
      continue;
    }
    // The longer mark is tested first, or "; a" would keep its space.
    if (text.starts_with("; ")) {
      text.remove_prefix(2);
    } else if (text.starts_with(';')) {
      text.remove_prefix(1);
    }
    // A piece goes in whole or not at all, and the first misfit ends the gathering even if a later
    // piece would fit.
    if (result.text.size() + text.size() > room) {
      result.truncated = true;
      break;
    }
    result.text += text;
  }
  return result;
}

void PrintTo(const gathered& value, std::ostream* out) {
  *out << value.text.size() << " bytes"
       << (value.truncated ? ", truncated" : "") << ": \"";
  for (const char c : value.text) {
    // Where char is signed, a byte such as 0xb0 would be negative and index before the hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      *out << "\\n";
    } else if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') {
      static constexpr std::string_view hex = "0123456789abcdef";
      *out << "\\x" << hex[byte >> 4] << hex[byte & 0xf];
    } else {
      *out << c;
    }
  }
  *out << '"';
}

gathered scan_bytes(std::string_view list, std::size_t block_size) {
  const int fd = memfd_create("list", MFD_CLOEXEC);
  if (fd < 0 ||
      write(fd, list.data(), list.size()) !=
          static_cast<ssize_t>(list.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  description desc;
  const scan_result scan = scan_descriptor(fd, desc, block_size);
  (void)close(fd);
  if (scan.error != 0) {
    std::abort();
  }
  return {.text = std::string(desc.text.data(), desc.length),
          .truncated = scan.truncated};
}

std::string checksum_lines(std::size_t size) {
  constexpr std::string_view line = "file.rar 0123abcd\n";
  std::string lines;
  // Stopping below two lines leaves at least one byte for the last line: for size 40, one 18-byte
  // line, then 21 x's and a line feed.
  while (size - lines.size() >= 2 * line.size()) {
    lines += line;
  }
  // One longer line makes up the rest.
  lines += std::string(size - lines.size() - 1, 'x') + "\n";
  return lines;
}

}  // namespace dizdig::testing
