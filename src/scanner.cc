// The block scanner: reads the list in large blocks and copies the text of
// every description block into the description, exactly as if the list had
// been read one piece at a time.
#include "scanner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace dizdig {
namespace {

// The largest page of Debian's architectures (ppc64el; arm64 may have it
// too): the read block ends, and its guard starts, at a multiple of it,
// which is a page boundary whatever the page size. Asking sysconf instead
// would page in code of the C library that adds to every run's memory; on
// a larger page the guard cannot be mapped and the scan goes without it.
inline constexpr std::size_t largest_page = std::size_t {64} * 1024;

// The kernel copies into page-aligned memory at its fastest: a block of
// whole pages, as the default one is, ends where the guard begins and so
// starts on a page, with the lead, whole pages too, just before it.
static_assert(lead >= piece_max && lead % 4096 == 0);

// The bytes of the start marker that its search looks for, in turn: '@' is
// rare in checksum lists, 'Z' is rare where '@' is common.
inline constexpr std::array<std::size_t, 2> anchors = {0,
                                                       start_marker.size() - 1};
// An anchor byte is given up once its misses pass this many, plus one for
// every anchor_bytes_per_miss bytes searched: hits that are mostly misses
// cost more than memmem.
inline constexpr std::size_t anchor_misses_free = 4;
inline constexpr std::size_t anchor_bytes_per_miss = 512;

// A piece is at most piece_max bytes: the bytes up to and including the next
// line feed, or the first piece_max bytes of a longer line, whose rest then
// follows as further pieces. Every rule works on pieces, not on lines.

std::size_t offset(const char* data, const void* at) {
  return static_cast<std::size_t>(static_cast<const char*>(at) - data);
}

// The length of a piece's text: a NUL ends it.
std::size_t text_length(const char* piece, std::size_t size) {
  const void* nul = std::memchr(piece, '\0', size);
  return nul == nullptr ? size : offset(piece, nul);
}

// Bytes of comment mark at the front of a piece's text: only one mark, the
// semicolon and at most one space after it, comes off.
std::size_t mark_length(const char* text, std::size_t size) {
  if (size == 0 || text[0] != ';') {
    return 0;
  }
  return size >= 2 && text[1] == ' ' ? 2 : 1;
}

const char* find(const char* data, std::size_t size, std::string_view marker) {
  return static_cast<const char*>(
      memmem(data, size, marker.data(), marker.size()));
}

// The memory the list is read into: the lead, then room for one block, then
// a guard that cannot be touched, so that a search that runs past a full
// block faults at once instead of reading stale bytes. It is mapped apart
// from the stack, which a stack limit may keep smaller than a block, and its
// pages are touched only as reads fill them.
class block_buffer {
 public:
  explicit block_buffer(std::size_t block_size) {
    const std::size_t room = lead + block_size;
    const std::size_t usable =
        (room + largest_page - 1) / largest_page * largest_page;
    size_ = usable + largest_page;
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = static_cast<char*>(mapped);
    // The guard is mapped over the end by the call already bound, where
    // mprotect would be one more symbol to bind at every start. The scan
    // is right without it: it only catches a fault of the scanner, so its
    // failure is let be.
    (void)mmap(base_ + usable, largest_page, PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    data_ = base_ + (usable - room);
  }
  block_buffer(const block_buffer&) = delete;
  block_buffer& operator=(const block_buffer&) = delete;
  ~block_buffer() {
    if (base_ != nullptr) {
      (void)munmap(base_, size_);
    }
  }

  /// The start of the lead, the block ending lead + block_size bytes on;
  /// null if the memory could not be had.
  char* data() const { return data_; }
  /// Why the memory could not be had, with data() null.
  int error() const { return error_; }

 private:
  std::size_t size_ = 0;
  char* base_ = nullptr;  // the mapping, guard included
  char* data_ = nullptr;
  int error_ = 0;
};

// Takes the pieces of the list a block at a time. bytes_[0, len_) holds the
// list as far as it has been read, and [pos_, len_) is yet to be taken:
// - pos_ is always the start of a piece, and in_block_ tells whether that
//   piece lies in a description block;
// - before each read, only the unfinished piece at pos_ is kept, fewer than
//   piece_max bytes, moved to end at lead so that the read starts there;
// - once eof_, the bytes held are the list's last, and the last piece may
//   be shorter than piece_max and end without a line feed;
// - anchor_ indexes the anchor byte in use, and starts again at each read.
class block_scanner {
 public:
  block_scanner(description& desc, char* bytes, std::size_t block_size)
      : bytes_(bytes),
        desc_(desc),
        block_size_(block_size),
        want_(std::min(block_size, first_read_max)) {}

  scan_result run(int fd) {
    while (true) {
      if (advance()) {
        return {.error = 0, .truncated = true, .list = {}};
      }
      if (eof_) {
        return {};
      }
      // Only the unfinished piece at pos is kept, moved to end at the lead.
      const std::size_t kept = len_ - pos_;
      std::memmove(bytes_ + lead - kept, bytes_ + pos_, kept);
      pos_ = lead - kept;
      len_ = lead;
      const ssize_t got = read(fd, bytes_ + lead, want_);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return {.error = errno, .truncated = false, .list = {}};
      }
      eof_ = got == 0;
      want_ = block_size_;
      anchor_ = 0;
      len_ += static_cast<std::size_t>(got);
    }
  }

 private:
  // Takes every whole piece held; true once the description is full.
  bool advance() {
    while (true) {
      if (!in_block_) {
        if (!skip_to_opening_piece()) {
          return false;
        }
        // The opening piece itself is never copied.
        const std::optional<std::size_t> end = piece_end();
        if (!end) {
          return false;
        }
        pos_ = *end;
        in_block_ = true;
      }
      switch (copy_block()) {
        case block_stop::pieces_out:
          return false;
        case block_stop::full:
          return true;
        case block_stop::end_marker:
          in_block_ = false;
          break;
      }
    }
  }

