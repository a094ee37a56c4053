// The tool as a process: statuses, messages and the bytes of file_id.diz.
#include "process.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile.h"

namespace dizdig::testing {
namespace {

using Tool = in_temp_dir;

// Lays out x.sfv holding `bytes`.
std::function<void()> list(const std::string& bytes) {
  return [bytes] { write_file("x.sfv", bytes); };
}

// Lays out x.sfv holding `bytes`, and file_id.diz holding `old`.
std::function<void()> list_and_diz(const std::string& bytes,
                                   const std::string& old) {
  return [bytes, old] {
    write_file("x.sfv", bytes);
    write_file("file_id.diz", old);
  };
}

// A path of `size` bytes in directories that do not exist.
std::string missing_path(std::size_t size) {
  std::string path;
  while (path.size() + 100 < size) {
    path += std::string(99, 'p') + "/";
  }
  return path + std::string(size - path.size(), 'q');
}

const std::string overflowing = block(long_lines + "; two\n; more\n");
// The warning of a description cut short at 4998 bytes, with the list's
// path as the message shows it.
std::string warning_for(const std::string& shown) {
  return "%: warning: description in '" + shown +
         "' longer than 4999 bytes; kept the first 4998 bytes\n";
}
const std::string warning = warning_for("x.sfv");

TEST_F(Tool, WritesTheDescription) {
  const std::string examples = DIZDIG_EXAMPLES;
  const std::optional<std::string> bundled =
      read_file(examples + "/file_id.diz");
  ASSERT_TRUE(bundled.has_value());
  check_rows({
      {.name = "worked example",
       .setup = list(example_list),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "the bundled example",
       .options = {.args = {examples + "/harbour.sfv"}},
       .status = 0,
       .err = "",
       .diz = bundled},
      {.name = "further arguments ignored",
       .setup = list(example_list),
       .options = {.args = {"x.sfv", "missing.sfv", "--help"}},
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "exactly 11 bytes",
       .setup = list(block("; 1234567890\n")),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = "1234567890\n"},
      {.name = "eleven lone comment marks",
       .setup = list(block(";\n;\n;\n;\n;\n;\n;\n;\n;\n;\n;\n")),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = std::string(11, '\n')},
      {.name = "replaces a longer file whole",
       .setup = list_and_diz(example_list, std::string(10000, 'o')),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "CRLF and CP437 bytes kept",
       .setup = list("; @BEGIN_FILE_ID.DIZ\r\n; \xdb\xb2\xb1 Cool \x1a\r\n; "
                     "@END_FILE_ID.DIZ\r\n"),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = "\xdb\xb2\xb1 Cool \x1a\r\n"},
      {.name = "list in another directory",
       .setup =
           [] {
             std::filesystem::create_directory("sub");
             write_file("sub/x.sfv", example_list);
           },
       .options = {.args = {"sub/x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "a file named '-' is a list",
       .setup = [] { write_file("-", example_list); },
       .options = {.args = {"-"}},
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "a file named '--help' is a list",
       .setup = [] { write_file("--help", example_list); },
       .options = {.args = {"--help"}},
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "exactly 4999 bytes, no warning",
       .setup = list(block(long_lines + ";\n")),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text + "\n"},
      {.name = "longer than 4999 bytes: warned and kept",
       .setup = list(overflowing),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = warning,
       .diz = long_text},
      {.name = "the warning names the list as it was given",
       .setup =
           [] {
             std::filesystem::create_directory("sub");
             write_file("sub/x.sfv", overflowing);
           },
       .options = {.args = {"./sub/../sub/x.sfv"}},
       .status = 0,
       .err = warning_for("./sub/../sub/x.sfv"),
       .diz = long_text},
      {.name = "the warning escapes the controls of the list's path",
       .setup = [] { write_file("a\nb\x1b[2J\x9b\xc2\x85.sfv", overflowing); },
       .options = {.args = {"a\nb\x1b[2J\x9b\xc2\x85.sfv"}},
       .status = 0,
       .err = warning_for("a\\012b\\033[2J\\233\\302\\205.sfv"),
       .diz = long_text},
  });
}

TEST_F(Tool, WritesNothingWithoutADescription) {
  check_rows({
      {.name = "exactly 10 bytes",
       .setup = list_and_diz(block("; 123456789\n"), old_text),
       .options = {.args = {"x.sfv"}},
       .status = 100,
       .err = "",
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "no block",
       .setup = list_and_diz("file.rar 0123abcd\n", old_text),
       .options = {.args = {"x.sfv"}},
       .status = 100,
       .err = "",
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "empty list",
       .setup = list(""),
       .options = {.args = {"x.sfv"}},
       .status = 100,
       .err = "",
       .diz = std::nullopt},
      {.name = "lower-case markers",
       .setup = list("; @begin_file_id.diz\n; a long enough text\n"),
       .options = {.args = {"x.sfv"}},
       .status = 100,
       .err = "",
       .diz = std::nullopt},
  });
}

TEST_F(Tool, ReportsListsItCannotRead) {
  const std::string huge_name(10240, 'n');
  const std::string huge_path(102400, 'p');
  check_rows({
      {.name = "missing list",
       .setup = old_diz,
       .options = {.args = {"missing.sfv"}},
       .status = 102,
       .err = cannot_read("missing.sfv", ENOENT),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "empty path",
       .options = {.args = {""}},
       .status = 102,
       .err = cannot_read("", ENOENT),
       .diz = std::nullopt},
      {.name = "a directory",
       .setup =
           [] {
             std::filesystem::create_directory("dir.sfv");
             write_file("file_id.diz", old_text);
           },
       .options = {.args = {"dir.sfv"}},
       .status = 102,
       .err = cannot_read("dir.sfv", EISDIR),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "the current directory",
       .setup = old_diz,
       .options = {.args = {"."}},
       .status = 102,
       .err = cannot_read(".", EISDIR),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "'-' is a path, not standard input",
       .options = {.args = {"-"}},
       .status = 102,
       .err = cannot_read("-", ENOENT),
       .diz = std::nullopt},
      {.name = "'--' is a path",
       .options = {.args = {"--"}},
       .status = 102,
       .err = cannot_read("--", ENOENT),
       .diz = std::nullopt},
      {.name = "'-x.sfv' is a path",
       .options = {.args = {"-x.sfv", "y"}},
       .status = 102,
       .err = cannot_read("-x.sfv", ENOENT),
       .diz = std::nullopt},
      {.name = "a 100 KB path, reported whole",
       .options = {.args = {huge_path}},
       .status = 102,
       .err = cannot_read(huge_path, ENAMETOOLONG),
       .diz = std::nullopt},
      {.name = "the name in messages is argv[0]",
       .options = {.args = {"missing.sfv"}, .argv0 = "/opt/bin/dizdig"},
       .status = 102,
       .err = "/opt/bin/dizdig: cannot read 'missing.sfv': " + reason(ENOENT) +
              "\n",
       .diz = std::nullopt},
      {.name = "an empty argv[0] is called dizdig",
       .options = {.args = {"missing.sfv"}, .argv0 = ""},
       .status = 102,
       .err = "dizdig: cannot read 'missing.sfv': " + reason(ENOENT) + "\n",
       .diz = std::nullopt},
      {.name = "a 10 KB argv[0], printed whole",
       .options = {.args = {"missing.sfv"}, .argv0 = huge_name},
       .status = 102,
       .err =
           huge_name + ": cannot read 'missing.sfv': " + reason(ENOENT) + "\n",
       .diz = std::nullopt},
      {.name = "an argv[0] holding a line feed, printed as it is",
       .options = {.args = {"missing.sfv"}, .argv0 = "dig\nzig"},
       .status = 102,
       .err = "dig\nzig: cannot read 'missing.sfv': " + reason(ENOENT) + "\n",
       .diz = std::nullopt},
  });
}

// "\ooo", the escape of `byte` in a message.
std::string octal(int byte) {
  return {'\\', static_cast<char>('0' + byte / 64),
          static_cast<char>('0' + byte / 8 % 8),
          static_cast<char>('0' + byte % 8)};
}

// A path is printed on one line and without terminal controls: each byte
// below 0x20, 0x7f, each byte 0x80 to 0x9f outside UTF-8, and both bytes
// of U+0080 to U+009F in UTF-8, as a backslash and three octal digits.
TEST_F(Tool, PathsInMessagesAreOneLine) {
  struct path_case {
    const char* name;
    std::string path;
    std::string shown;
  };
  std::string controls;
  std::string escaped;
  for (int byte = 1; byte < 0x20; ++byte) {
    controls += static_cast<char>(byte);
    escaped += octal(byte);
  }
  std::string c1_bytes;
  std::string c1_escaped;
  std::string c1_utf8;
  std::string c1_utf8_escaped;
  for (int byte = 0x80; byte < 0xa0; ++byte) {
    c1_bytes += static_cast<char>(byte);
    c1_escaped += octal(byte);
    c1_utf8 += '\xc2';
    c1_utf8 += static_cast<char>(byte);
    c1_utf8_escaped += octal(0xc2) + octal(byte);
  }
  std::string high_bytes;
  for (int byte = 0xa0; byte < 0x100; ++byte) {
    high_bytes += static_cast<char>(byte);
  }
  const std::vector<path_case> paths = {
      {"line feed", "a\nb.sfv", "a\\012b.sfv"},
      {"carriage return", "a\rb.sfv", "a\\015b.sfv"},
      {"tab", "a\tb.sfv", "a\\011b.sfv"},
      {"an escape sequence", "\x1b[2J\x1b]0;title\a.sfv",
       "\\033[2J\\033]0;title\\007.sfv"},
      {"delete", "a\x7f.sfv", "a\\177.sfv"},
      {"every control byte", controls, escaped},
      {"a backslash stays", "a\\b.sfv", "a\\b.sfv"},
      {"a backslash before digits stays", "a\\012.sfv", "a\\012.sfv"},
      {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac.sfv",
       "caf\xc3\xa9 \xe2\x82\xac.sfv"},
      {"invalid UTF-8 stays", "\xff\xfe.sfv", "\xff\xfe.sfv"},
      {"spaces and quotes stay", "a b'c\".sfv", "a b'c\".sfv"},
      // C1 controls, which a terminal in 8-bit mode obeys.
      {"an 8-bit CSI sequence",
       "\x9b"
       "2J\x9b"
       "1;1H.sfv",
       "\\2332J\\2331;1H.sfv"},
      {"every lone C1 byte", c1_bytes, c1_escaped},
      {"every C1 control as UTF-8", c1_utf8, c1_utf8_escaped},
      {"lone bytes from 0x80, 0xa0 stays", "\x80\x9b\xa0.sfv",
       "\\200\\233\xa0.sfv"},
      {"a UTF-8 sequence cut short before a C1 byte", "\xe2\x80.sfv",
       "\xe2\\200.sfv"},
      {"an overlong form of CSI", "\xc1\x9b.sfv", "\xc1\\233.sfv"},
      {"a surrogate's bytes", "\xed\xa0\x80.sfv", "\xed\xa0\\200.sfv"},
      // Overlong forms and sequences past U+10FFFF are not UTF-8: the C1
      // byte inside them is a control of its own.
      {"an overlong three-byte form of CSI", "\xe0\x80\x9b.sfv",
       "\xe0\\200\\233.sfv"},
      {"an overlong four-byte form of CSI", "\xf0\x80\x80\x9b.sfv",
       "\xf0\\200\\200\\233.sfv"},
      {"a sequence past U+10FFFF", "\xf4\x90\x80\x9b.sfv",
       "\xf4\\220\\200\\233.sfv"},
      {"U+10FFFF's neighbour U+10FFDB stays", "\xf4\x8f\xbf\x9b.sfv",
       "\xf4\x8f\xbf\x9b.sfv"},
      {"UTF-8 whose later bytes are 0x80 to 0x9f stays",
       "\xe2\x80\x9cq\xe2\x80\x9d \xc3\x80 \xf0\x9f\x98\x80.sfv",
       "\xe2\x80\x9cq\xe2\x80\x9d \xc3\x80 \xf0\x9f\x98\x80.sfv"},
      {"U+00A0 to U+00FF as UTF-8 stay", "\xc2\xa0\xc2\xbf\xc3\xbf.sfv",
       "\xc2\xa0\xc2\xbf\xc3\xbf.sfv"},
      {"CJK and an emoji stay", "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xa8.sfv",
       "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xa8.sfv"},
      {"every byte from 0xa0 stays, as in code page 437 names", high_bytes,
       high_bytes},
  };
  std::vector<tool_case> rows;
  rows.reserve(paths.size());
  for (const path_case& row : paths) {
    rows.push_back({.name = row.name,
                    .options = {.args = {row.path}},
                    .status = 102,
                    .err = cannot_read(row.shown, ENOENT),
                    .diz = std::nullopt});
  }
  check_rows(rows);
}

// Long messages reach a slow reader whole: the tool goes on after a short
// write and after being stopped and continued in one.
TEST_F(Tool, MessagesAreWrittenWhole) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::string path = missing_path(4095);
  const std::string huge_path(102400, 'p');
  check_rows({
      {.name = "4095-byte path, one page free in stderr",
       .options = {.args = {path}, .stderr_room = page},
       .status = 102,
       .err = cannot_read(path, ENOENT),
       .diz = std::nullopt},
      {.name = "4095-byte path, one page free in a non-blocking stderr",
       .options = {.args = {path},
                   .stderr_nonblocking = true,
                   .stderr_room = page},
       .status = 102,
       .err = cannot_read(path, ENOENT),
       .diz = std::nullopt},
      {.name = "4095-byte path, one page free, stopped and continued",
       .options = {.args = {path},
                   .stderr_room = page,
                   .stop_when_stderr_full = true},
       .status = 102,
       .err = cannot_read(path, ENOENT),
       .diz = std::nullopt},
      {.name = "100 KB path, stderr read late, stopped and continued",
       .options = {.args = {huge_path}, .stop_when_stderr_full = true},
       .status = 102,
       .err = cannot_read(huge_path, ENAMETOOLONG),
       .diz = std::nullopt},
  });
}

// A write to a stream socket may come back short, even of PIPE_BUF bytes
// or fewer: the tool goes on from where it stopped, and every byte of a
// long message arrives once and in order.
TEST_F(Tool, MessagesReachASocketWhole) {
  std::string controls;
  std::string shown;
  for (int i = 0; i < 1000; ++i) {
    controls += "\x1b[\x9b/";
    shown += "\\033[\\233/";
  }
  const std::string path = missing_path(4095);
  const std::string huge_path(102400, 'p');
  const auto short_writes = [] {
    return short_socket_writes_refused(PIPE_BUF);
  };
  check_rows({
      {.name = "a path of 2000 control bytes, 10 KB of message",
       .options = {.args = {controls}, .stderr_socket = true},
       .status = 102,
       .err = cannot_read(shown, ENOENT),
       .diz = std::nullopt,
       .cannot_run = short_writes},
      {.name = "a 4095-byte path",
       .options = {.args = {path}, .stderr_socket = true},
       .status = 102,
       .err = cannot_read(path, ENOENT),
       .diz = std::nullopt,
       .cannot_run = short_writes},
      {.name = "a 100 KB path",
       .options = {.args = {huge_path}, .stderr_socket = true},
       .status = 102,
       .err = cannot_read(huge_path, ENAMETOOLONG),
       .diz = std::nullopt,
       .cannot_run = short_writes},
      {.name = "the warning",
       .setup = list(overflowing),
       .options = {.args = {"x.sfv"}, .stderr_socket = true},
       .status = 0,
       .err = warning,
       .diz = long_text,
       .cannot_run = short_writes},
  });
}

// The words that run the tool under strace, which logs its `calls`, its
// writes and writevs unless told, to `log` (the first word is strace's
// path), or none if strace is missing.
std::optional<std::vector<std::string>> strace_words(
    const std::string& log, const std::string& calls = "write,writev") {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) {
      return std::vector<std::string> {
          path, "-f",          "-qq", "-o", log, "-e", "trace=" + calls,
          "-e", "signal=none", "--"};
    }
  }
  return std::nullopt;
}

// How many writes and writevs to descriptor 2 the strace log `log` holds.
std::size_t writes_to_stderr(const std::string& log) {
  const std::string text = read_file(log).value_or("");
  std::size_t count = 0;
  for (const std::string_view call : {" write(2, ", " writev(2, "}) {
    for (std::size_t at = text.find(call); at != std::string::npos;
         at = text.find(call, at + 1)) {
      ++count;
    }
  }
  return count;
}

// Why strace cannot count the tool's writes here, or "": it is shown to
// see the writes of the usage. A tool that misbehaves under it (a wrong
// status, a message other than the usage) fails the test that asks.
std::string strace_refused() {
  struct probe {
    std::string refused;  // strace cannot trace the tool here
    std::string fault;    // the tool misbehaved under strace
  };
  // Once for the process: the answer does not change.
  static const probe seen = []() -> probe {
    const std::optional<std::vector<std::string>> words =
        strace_words("strace-probe");
    if (!words) {
      return {.refused = "strace is not installed", .fault = ""};
    }
    const run_outcome outcome =
        run_tool({.wrapper = *words, .in_child = without_leak_check});
    const std::size_t writes = writes_to_stderr("strace-probe");
    (void)unlink("strace-probe");
    if (const std::string why = strace_complaint(outcome.err); !why.empty()) {
      return {.refused = "strace cannot trace the tool here: " + why,
              .fault = ""};
    }
    if (outcome.status != 101 || outcome.err != usage(tool_path())) {
      return {.refused = "",
              .fault =
                  "under strace, the tool called without a path ended "
                  "with " +
                  std::to_string(outcome.status) + " and printed '" +
                  outcome.err.substr(0, 200) + "'"};
    }
    if (writes == 0) {
      return {.refused = "strace saw none of the tool's writes here",
              .fault = ""};
    }
    return {};
  }();
  if (!seen.fault.empty()) {
    ADD_FAILURE() << seen.fault;
    return seen.fault;
  }
  return seen.refused;
}

// A message that fits in PIPE_BUF leaves in one write, which a pipe keeps
// whole among the writes of other runs sharing it.
TEST_F(Tool, AMessageIsOneWrite) {
  std::string many_controls;
  std::string shown;
  for (int i = 0; i < 150; ++i) {
    many_controls += "\t\x9b\xc2\x85\x1b\x7f/";
    shown += "\\011\\233\\302\\205\\033\\177/";
  }
  // A path that makes the message exactly PIPE_BUF bytes long.
  const std::size_t others =
      cannot_read("", ENOENT).size() - 1 + tool_path().size();
  const std::string longest = missing_path(PIPE_BUF - others);
  ASSERT_EQ(cannot_read(longest, ENOENT).size() - 1 + tool_path().size(),
            std::size_t {PIPE_BUF});
  const std::optional<std::vector<std::string>> strace = strace_words("log");
  const auto one_write = [] { EXPECT_EQ(writes_to_stderr("log"), 1U); };
  std::vector<tool_case> rows = {
      {.name = "a path of 900 control bytes",
       .options = {.args = {many_controls}},
       .status = 102,
       .err = cannot_read(shown, ENOENT),
       .diz = std::nullopt},
      {.name = "a message of PIPE_BUF bytes",
       .options = {.args = {longest}},
       .status = 102,
       .err = cannot_read(longest, ENOENT),
       .diz = std::nullopt},
      {.name = "the warning",
       .setup = list(overflowing),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = warning,
       .diz = long_text},
      {.name = "the usage",
       .status = 101,
       .err = usage("%"),
       .diz = std::nullopt},
  };
  for (tool_case& row : rows) {
    row.options.wrapper = strace.value_or(std::vector<std::string> {});
    row.options.in_child = without_leak_check;
    row.after = one_write;
    row.cannot_run = strace_refused;
  }
  check_rows(rows);
}

// Once a write to stderr fails, the rest of that message is not tried:
// strace counts the tool's writes to descriptor 2 (each line of its log
// that starts a write or writev there), one for a message of three
// buffers' worth whose first write meets a pipe without a reader.
TEST_F(Tool, GivesUpAMessageWhenStderrFails) {
  const std::optional<std::vector<std::string>> strace = strace_words("log");
  std::vector<tool_case> rows = {
      {.name = "a path of 2000 line feeds, 8 KB of message",
       .options = {.args = {std::string(2000, '\n')},
                   .stderr_without_reader = true},
       .status = 102,
       .err = "",
       .diz = std::nullopt},
      {.name = "a 100 KB path",
       .options = {.args = {std::string(102400, 'p')},
                   .stderr_without_reader = true},
       .status = 102,
       .err = "",
       .diz = std::nullopt},
  };
  for (tool_case& row : rows) {
    row.options.wrapper = strace.value_or(std::vector<std::string> {});
    row.options.in_child = without_leak_check;
    row.after = [] { EXPECT_EQ(writes_to_stderr("log"), 1U); };
    row.cannot_run = strace_refused;
  }
  check_rows(rows);
}

// A full non-blocking stderr is waited on, not written to again and again
// while it stays full: with the reader holding the pipe full for 300 ms,
// strace sees the write that fills it, the one that finds no room and the
// one once room has come, not one write after another meanwhile.
TEST_F(Tool, WaitsForRoomInAFullNonBlockingStderr) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::string path = missing_path(4095);
  const std::optional<std::vector<std::string>> strace = strace_words("log");
  check_rows({
      {.name = "4095-byte path, one page free, held full for 300 ms",
       .options = {.args = {path},
                   .wrapper = strace.value_or(std::vector<std::string> {}),
                   .stderr_nonblocking = true,
                   .stderr_room = page,
                   .hold_full_stderr = std::chrono::milliseconds(300),
                   .in_child = without_leak_check},
       .status = 102,
       .err = cannot_read(path, ENOENT),
       .diz = std::nullopt,
       .after =
           [] {
             constexpr std::size_t few = 5;
             EXPECT_LT(writes_to_stderr("log"), few);
           },
       .cannot_run = strace_refused},
  });
}

