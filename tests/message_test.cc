// The messages in-process: the escaping of paths as a table of byte
// strings, at every edge of the table of well-formed UTF-8, and the
// gathering of a message into writes.
#include "message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dizdig::testing {
namespace {

// What a message holding `path` alone writes: it is written into a pipe
// when it goes, and read back.
std::string shown(std::string_view path) {
  std::array<int, 2> ends {};
  if (pipe(ends.data()) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  message(ends[1]).add_path(path);  // written as the message goes
  (void)close(ends[1]);
  std::string got;
  std::array<char, 4096> chunk {};
  ssize_t n = 0;
  while ((n = read(ends[0], chunk.data(), chunk.size())) > 0) {
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  (void)close(ends[0]);
  return got;
}

struct escape_case {
  const char* name;
  std::string path;
  std::string shown;
};

// A C1 byte, 0x80 to 0x9f, is the probe of the UTF-8 rows: inside a
// well-formed sequence it stays, alone it is escaped. Each edge of the
// table of well-formed sequences (Unicode's table 3-7) is a row on either
// side of it, the lead bytes' and the second bytes' ranges and those of
// the later bytes; the sequence ends in a C1 byte, or its second byte is
// one, so that a wrong edge shows. An edge that only ever splits bytes
// that all stay, as 0xbf against 0xc0 after 0xc3, prints alike both ways
// and has no row.
TEST(Message, EscapesTheControlsOfAPath) {
  const std::vector<escape_case> rows = {
      // --- Single bytes ---
      {"plain text stays", "a/b c.sfv", "a/b c.sfv"},
      {"the empty path", "", ""},
      {"NUL", std::string("a\0b", 3), "a\\000b"},
      {"the last C0 byte", "\x1f", "\\037"},
      {"space, the first printable byte", " ", " "},
      {"tilde stays", "~", "~"},
      {"DEL", "\x7f", "\\177"},
      {"the first lone C1 byte", "\x80", "\\200"},
      {"the last lone C1 byte", "\x9f", "\\237"},
      {"a lone 0xa0 stays", "\xa0", "\xa0"},
      {"a lone 0xff stays", "\xff", "\xff"},
      {"a backslash stays", "\\", "\\"},
      {"an escape between plain bytes", "ab\ncd", "ab\\012cd"},

      // --- Two bytes: 0xc2 to 0xdf, then 0x80 to 0xbf ---
      {"0xc1 leads nothing: an overlong form", "\xc1\x9b", "\xc1\\233"},
      {"0xc0 leads nothing: an overlong form", "\xc0\x80", "\xc0\\200"},
      {"U+0080, the first C1 control in UTF-8", "\xc2\x80", "\\302\\200"},
      {"U+009F, the last C1 control in UTF-8", "\xc2\x9f", "\\302\\237"},
      {"U+00A0 stays", "\xc2\xa0", "\xc2\xa0"},
      {"0xc2 before 0x7f", "\xc2\x7f", "\xc2\\177"},
      {"0xc2 before 0xc0", "\xc2\xc0", "\xc2\xc0"},
      {"0xc3 then 0x80 stays: U+00C0", "\xc3\x80", "\xc3\x80"},
      {"0xdf then 0x9b stays: U+07DB", "\xdf\x9b", "\xdf\x9b"},
      {"0xc3 before 0x7f", "\xc3\x7f", "\xc3\\177"},
      {"0xc2 at the end", "a\xc2", "a\xc2"},

      // --- 0xe0, then 0xa0 to 0xbf ---
      {"0xe0 0x80: an overlong form", "\xe0\x80\x9b", "\xe0\\200\\233"},
      {"0xe0 0x9f: an overlong form", "\xe0\x9f\x9b", "\xe0\\237\\233"},
      {"0xe0 0xa0 stays", "\xe0\xa0\x9b", "\xe0\xa0\x9b"},
      {"0xe0 0xbf stays", "\xe0\xbf\x9b", "\xe0\xbf\x9b"},
      {"0xe0 0xc0", "\xe0\xc0\x9b", "\xe0\xc0\\233"},

      // --- 0xe1 to 0xec, then 0x80 to 0xbf ---
      {"0xe1 0x7f", "\xe1\x7f\x9b", "\xe1\\177\\233"},
      {"0xe1 0x80 stays", "\xe1\x80\x9b", "\xe1\x80\x9b"},
      {"0xe1 0xbf stays", "\xe1\xbf\x9b", "\xe1\xbf\x9b"},
      {"0xe1 0xc0", "\xe1\xc0\x9b", "\xe1\xc0\\233"},
      {"0xec 0x80 stays", "\xec\x80\x9b", "\xec\x80\x9b"},
      {"0xec 0xbf stays", "\xec\xbf\x9b", "\xec\xbf\x9b"},

      // --- 0xed, then 0x80 to 0x9f: past it, the surrogates ---
      {"0xed 0x7f", "\xed\x7f\x9b", "\xed\\177\\233"},
      {"0xed 0x80 stays", "\xed\x80\x9b", "\xed\x80\x9b"},
      {"0xed 0x9f stays: U+D7DB", "\xed\x9f\x9b", "\xed\x9f\x9b"},
      {"0xed 0xa0: a surrogate", "\xed\xa0\x9b", "\xed\xa0\\233"},
      {"0xed 0xbf: a surrogate", "\xed\xbf\x9b", "\xed\xbf\\233"},

      // --- 0xee and 0xef, then 0x80 to 0xbf ---
      {"0xee 0x7f", "\xee\x7f\x9b", "\xee\\177\\233"},
      {"0xee 0x80 stays", "\xee\x80\x9b", "\xee\x80\x9b"},
      {"0xee 0xbf stays", "\xee\xbf\x9b", "\xee\xbf\x9b"},
      {"0xef 0xbf stays", "\xef\xbf\x9b", "\xef\xbf\x9b"},
      {"0xef 0xc0", "\xef\xc0\x9b", "\xef\xc0\\233"},

      // --- 0xf0, then 0x90 to 0xbf ---
      {"0xf0 0x80: an overlong form", "\xf0\x80\x80\x9b",
       "\xf0\\200\\200\\233"},
      {"0xf0 0x8f: an overlong form", "\xf0\x8f\xa0\x9b", "\xf0\\217\xa0\\233"},
      {"0xf0 0x90 stays", "\xf0\x90\x80\x9b", "\xf0\x90\x80\x9b"},
      {"0xf0 0xbf stays", "\xf0\xbf\x80\x9b", "\xf0\xbf\x80\x9b"},
      {"0xf0 0xc0", "\xf0\xc0\xa0\x9b", "\xf0\xc0\xa0\\233"},

      // --- 0xf1 to 0xf3, then 0x80 to 0xbf ---
      {"0xf1 0x7f", "\xf1\x7f\xa0\x9b", "\xf1\\177\xa0\\233"},
      {"0xf1 0x80 stays", "\xf1\x80\x80\x9b", "\xf1\x80\x80\x9b"},
      {"0xf1 0xbf stays", "\xf1\xbf\x80\x9b", "\xf1\xbf\x80\x9b"},
      {"0xf1 0xc0", "\xf1\xc0\xa0\x9b", "\xf1\xc0\xa0\\233"},
      {"0xf3 0x80 stays", "\xf3\x80\x80\x9b", "\xf3\x80\x80\x9b"},
      {"0xf3 0xbf stays", "\xf3\xbf\x80\x9b", "\xf3\xbf\x80\x9b"},

      // --- 0xf4, then 0x80 to 0x8f: past it, beyond U+10FFFF ---
      {"0xf4 0x7f", "\xf4\x7f\xa0\x9b", "\xf4\\177\xa0\\233"},
      {"0xf4 0x80 stays", "\xf4\x80\x80\x9b", "\xf4\x80\x80\x9b"},
      {"0xf4 0x8f stays: up to U+10FFFF", "\xf4\x8f\xbf\x9b",
       "\xf4\x8f\xbf\x9b"},
      {"0xf4 0x90: past U+10FFFF", "\xf4\x90\x80\x9b", "\xf4\\220\\200\\233"},
      {"0xf5 leads nothing", "\xf5\x80\x80\x9b", "\xf5\\200\\200\\233"},
      {"0xff leads nothing", "\xff\x80\x80\x9b", "\xff\\200\\200\\233"},

      // --- The later bytes: each 0x80 to 0xbf ---
      {"third byte 0x7f", "\xe1\x80\x7f", "\xe1\\200\\177"},
      {"third byte 0x80 stays", "\xe1\x80\x80", "\xe1\x80\x80"},
      {"third byte 0xbf stays", "\xe1\x80\xbf", "\xe1\x80\xbf"},
      {"third byte 0xc0", "\xe1\x80\xc0", "\xe1\\200\xc0"},
      {"third of four 0x7f", "\xf1\x80\x7f\x9b", "\xf1\\200\\177\\233"},
      {"third of four 0xbf stays", "\xf1\x80\xbf\x9b", "\xf1\x80\xbf\x9b"},
      {"third of four 0xc0", "\xf1\x80\xc0\x9b", "\xf1\\200\xc0\\233"},
      {"fourth byte 0x7f", "\xf1\x80\x80\x7f", "\xf1\\200\\200\\177"},
      {"fourth byte 0x80 stays", "\xf1\x80\x80\x80", "\xf1\x80\x80\x80"},
      {"fourth byte 0xbf stays", "\xf1\x80\x80\xbf", "\xf1\x80\x80\xbf"},
      {"fourth byte 0xc0", "\xf1\x80\x80\xc0", "\xf1\\200\\200\xc0"},

      // --- Sequences cut short by the end of the path ---
      {"three bytes cut after two", "\xe1\x80", "\xe1\\200"},
      {"four bytes cut after three", "\xf1\x80\x80", "\xf1\\200\\200"},
      {"a sequence after a cut one", "\xe1\x80\xc2\x85", "\xe1\\200\\302\\205"},
  };
  for (const escape_case& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shown(row.path), row.shown);
  }
}

// A path ends where its length says, whatever bytes follow it in memory: a
// sequence that the next bytes would complete is cut short all the same.
TEST(Message, EscapesNoByteBeyondThePath) {
  struct cut_case {
    const char* name;
    std::string bytes;
    std::size_t length;
    std::string shown;
  };
  const std::vector<cut_case> rows = {
      {"two bytes of three", "\xe1\x80\x80", 2, "\xe1\\200"},
      {"three bytes of four", "\xf1\x80\x80\x80", 3, "\xf1\\200\\200"},
      {"one byte of two", "\xc2\x85", 1, "\xc2"},
  };
  for (const cut_case& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shown(std::string_view(row.bytes).substr(0, row.length)),
              row.shown);
  }
}

// Text added a byte at a time goes out whole, past the end of the buffer
// too: every byte once and in order.
TEST(Message, GathersTextIntoWrites) {
  struct gather_case {
    const char* name;
    std::size_t size;
  };
  const std::vector<gather_case> rows = {
      {"one byte", 1},
      {"PIPE_BUF bytes", PIPE_BUF},
      {"one byte more", PIPE_BUF + 1},
      {"several buffers", 3 * PIPE_BUF + 17},
  };
  for (const gather_case& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    for (std::size_t i = 0; i < row.size; ++i) {
      text += static_cast<char>('a' + i % 26);
    }
    std::array<int, 2> ends {};
    ASSERT_EQ(pipe(ends.data()), 0);
    {
      message out(ends[1]);
      for (const char byte : text) {
        out.add(std::string(1, byte));
      }
    }
    (void)close(ends[1]);
    std::string got;
    std::array<char, 4096> chunk {};
    ssize_t n = 0;
    while ((n = read(ends[0], chunk.data(), chunk.size())) > 0) {
      got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    (void)close(ends[0]);
    EXPECT_EQ(got, text);
  }
}

// The digits of a number, also once the number is copied.
TEST(Message, WritesNumbersInDecimal) {
  struct number_case {
    const char* name;
    std::size_t value;
    const char* digits;
  };
  const std::vector<number_case> rows = {
      {"zero", 0, "0"},
      {"the longest description", 4999, "4999"},
      {"the largest", SIZE_MAX,
       SIZE_MAX > 0xffffffffU ? "18446744073709551615" : "4294967295"},
  };
  for (const number_case& row : rows) {
    SCOPED_TRACE(row.name);
    const decimal number(row.value);
    const decimal copy = number;
    EXPECT_EQ(copy.text(), row.digits);
  }
}

}  // namespace
}  // namespace dizdig::testing
