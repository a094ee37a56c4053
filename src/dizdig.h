// dizdig: the constants, the exit statuses and the two stages of a run.
#ifndef DIZDIG_DIZDIG_H
#define DIZDIG_DIZDIG_H

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dizdig {

/// Marker that opens a description block, matched anywhere in a piece.
inline constexpr std::string_view start_marker = "@BEGIN_FILE_ID.DIZ";
/// Marker that closes a description block, matched anywhere in a piece.
inline constexpr std::string_view end_marker = "@END_FILE_ID.DIZ";
/// The one file the tool writes, always in the current directory.
inline constexpr const char* output_name = "file_id.diz";
/// Longest piece: one read stops after this many bytes or at a line feed.
inline constexpr std::size_t piece_max = 999;
/// Most bytes of text the description holds.
inline constexpr std::size_t description_max = 4999;
/// Fewest bytes of text that count as a description.
inline constexpr std::size_t minimum_length = 11;

/// The outcome of a run, as the caller sees it; an exit status is one byte.
enum class exit_status : std::uint8_t {
  written = 0,  ///< file_id.diz was written.
  no_description =
      100,      ///< No description, or 10 bytes or fewer; nothing written.
  usage = 101,  ///< Called without a path; the usage was printed.
  read_failed = 102,   ///< The list could not be opened or read.
  write_failed = 103,  ///< file_id.diz could not be created or written.
};

/// The text gathered from the list's blocks: `length` bytes, never a NUL.
struct description {
  std::array<char, description_max> text {};
  std::size_t length = 0;
};

/// A file as the system knows it, however it is named.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const file_identity&) const = default;
};

/// What a scan of the list ended with.
struct scan_result {
  int error = 0;  ///< errno of the open or read that failed, 0 if none did.
  bool truncated = false;  ///< Gathering stopped: the next piece would not fit.
  file_identity list {};   ///< The list, as it was while open.
};

/// Scans the list at `path` and appends the text of its blocks to `desc`.
scan_result extract_description(const char* path, description& desc);

/// What writing file_id.diz ended with.
struct write_result {
  exit_status status = exit_status::no_description;
  int error = 0;  ///< errno of the first call that failed, with write_failed.
  bool is_the_list = false;  ///< write_failed: file_id.diz is the list.
};

/// Writes `desc` to file_id.diz if it is long enough to count, unless
/// file_id.diz is the file `list`.
write_result write_description(const description& desc,
                               const file_identity& list);

}  // namespace dizdig

#endif  // DIZDIG_DIZDIG_H