// A write to stderr that comes back having taken fewer bytes than it was
// given: the tool goes on from the byte where it stopped, and gives the
// message up on one that takes none, so that such a stderr never holds
// the run. strace makes the write return the count without making it, so
// the bytes it claims never reach the reader.
TEST_F(Tool, GoesOnFromWhereAWriteToStderrStopped) {
  struct count_case {
    std::string name;
    std::string injection;  // strace's, on the tool's writes
    std::size_t lost;       // bytes at the front that never arrive
  };
  const std::string path = missing_path(100);
  const std::string whole =
      tool_path() + cannot_read(path, ENOENT).substr(1);  // one write
  const std::vector<count_case> cases = {
      {"the first write takes one byte", "retval=1:when=1", 1},
      {"the first write takes two bytes", "retval=2:when=1", 2},
      {"the first write takes all but the last byte",
       "retval=" + std::to_string(whole.size() - 1) + ":when=1",
       whole.size() - 1},
      // Only the first: with a coverage build, gcov's writes at the end of
      // the run go through write(2) as well.
      {"the first write takes nothing", "retval=0:when=1", whole.size()},
  };
  std::vector<tool_case> rows;
  for (const count_case& each : cases) {
    std::vector<std::string> words =
        strace_words("log").value_or(std::vector<std::string> {});
    if (!words.empty()) {
      words.insert(words.end() - 1, {"-e", "inject=write:" + each.injection});
    }
    rows.push_back({.name = each.name,
                    .options = {.args = {path},
                                .wrapper = words,
                                .in_child = without_leak_check},
                    .status = 102,
                    .err = whole.substr(each.lost),
                    .diz = std::nullopt,
                    .cannot_run = injection_refused});
  }
  check_rows(rows);
}

