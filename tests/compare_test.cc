// The tool's scanner against the reference reading on generated lists, at
// read sizes that put block boundaries everywhere.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "dizdig.h"
#include "lists.h"
#include "reference.h"
#include "scanner.h"

namespace dizdig::testing {
namespace {

// Makes random lists out of the kinds of line that matter to the rules.
class list_maker {
 public:
  explicit list_maker(std::uint32_t seed) : random_(seed) {}

  std::string make() {
    std::string list;
    const std::size_t lines = pick(120);
    for (std::size_t i = 0; i < lines; ++i) {
      add_line(list);
    }
    if (pick(4) == 0 && !list.empty()) {
      list.pop_back();  // no final line feed
    }
    return list;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::string word(std::size_t max) {
    static constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .-_@;";
    std::string text(pick(max + 1), ' ');
    for (char& c : text) {
      c = letters[pick(letters.size())];
    }
    return text;
  }

  static constexpr std::array<std::string_view, 12> markers = {
      "@BEGIN_FILE_ID.DIZ",
      "@END_FILE_ID.DIZ",
      "@BEGIN_FILE_ID.DIZ",
      "@END_FILE_ID.DIZ",
      "@BEGIN_FILE_ID.DI",
      "@END_FILE_ID.DI",
      "@begin_file_id.diz",
      "@BEGIN_FILE_ ID.DIZ",
      "BEGIN_FILE_ID.DIZ",
      "@@BEGIN_FILE_ID.DIZ",
      "@BEGIN_FILE_ID.DIZ@END_FILE_ID.DIZ",
      "@END_FILE_ID.DIZ@BEGIN_FILE_ID.DIZ"};
  static constexpr std::array<std::string_view, 5> marks = {"", ";", "; ", ";;",
                                                            ";  "};

  void add_line(std::string& list) {
    std::string line;
    switch (pick(10)) {
      case 0:
      case 1:  // a checksum entry
        line = word(40) + " " + std::to_string(random_());
        break;
      case 2:
      case 3:  // a comment
        line = std::string(marks[pick(marks.size())]) + word(60);
        break;
      case 4:
      case 5: {  // a marker, perhaps among other text
        line = std::string(marks[pick(marks.size())]) +
               std::string(pick(3) == 0 ? word(10) : "") +
               std::string(markers[pick(markers.size())]) + word(3);
        break;
      }
      case 6: {  // a long line, a marker perhaps near a 999-byte cut
        const std::array<std::size_t, 7> sizes = {997,  998,  999, 1000,
                                                  1998, 1999, 2400};
        line = std::string(sizes[pick(sizes.size())], 'x');
        if (pick(2) == 0) {
          const std::string_view marker = markers[pick(4)];
          const std::size_t at = 999 - marker.size() + pick(5) - 2;
          line.replace(std::min(at, line.size() - marker.size()), marker.size(),
                       marker);
        }
        if (pick(3) == 0) {
          line[999 % line.size()] = ';';
        }
        break;
      }
      case 7:  // a NUL somewhere
        line = word(20);
        line.insert(pick(line.size() + 1), 1, '\0');
        if (pick(2) == 0) {
          line += std::string(markers[pick(4)]);
        }
        break;
      case 8:  // text enough to fill the description
        line = "; " + std::string(200 + pick(800), 'd');
        break;
      default:  // an empty or bare comment line
        line = std::string(marks[pick(marks.size())]);
        break;
    }
    list += line;
    list += pick(5) == 0 ? "\r\n" : "\n";
  }

  std::mt19937 random_;
};

TEST(Scanner, AgreesWithTheReferenceOnGeneratedLists) {
  constexpr std::array<std::size_t, 9> sizes = {1,  2,   3,    17,  19,
                                                64, 998, 1001, 4093};
  list_maker maker(20261222);
  int with_text = 0;
  int truncated = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string list = maker.make();
    const gathered expected = reference_extract(list);
    with_text += expected.text.empty() ? 0 : 1;
    truncated += expected.truncated ? 1 : 0;
    SCOPED_TRACE("list " + std::to_string(i));
    ASSERT_EQ(scan_bytes(list, default_block_size), expected);
    ASSERT_EQ(
        scan_bytes(list, sizes[static_cast<std::size_t>(i) % sizes.size()]),
        expected);
  }
  // The generator must reach the cases that matter.
  EXPECT_GT(with_text, 1000);
  EXPECT_GT(truncated, 100);
}

// At the tool's own read sizes the first read is shorter than the blocks
// after it, which fill the read buffer to its end. The ends of the first
// read and of the two full blocks after it.
constexpr std::array<std::size_t, 3> read_ends = {
    first_read_max, first_read_max + default_block_size,
    first_read_max + 2 * default_block_size};

// Generated lists are put right across where a read ends.
TEST(Scanner, AgreesWithTheReferenceAcrossReadEnds) {
  list_maker maker(1222);
  std::mt19937 random(64);
  for (const std::size_t read_end : read_ends) {
    SCOPED_TRACE("read end " + std::to_string(read_end));
    int with_text = 0;
    for (int i = 0; i < 200; ++i) {
      const std::size_t start =
          read_end -
          std::uniform_int_distribution<std::size_t>(1, 3000)(random);
      const std::string list = checksum_lines(start) + maker.make();
      const gathered expected = reference_extract(list);
      with_text += expected.text.empty() ? 0 : 1;
      SCOPED_TRACE("list " + std::to_string(i));
      ASSERT_EQ(scan_bytes(list, default_block_size), expected);
    }
    EXPECT_GT(with_text, 100);
  }
}

// Markers, long lines and NULs put across where a read ends, by hand: each
// tail starts `back` bytes before the end, for every back in the list, and
// yields its description wherever it starts.
TEST(Scanner, FollowsTheRulesOnTailsAcrossReadEnds) {
  struct tail_case {
    const char* name;
    std::string tail;
    std::string description;
  };
  const std::vector<tail_case> tails = {
      {.name = "a block",
       .tail = block("; one\n; two\n") + "x.rar 1\n",
       .description = "one\ntwo\n"},
      {.name = "a near miss, then a block",
       .tail = "; @BEGIN_FILE_ID.DI\n; no\n" + block("; yes\n"),
       .description = "yes\n"},
      {.name = "a long line in a block",
       .tail = block(std::string(";") + std::string(2400, 'y') + "\n; z\n"),
       .description = std::string(2400, 'y') + "\nz\n"},
      {.name = "a start marker ending at a 999-byte cut",
       .tail = std::string(981, 'x') + "@BEGIN_FILE_ID.DIZ\n; a\n" + end_line,
       .description = "\na\n"},
      {.name = "a start marker astride a 999-byte cut",
       .tail =
           std::string(990, 'x') + "@BEGIN_FILE_ID.DIZ\n; a\n" + block("; b\n"),
       .description = "b\n"},
      {.name = "a NUL before an end marker",
       .tail = begin_line + std::string("; a\0@END_FILE_ID.DIZ\n; b\n", 25) +
               end_line,
       .description = "ab\n"},
      {.name = "a NUL before a start marker",
       .tail = std::string("x\0@BEGIN_FILE_ID.DIZ\n; a\n", 25) + block("; b\n"),
       .description = "b\n"},
  };
  constexpr std::array<std::size_t, 17> backs = {
      1,   2,   3,   9,   17,   18,   19,   20,  21,
      500, 981, 998, 999, 1000, 1001, 1500, 2400};
  for (const std::size_t read_end : read_ends) {
    SCOPED_TRACE("read end " + std::to_string(read_end));
    for (const tail_case& row : tails) {
      SCOPED_TRACE(row.name);
      const gathered expected {.text = row.description, .truncated = false};
      const std::string filler = checksum_lines(read_end - backs.back() - 1);
      for (const std::size_t back : backs) {
        SCOPED_TRACE("back " + std::to_string(back));
        const std::string list =
            filler + checksum_lines(backs.back() + 1 - back) + row.tail;
        ASSERT_EQ(reference_extract(list), expected) << "reference";
        ASSERT_EQ(scan_bytes(list, default_block_size), expected);
      }
    }
  }
}

}  // namespace
}  // namespace dizdig::testing
