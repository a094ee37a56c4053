// Lists and texts that the unit tests and the process tests share.
#ifndef DIZDIG_TESTS_LISTS_H
#define DIZDIG_TESTS_LISTS_H

#include <cstddef>
#include <string>
#include <string_view>

namespace dizdig::testing {

/// The piece that opens a block, and the piece that closes it.
inline const std::string begin_line = "; @BEGIN_FILE_ID.DIZ\n";
inline const std::string end_line = "; @END_FILE_ID.DIZ\n";

/// `body` between the two markers.
inline std::string block(std::string_view body) {
  return begin_line + std::string(body) + end_line;
}

/// A small list with a description block, and the description it yields.
inline const std::string example_list =
    "; made by hand\n;\n; @BEGIN_FILE_ID.DIZ\n; First line\n;\n;Second "
    "line\n; @END_FILE_ID.DIZ\nfile.rar 0123abcd\n";
inline const std::string example_text = "First line\n\nSecond line\n";

/// `count` comment lines of `width` bytes of text each (its line feed
/// included), and the text they yield.
inline std::string comment_lines(std::size_t count, std::size_t width) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += "; " + std::string(width - 1, 'L') + "\n";
  }
  return lines;
}
inline std::string comment_text(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += std::string(width - 1, 'L') + "\n";
  }
  return text;
}

/// A list whose description is `length` bytes (lines of 100 bytes and one
/// shorter line for the rest), and that description.
inline std::string list_of_length(std::size_t length) {
  const std::size_t rest = length % 100;
  return block(comment_lines(length / 100, 100) +
               (rest > 0 ? "; " + std::string(rest - 1, 'L') + "\n" : ""));
}
inline std::string text_of_length(std::size_t length) {
  const std::size_t rest = length % 100;
  return comment_text(length / 100, 100) +
         (rest > 0 ? std::string(rest - 1, 'L') + "\n" : "");
}

/// 51 lines of 98 bytes of text: 4998 bytes, one short of the most a
/// description holds.
inline const std::string long_lines = comment_lines(51, 98);
inline const std::string long_text = comment_text(51, 98);

/// The usage, as the tool prints it when called as `name`.
inline std::string usage(std::string_view name) {
  return "Syntax; " + std::string(name) +
         " <sfv-file>\n\n  Writes file_id.diz to current folder if found in "
         "the .sfv file\n\n";
}

}  // namespace dizdig::testing

#endif  // DIZDIG_TESTS_LISTS_H