// The warning tells of the reading, which comes first: it is written
// before any call on file_id.diz, as strace's log of the calls that take a
// path, and of the writes, shows them in order.
TEST_F(Tool, WarnsBeforeFileIdDizIsOpened) {
  const std::optional<std::vector<std::string>> strace =
      strace_words("log", "%file,write,writev");
  const auto in_order = [] {
    const std::string log = read_file("log").value_or("");
    const std::size_t warned = log.find(" write(2, ");
    const std::size_t opened = log.find("\"file_id.diz\"");
    ASSERT_NE(warned, std::string::npos) << log;
    ASSERT_NE(opened, std::string::npos) << log;
    EXPECT_LT(warned, opened) << log;
  };
  const std::vector<tool_case> rows = {
      {.name = "a new file_id.diz",
       .setup = list(overflowing),
       .options = {.args = {"x.sfv"},
                   .wrapper = strace.value_or(std::vector<std::string> {}),
                   .in_child = without_leak_check},
       .status = 0,
       .err = warning,
       .diz = long_text,
       .after = in_order,
       .cannot_run = strace_refused},
      {.name = "an old file_id.diz",
       .setup = list_and_diz(overflowing, old_text),
       .options = {.args = {"x.sfv"},
                   .wrapper = strace.value_or(std::vector<std::string> {}),
                   .in_child = without_leak_check},
       .status = 0,
       .err = warning,
       .diz = long_text,
       .after = in_order,
       .cannot_run = strace_refused},
  };
  check_rows(rows);
}