  // Finds the first start marker in [data, data + size). It is looked for
  // by one of its bytes, which memchr finds at memory speed; a byte that
  // turns up too often for its hits to pay is given up for the next one,
  // and memmem, slower but never much slower, is the last resort.
  const char* find_start(const char* data, std::size_t size) {
    const std::size_t length = start_marker.size();
    const char* at = data;
    const char* const end = data + size;
    std::size_t misses = 0;
    while (anchor_ < anchors.size()) {
      if (static_cast<std::size_t>(end - at) < length) {
        return nullptr;
      }
      const std::size_t index = anchors[anchor_];
      const void* hit =
          std::memchr(at + index, start_marker[index],
                      static_cast<std::size_t>(end - at) - length + 1);
      if (hit == nullptr) {
        return nullptr;
      }
      const char* candidate = static_cast<const char*>(hit) - index;
      if (std::memcmp(candidate, start_marker.data(), length) == 0) {
        return candidate;
      }
      at = candidate + 1;
      if (++misses >
          anchor_misses_free + offset(data, at) / anchor_bytes_per_miss) {
        ++anchor_;
        misses = 0;
      }
    }
    return find(at, static_cast<std::size_t>(end - at), start_marker);
  }

  // Where the piece at pos ends; nothing if its end has not been read yet.
  std::optional<std::size_t> piece_end() const {
    const std::size_t limit = std::min(pos_ + piece_max, len_);
    const char* data = bytes_;
    if (const void* lf = std::memchr(data + pos_, '\n', limit - pos_)) {
      return offset(data, lf) + 1;
    }
    if (pos_ + piece_max <= len_ || eof_) {
      return limit;
    }
    return std::nullopt;
  }

  // Moves pos to the first piece whose text holds the start marker. The
  // whole block is searched at once; piece boundaries are worked out only
  // around a hit. Without a hit, pos goes to the unfinished last piece.
  bool skip_to_opening_piece() {
    const char* data = bytes_;
    std::size_t line_start = pos_;  // pieces run from here in steps of 999
    std::size_t seen = pos_;        // line_start allows for every LF before
    std::size_t at = pos_;
    while (const char* hit = find_start(data + at, len_ - at)) {
      const std::size_t mark = offset(data, hit);
      if (const void* lf = memrchr(data + seen, '\n', mark - seen)) {
        line_start = offset(data, lf) + 1;
      }
      seen = mark;
      const std::size_t start =
          line_start + (mark - line_start) / piece_max * piece_max;
      const std::size_t cut = start + piece_max;
      if (mark + start_marker.size() > cut) {
        at = mark + 1;  // straddles two pieces of one long line
        continue;
      }
      if (std::memchr(data + start, '\0', mark - start) == nullptr) {
        pos_ = start;
        return true;
      }
      // A NUL before the hit ends this piece's text: go on at the next.
      const std::size_t limit = std::min(cut, len_);
      const void* lf = std::memchr(hit, '\n', limit - mark);
      at = lf == nullptr ? limit : offset(data, lf) + 1;
    }
    if (const void* lf = memrchr(data + seen, '\n', len_ - seen)) {
      line_start = offset(data, lf) + 1;
    }
    pos_ = line_start + (len_ - line_start) / piece_max * piece_max;
    return false;
  }

  enum class block_stop : std::uint8_t { pieces_out, end_marker, full };

  // Copies the pieces from pos on until one holds the end marker, the
  // pieces held run out, or the next piece would overfill the description.
  block_stop copy_block() {
    const char* data = bytes_;
    while (pos_ < len_) {
      const std::optional<std::size_t> end = piece_end();
      if (!end) {
        return block_stop::pieces_out;
      }
      const char* piece = data + pos_;
      const std::size_t size = text_length(piece, *end - pos_);
      if (find(piece, size, end_marker) != nullptr) {
        pos_ = *end;
        return block_stop::end_marker;
      }
      const std::size_t mark = mark_length(piece, size);
      const std::size_t count = size - mark;
      if (desc_.length + count > description_max) {
        return block_stop::full;
      }
      std::memcpy(desc_.text.data() + desc_.length, piece + mark, count);
      desc_.length += count;
      pos_ = *end;
    }
    return block_stop::pieces_out;
  }

  char* bytes_;  // a block_buffer's memory
  description& desc_;
  std::size_t block_size_;
  std::size_t want_;  // bytes the next read asks for
  std::size_t len_ = lead;
  std::size_t pos_ = lead;
  bool eof_ = false;
  bool in_block_ = false;
  std::size_t anchor_ = 0;  // index into anchors
};

}  // namespace

scan_result scan_descriptor(int fd, description& desc, std::size_t block_size) {
  block_size = std::clamp<std::size_t>(block_size, 1, default_block_size);
  const block_buffer buffer(block_size);
  if (buffer.data() == nullptr) {
    return {.error = buffer.error(), .truncated = false, .list = {}};
  }
  block_scanner scanner(desc, buffer.data(), block_size);
  return scanner.run(fd);
}

scan_result extract_description(const char* path, description& desc) {
  int fd = -1;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return {.error = errno, .truncated = false, .list = {}};
  }
  // Known while the list is open, so that file_id.diz can be told apart
  // from it whatever names they have.
  struct stat info {};
  scan_result result {};
  if (fstat(fd, &info) != 0) {
    result.error = errno;
  } else {
    result = scan_descriptor(fd, desc);
    result.list = {.device = info.st_dev, .inode = info.st_ino};
  }
  (void)close(fd);  // read-only: nothing is lost if close fails
  return result;
}

}  // namespace dizdig