TEST_F(Tool, ReportsAFileItCannotWrite) {
  check_rows({
      {.name = "a directory of that name",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             std::filesystem::create_directory("file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(EISDIR),
       .diz = std::nullopt},
      {.name = "a full disk",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             std::filesystem::create_symlink("/dev/full", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = std::nullopt},
  });
}

TEST_F(Tool, PrintsItsUsageWithoutAPath) {
  const std::string huge_name(10240, 'n');
  const std::vector<tool_case> rows = {
      {.name = "its own path",
       .setup = old_diz,
       .options = {},
       .status = 101,
       .err = usage("%"),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "a name with a folder",
       .setup = old_diz,
       .options = {.argv0 = "/opt/bin/dizdig"},
       .status = 101,
       .err = usage("/opt/bin/dizdig"),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "an empty name",
       .setup = old_diz,
       .options = {.argv0 = ""},
       .status = 101,
       .err = usage("dizdig"),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "no words at all",
       .setup = old_diz,
       .options = {.no_argv0 = true},
       .status = 101,
       .err = usage("dizdig"),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "a 10 KB name",
       .setup = old_diz,
       .options = {.argv0 = huge_name},
       .status = 101,
       .err = usage(huge_name),
       .diz = old_text,
       .kept = old_diz_kept},
      {.name = "a name holding a line feed, printed as it is",
       .setup = old_diz,
       .options = {.argv0 = "dig\nzig"},
       .status = 101,
       .err = usage("dig\nzig"),
       .diz = old_text,
       .kept = old_diz_kept},
      // "%" stands for argv[0], which holds conversions of its own.
      {.name = "a name holding conversions",
       .setup = old_diz,
       .options = {.argv0 = "%n%s%d"},
       .status = 101,
       .err = usage("%"),
       .diz = old_text,
       .kept = old_diz_kept},
  };
  check_rows(rows);
}

// The list is never changed, however file_id.diz reaches it: the run ends
// with 103 and leaves both names as they were.
TEST_F(Tool, TheListIsNeverItsOwnOutput) {
  const std::string is_the_list = cannot_write("it is the list being read");
  const std::vector<kept_file> list_kept = {{.name = "x.sfv"}};
  const fifo_list fifo = fifo_list_of("file_id.diz", example_list);
  check_rows({
      {.name = "the list named file_id.diz",
       .setup = [] { write_file("file_id.diz", example_list); },
       .options = {.args = {"file_id.diz"}},
       .status = 103,
       .err = is_the_list,
       .diz = example_list,
       .kept = old_diz_kept},
      {.name = "file_id.diz a symlink to the list",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             std::filesystem::create_symlink("x.sfv", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = is_the_list,
       .diz = example_list,
       .kept = list_kept},
      {.name = "file_id.diz a hard link to the list",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             std::filesystem::create_hard_link("x.sfv", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = is_the_list,
       .diz = example_list,
       .kept = list_kept},
      {.name = "the list given as /proc/self/fd/9, open on file_id.diz",
       .setup = [] { write_file("file_id.diz", example_list); },
       .options = {.args = {"/proc/self/fd/9"},
                   .in_child =
                       [] {
                         const int fd = open("file_id.diz", O_RDONLY);
                         if (fd < 0 || dup2(fd, 9) != 9) {
                           _exit(124);
                         }
                       }},
       .status = 103,
       .err = is_the_list,
       .diz = example_list,
       .kept = old_diz_kept},
      {.name = "file_id.diz the list through a bind mount",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             write_file("file_id.diz", "");
             ASSERT_EQ(mount("x.sfv", "file_id.diz", nullptr, MS_BIND, nullptr),
                       0)
                 << reason(errno);
           },
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = is_the_list,
       .diz = example_list,
       .kept = list_kept,
       .after = [] { EXPECT_EQ(umount2("file_id.diz", MNT_DETACH), 0); },
       .cannot_run = bind_mounts_refused},
      {.name = "the list a FIFO named file_id.diz, whose writer is gone",
       .setup = fifo.setup,
       .options = {.args = {"file_id.diz"}},
       .status = 103,
       .err = is_the_list,
       .diz = std::nullopt,
       .after = fifo.after},
      {.name = "the list named file_id.diz, without a description",
       .setup = [] { write_file("file_id.diz", "file.rar 0123abcd\n"); },
       .options = {.args = {"file_id.diz"}},
       .status = 100,
       .err = "",
       .diz = "file.rar 0123abcd\n",
       .kept = old_diz_kept},
  });
}

// A row whose file_id.diz is a FIFO, read by a child that opens it after
// `delay` and must get the description.
tool_case fifo_row(const char* name, std::chrono::milliseconds delay) {
  auto reader = std::make_shared<pid_t>(-1);
  return {.name = name,
          .setup =
              [reader, delay] {
                write_file("x.sfv", example_list);
                ASSERT_EQ(mkfifo("file_id.diz", 0600), 0);
                *reader = start_child([delay] {
                  std::this_thread::sleep_for(delay);
                  const int fd = open("file_id.diz", O_RDONLY);
                  std::string got;
                  std::array<char, 4096> chunk {};
                  ssize_t n = 0;
                  while (fd >= 0 &&
                         (n = read(fd, chunk.data(), chunk.size())) > 0) {
                    got.append(chunk.data(), static_cast<std::size_t>(n));
                  }
                  write_file("from-fifo", got);
                  return fd >= 0 && n == 0 ? 0 : 1;
                });
              },
          .options = {.args = {"x.sfv"}},
          .status = 0,
          .err = "",
          .diz = std::nullopt,
          .after =
              [reader] {
                const int status =
                    finish_child(*reader, "the reader of the FIFO file_id.diz",
                                 deadline_clock::now() + default_time_limit);
                EXPECT_EQ(status, 0);
                EXPECT_EQ(read_file("from-fifo"), example_text);
              }};
}

// What file_id.diz is decides how it is written: an existing file is cut
// in place, a symlink is followed, a FIFO or a device is written as it is,
// and a new file takes 0666 less the umask.
TEST_F(Tool, WritesIntoWhatFileIdDizIs) {
  const std::optional<user> other = nobody();
  std::vector<tool_case> rows = {
      {.name = "an existing file keeps its inode, owner and mode",
       .setup =
           [other] {
             write_file("x.sfv", example_list);
             write_file("file_id.diz", std::string(100, 'o'));
             ASSERT_EQ(chmod("file_id.diz", 0640), 0);
             if (other && geteuid() == 0) {
               ASSERT_EQ(chown("file_id.diz", other->uid, other->gid), 0);
             }
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text,
       .kept = {{.name = "file_id.diz", .what = keep::identity}}},
      {.name = "a symlink is followed",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             write_file("target.txt", "old");
             std::filesystem::create_symlink("target.txt", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text,
       .kept = {{.name = "target.txt", .what = keep::identity}},
       .after =
           [] {
             EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
             EXPECT_EQ(read_file("target.txt"), example_text);
           }},
      {.name = "a symlink to /dev/null",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             std::filesystem::create_symlink("/dev/null", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = std::nullopt},
      fifo_row("a FIFO with a reader", std::chrono::milliseconds(0)),
      // The tool first opens without waiting, finds no reader, and then
      // waits for one as a plain open would.
      fifo_row("a FIFO whose reader comes late",
               std::chrono::milliseconds(300)),
      {.name = "a chain of symlinks to a missing file is followed",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             std::filesystem::create_symlink("link.txt", "file_id.diz");
             std::filesystem::create_symlink("target.txt", "link.txt");
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text,
       .after =
           [] {
             EXPECT_TRUE(std::filesystem::is_symlink("link.txt"));
             EXPECT_EQ(read_file("target.txt"), example_text);
           }},
      // Nothing can be made in a folder that is gone; the reason is the
      // kernel's, even with no file-size limit in the way.
      {.name = "the current folder removed: no file can be made",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             std::filesystem::create_directory("gone");
           },
       .options = {.args = {"../x.sfv"},
                   .in_child =
                       [] {
                         if (chdir("gone") != 0 || rmdir("../gone") != 0) {
                           _exit(125);
                         }
                       }},
       .status = 103,
       .err = cannot_write(ENOENT),
       .diz = std::nullopt},
  };
  for (const mode_t mask : {mode_t {022}, mode_t {077}, mode_t {0}}) {
    rows.push_back(
        {.name = "a new file under umask 0" + std::to_string(mask / 8) +
                 std::to_string(mask % 8),
         .setup = list(example_list),
         .options = {.args = {"x.sfv"}, .in_child = [mask] { umask(mask); }},
         .status = 0,
         .err = "",
         .diz = example_text,
         .diz_mode = 0666 & ~mask});
  }
  check_rows(rows);
}

// Standard streams closed or without a reader change nothing but what can
// be printed: the status and file_id.diz stay as they would be.
TEST_F(Tool, HoldsUpWithoutItsStandardStreams) {
  const auto overflowing_list = list(overflowing);
  check_rows({
      {.name = "stderr without a reader, usage",
       .options = {.stderr_without_reader = true},
       .status = 101,
       .err = "",
       .diz = std::nullopt},
      {.name = "stderr without a reader, warning",
       .setup = overflowing_list,
       .options = {.args = {"x.sfv"}, .stderr_without_reader = true},
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "stderr without a reader, read error",
       .options = {.args = {"missing.sfv"}, .stderr_without_reader = true},
       .status = 102,
       .err = "",
       .diz = std::nullopt},
      // A message longer than one write: once stderr fails, the rest of it
      // is not tried.
      {.name = "stderr without a reader, a path of many control bytes",
       .options = {.args = {std::string(2000, '\n')},
                   .stderr_without_reader = true},
       .status = 102,
       .err = "",
       .diz = std::nullopt},
      {.name = "all three closed, warning",
       .setup = overflowing_list,
       .options = {.args = {"x.sfv"},
                   .close_stdin = true,
                   .close_stdout = true,
                   .close_stderr = true},
       .status = 0,
       .err = "",
       .diz = long_text},
      // The list and then file_id.diz take descriptor 2: the warning is
      // printed before file_id.diz is opened, and is not written into it.
      {.name = "stderr alone closed, warning",
       .setup = overflowing_list,
       .options = {.args = {"x.sfv"}, .close_stderr = true},
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "stderr closed, usage",
       .options = {.close_stderr = true},
       .status = 101,
       .err = "",
       .diz = std::nullopt},
      {.name = "all three closed, full disk",
       .setup =
           [] {
             write_file("x.sfv", overflowing);
             std::filesystem::create_symlink("/dev/full", "file_id.diz");
           },
       .options = {.args = {"x.sfv"},
                   .close_stdin = true,
                   .close_stdout = true,
                   .close_stderr = true},
       .status = 103,
       .err = "",
       .diz = std::nullopt},
  });
}

// The fewest descriptors with which the tool reads a list without a
// description. It is measured: a sanitizer's runtime or an emulator may
// hold some of its own.
std::optional<rlim_t> fewest_descriptors_to_read() {
  write_file("plain.sfv", "file.rar 0123abcd\n");
  for (rlim_t count = 3; count <= 32; ++count) {
    const run_outcome outcome =
        run_tool({.args = {"plain.sfv"},
                  .close_other_descriptors = true,
                  .limits = {{.resource = RLIMIT_NOFILE, .value = count}}});
    if (outcome.status == 100) {
      return count;
    }
    if (outcome.killed) {
      break;
    }
  }
  return std::nullopt;
}

// A small stack limit cannot crash the tool: its read block is not on the
// stack. The limit is first shown to take effect.
TEST_F(Tool, RunsOnASmallStack) {
  const std::string many_blocks =
      std::string(std::size_t {1} << 20, '\n') + example_list;
  const std::vector<tool_case> rows = {
      {.name = "a 32 KiB stack, a list of many read blocks",
       .setup = [&many_blocks] { write_file("x.sfv", many_blocks); },
       .options = {.args = {"x.sfv"},
                   .limits = {{.resource = RLIMIT_STACK,
                               .value = rlim_t {32} * 1024}},
                   .time_limit = std::chrono::seconds(30)},
       .status = 0,
       .err = "",
       .diz = example_text},
  };
  check_rows(rows);
}

// Runs under descriptor and file-size limits, each first shown to take
// effect.
TEST_F(Tool, RunsUnderLimits) {
  const std::optional<rlim_t> fewest = fewest_descriptors_to_read();
  ASSERT_TRUE(fewest.has_value())
      << "the tool reads no list with up to 32 descriptors";
  const rlim_t descriptors = fewest.value_or(0);
  const auto descriptor_limit = [](rlim_t count) {
    return run_options {
        .args = {"x.sfv"},
        .close_other_descriptors = true,
        .limits = {{.resource = RLIMIT_NOFILE, .value = count}}};
  };
  const auto file_size_limit = [](rlim_t bytes) {
    return run_options {.args = {"x.sfv"},
                        .limits = {{.resource = RLIMIT_FSIZE, .value = bytes}}};
  };
  // A description of 4000 bytes needs one more page than the old file.
  const std::string list4000 = block(comment_lines(40, 100));
  const std::string text4000 = comment_text(40, 100);
  const std::string old3000(3000, 'o');
  check_rows({
      {.name = "descriptors for the list alone: it is closed before "
               "file_id.diz is opened",
       .setup = list(example_list),
       .options = descriptor_limit(descriptors),
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "file-size limit one byte short: the old file is kept",
       .setup = list_and_diz(list4000, old3000),
       .options = file_size_limit(3999),
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = old3000,
       .kept = {{.name = "file_id.diz", .what = keep::bytes}}},
      {.name = "file-size limit one byte short, no old file: none is left",
       .setup = list(list4000),
       .options = file_size_limit(3999),
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = std::nullopt},
      {.name = "file-size limit one byte short, file_id.diz a symlink to a "
               "missing file: no target is left",
       .setup =
           [&list4000] {
             write_file("x.sfv", list4000);
             std::filesystem::create_symlink("target.txt", "file_id.diz");
           },
       .options = file_size_limit(3999),
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = std::nullopt,
       .after = no_file_at("target.txt")},
      {.name = "file-size limit of the description's length: written",
       .setup = list_and_diz(list4000, old3000),
       .options = file_size_limit(4000),
       .status = 0,
       .err = "",
       .diz = text4000},
  });
}

}  // namespace
}  // namespace dizdig::testing
