// The tool as a process: statuses, messages and the bytes of file_id.diz.
#include "process.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// The old file_id.diz a row must leave alone: bytes, inode and time.
const std::vector<kept_file> old_diz_kept = {{.name = "file_id.diz"}};

// A path of `size` bytes in directories that do not exist.
std::string missing_path(std::size_t size) {
  std::string path;
  while (path.size() + 100 < size) {
    path += std::string(99, 'p') + "/";
  }
  return path + std::string(size - path.size(), 'q');
}

std::string cannot_read(const std::string& shown, int error) {
  return "%: cannot read '" + shown + "': " + reason(error) + "\n";
}

std::string cannot_write(const std::string& why) {
  return "%: cannot write 'file_id.diz': " + why + "\n";
}

const std::string overflowing = block(long_lines + "; two\n; more\n");
const std::string warning =
    "%: warning: description longer than 4999 bytes; kept the first 4998 "
    "bytes\n";

TEST_F(Tool, WritesTheDescription) {
  const std::string examples = DIZDIG_EXAMPLES;
  const std::optional<std::string> bundled =
      read_file(examples + "/file_id.diz");
  ASSERT_TRUE(bundled.has_value());
  check_rows({
      {"worked example",
       list(example_list),
       {.args = {"x.sfv"}},
       0,
       "",
       example_text},
      {"the bundled example",
       nullptr,
       {.args = {examples + "/harbour.sfv"}},
       0,
       "",
       bundled},
      {"further arguments ignored",
       list(example_list),
       {.args = {"x.sfv", "missing.sfv", "--help"}},
       0,
       "",
       example_text},
      {"exactly 11 bytes",
       list(block("; 1234567890\n")),
       {.args = {"x.sfv"}},
       0,
       "",
       "1234567890\n"},
      {"eleven lone comment marks",
       list(block(";\n;\n;\n;\n;\n;\n;\n;\n;\n;\n;\n")),
       {.args = {"x.sfv"}},
       0,
       "",
       std::string(11, '\n')},
      {"replaces a longer file whole",
       list_and_diz(example_list, std::string(10000, 'o')),
       {.args = {"x.sfv"}},
       0,
       "",
       example_text},
      {"CRLF and CP437 bytes kept",
       list("; @BEGIN_FILE_ID.DIZ\r\n; \xdb\xb2\xb1 Cool \x1a\r\n; "
            "@END_FILE_ID.DIZ\r\n"),
       {.args = {"x.sfv"}},
       0,
       "",
       "\xdb\xb2\xb1 Cool \x1a\r\n"},
      {"list in another directory",
       [] {
         std::filesystem::create_directory("sub");
         write_file("sub/x.sfv", example_list);
       },
       {.args = {"sub/x.sfv"}},
       0,
       "",
       example_text},
      {"a file named '-' is a list",
       [] { write_file("-", example_list); },
       {.args = {"-"}},
       0,
       "",
       example_text},
      {"a file named '--help' is a list",
       [] { write_file("--help", example_list); },
       {.args = {"--help"}},
       0,
       "",
       example_text},
      {"exactly 4999 bytes, no warning",
       list(block(long_lines + ";\n")),
       {.args = {"x.sfv"}},
       0,
       "",
       long_text + "\n"},
      {"longer than 4999 bytes: warned and kept",
       list(overflowing),
       {.args = {"x.sfv"}},
       0,
       warning,
       long_text},
  });
}

TEST_F(Tool, WritesNothingWithoutADescription) {
  check_rows({
      {"exactly 10 bytes",
       list_and_diz(block("; 123456789\n"), "old text"),
       {.args = {"x.sfv"}},
       100,
       "",
       "old text",
       old_diz_kept},
      {"no block",
       list_and_diz("file.rar 0123abcd\n", "old text"),
       {.args = {"x.sfv"}},
       100,
       "",
       "old text",
       old_diz_kept},
      {"empty list", list(""), {.args = {"x.sfv"}}, 100, "", std::nullopt},
      {"lower-case markers",
       list("; @begin_file_id.diz\n; a long enough text\n"),
       {.args = {"x.sfv"}},
       100,
       "",
       std::nullopt},
  });
}

TEST_F(Tool, ReportsListsItCannotRead) {
  const auto old_diz = [] { write_file("file_id.diz", "old text"); };
  const std::string huge_name(10240, 'n');
  const std::string huge_path(102400, 'p');
  check_rows({
      {"missing list",
       old_diz,
       {.args = {"missing.sfv"}},
       102,
       cannot_read("missing.sfv", ENOENT),
       "old text",
       old_diz_kept},
      {"empty path",
       nullptr,
       {.args = {""}},
       102,
       cannot_read("", ENOENT),
       std::nullopt},
      {"a directory",
       [] {
         std::filesystem::create_directory("dir.sfv");
         write_file("file_id.diz", "old text");
       },
       {.args = {"dir.sfv"}},
       102,
       cannot_read("dir.sfv", EISDIR),
       "old text",
       old_diz_kept},
      {"the current directory",
       old_diz,
       {.args = {"."}},
       102,
       cannot_read(".", EISDIR),
       "old text",
       old_diz_kept},
      {"'-' is a path, not standard input",
       nullptr,
       {.args = {"-"}},
       102,
       cannot_read("-", ENOENT),
       std::nullopt},
      {"'--' is a path",
       nullptr,
       {.args = {"--"}},
       102,
       cannot_read("--", ENOENT),
       std::nullopt},
      {"'-x.sfv' is a path",
       nullptr,
       {.args = {"-x.sfv", "y"}},
       102,
       cannot_read("-x.sfv", ENOENT),
       std::nullopt},
      {"a 100 KB path, reported whole",
       nullptr,
       {.args = {huge_path}},
       102,
       cannot_read(huge_path, ENAMETOOLONG),
       std::nullopt},
      {"the name in messages is argv[0]",
       nullptr,
       {.args = {"missing.sfv"}, .argv0 = "/opt/bin/dizdig"},
       102,
       "/opt/bin/dizdig: cannot read 'missing.sfv': " + reason(ENOENT) + "\n",
       std::nullopt},
      {"an empty argv[0] is called dizdig",
       nullptr,
       {.args = {"missing.sfv"}, .argv0 = ""},
       102,
       "dizdig: cannot read 'missing.sfv': " + reason(ENOENT) + "\n",
       std::nullopt},
      {"a 10 KB argv[0], printed whole",
       nullptr,
       {.args = {"missing.sfv"}, .argv0 = huge_name},
       102,
       huge_name + ": cannot read 'missing.sfv': " + reason(ENOENT) + "\n",
       std::nullopt},
      {"an argv[0] holding a line feed, printed as it is",
       nullptr,
       {.args = {"missing.sfv"}, .argv0 = "dig\nzig"},
       102,
       "dig\nzig: cannot read 'missing.sfv': " + reason(ENOENT) + "\n",
       std::nullopt},
  });
}

// A path is printed on one line and without terminal controls: each byte
// below 0x20, and 0x7f, as a backslash and three octal digits.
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
    escaped += "\\0" + std::to_string(byte / 8) + std::to_string(byte % 8);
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
      {"bytes from 0x80 stay", "\x80\x9b\xa0.sfv", "\x80\x9b\xa0.sfv"},
      {"spaces and quotes stay", "a b'c\".sfv", "a b'c\".sfv"},
  };
  std::vector<tool_case> rows;
  rows.reserve(paths.size());
  for (const path_case& row : paths) {
    rows.push_back({row.name,
                    nullptr,
                    {.args = {row.path}},
                    102,
                    cannot_read(row.shown, ENOENT),
                    std::nullopt});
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
      {"4095-byte path, one page free in stderr",
       nullptr,
       {.args = {path}, .stderr_room = page},
       102,
       cannot_read(path, ENOENT),
       std::nullopt},
      {"4095-byte path, one page free in a non-blocking stderr",
       nullptr,
       {.args = {path}, .stderr_nonblocking = true, .stderr_room = page},
       102,
       cannot_read(path, ENOENT),
       std::nullopt},
      {"4095-byte path, one page free, stopped and continued",
       nullptr,
       {.args = {path}, .stderr_room = page, .stop_when_stderr_full = true},
       102,
       cannot_read(path, ENOENT),
       std::nullopt},
      {"100 KB path, stderr read late, stopped and continued",
       nullptr,
       {.args = {huge_path}, .stop_when_stderr_full = true},
       102,
       cannot_read(huge_path, ENAMETOOLONG),
       std::nullopt},
  });
}

TEST_F(Tool, ReportsAFileItCannotWrite) {
  check_rows({
      {"a directory of that name",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_directory("file_id.diz");
       },
       {.args = {"x.sfv"}},
       103,
       cannot_write(reason(EISDIR)),
       std::nullopt},
      {"a full disk",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_symlink("/dev/full", "file_id.diz");
       },
       {.args = {"x.sfv"}},
       103,
       cannot_write(reason(ENOSPC)),
       std::nullopt},
  });
}

TEST_F(Tool, PrintsItsUsageWithoutAPath) {
  const auto old_diz = [] { write_file("file_id.diz", "old text"); };
  const std::string huge_name(10240, 'n');
  const std::vector<tool_case> rows = {
      {"its own path", old_diz, {}, 101, usage("%"), "old text", old_diz_kept},
      {"a name with a folder",
       old_diz,
       {.argv0 = "/opt/bin/dizdig"},
       101,
       usage("/opt/bin/dizdig"),
       "old text",
       old_diz_kept},
      {"an empty name",
       old_diz,
       {.argv0 = ""},
       101,
       usage("dizdig"),
       "old text",
       old_diz_kept},
      {"no words at all",
       old_diz,
       {.no_argv0 = true},
       101,
       usage("dizdig"),
       "old text",
       old_diz_kept},
      {"a 10 KB name",
       old_diz,
       {.argv0 = huge_name},
       101,
       usage(huge_name),
       "old text",
       old_diz_kept},
      {"a name holding a line feed, printed as it is",
       old_diz,
       {.argv0 = "dig\nzig"},
       101,
       usage("dig\nzig"),
       "old text",
       old_diz_kept},
      // "%" stands for argv[0], which holds conversions of its own.
      {"a name holding conversions",
       old_diz,
       {.argv0 = "%n%s%d"},
       101,
       usage("%"),
       "old text",
       old_diz_kept},
  };
  check_rows(rows);
}

// The list is never changed, however file_id.diz reaches it: the run ends
// with 103 and leaves both names as they were.
TEST_F(Tool, TheListIsNeverItsOwnOutput) {
  const std::string is_the_list = cannot_write("it is the list being read");
  const std::vector<kept_file> list_kept = {{.name = "x.sfv"}};
  auto writer = std::make_shared<pid_t>(-1);
  check_rows({
      {"the list named file_id.diz",
       [] { write_file("file_id.diz", example_list); },
       {.args = {"file_id.diz"}},
       103,
       is_the_list,
       example_list,
       old_diz_kept},
      {"file_id.diz a symlink to the list",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_symlink("x.sfv", "file_id.diz");
       },
       {.args = {"x.sfv"}},
       103,
       is_the_list,
       example_list,
       list_kept},
      {"file_id.diz a hard link to the list",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_hard_link("x.sfv", "file_id.diz");
       },
       {.args = {"x.sfv"}},
       103,
       is_the_list,
       example_list,
       list_kept},
      {"the list given as /proc/self/fd/9, open on file_id.diz",
       [] { write_file("file_id.diz", example_list); },
       {.args = {"/proc/self/fd/9"},
        .in_child =
            [] {
              const int fd = open("file_id.diz", O_RDONLY);
              if (fd < 0 || dup2(fd, 9) != 9) {
                _exit(124);
              }
            }},
       103,
       is_the_list,
       example_list,
       old_diz_kept},
      {"file_id.diz the list through a bind mount",
       [] {
         write_file("x.sfv", example_list);
         write_file("file_id.diz", "");
         ASSERT_EQ(mount("x.sfv", "file_id.diz", nullptr, MS_BIND, nullptr), 0)
             << reason(errno);
       },
       {.args = {"x.sfv"}},
       103,
       is_the_list,
       example_list,
       list_kept,
       std::nullopt,
       [] { EXPECT_EQ(umount2("file_id.diz", MNT_DETACH), 0); },
       bind_mounts_refused},
      {"the list a FIFO named file_id.diz, whose writer is gone",
       [writer] {
         ASSERT_EQ(mkfifo("file_id.diz", 0600), 0);
         *writer = start_fifo_writer("file_id.diz", example_list);
       },
       {.args = {"file_id.diz"}},
       103,
       is_the_list,
       std::nullopt,
       {},
       std::nullopt,
       [writer] {
         EXPECT_EQ(finish_child(*writer, "the writer of the FIFO list",
                                deadline_clock::now() + default_time_limit),
                   0);
       }},
      {"the list named file_id.diz, without a description",
       [] { write_file("file_id.diz", "file.rar 0123abcd\n"); },
       {.args = {"file_id.diz"}},
       100,
       "",
       "file.rar 0123abcd\n",
       old_diz_kept},
  });
}

// A row whose file_id.diz is a FIFO, read by a child that opens it after
// `delay` and must get the description.
tool_case fifo_row(const char* name, std::chrono::milliseconds delay) {
  auto reader = std::make_shared<pid_t>(-1);
  return {
      name,
      [reader, delay] {
        write_file("x.sfv", example_list);
        ASSERT_EQ(mkfifo("file_id.diz", 0600), 0);
        *reader = start_child([delay] {
          std::this_thread::sleep_for(delay);
          const int fd = open("file_id.diz", O_RDONLY);
          std::string got;
          std::array<char, 4096> chunk {};
          ssize_t n = 0;
          while (fd >= 0 && (n = read(fd, chunk.data(), chunk.size())) > 0) {
            got.append(chunk.data(), static_cast<std::size_t>(n));
          }
          write_file("from-fifo", got);
          return fd >= 0 && n == 0 ? 0 : 1;
        });
      },
      {.args = {"x.sfv"}},
      0,
      "",
      std::nullopt,
      {},
      std::nullopt,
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
      {"an existing file keeps its inode, owner and mode",
       [other] {
         write_file("x.sfv", example_list);
         write_file("file_id.diz", std::string(100, 'o'));
         ASSERT_EQ(chmod("file_id.diz", 0640), 0);
         if (other && geteuid() == 0) {
           ASSERT_EQ(chown("file_id.diz", other->uid, other->gid), 0);
         }
       },
       {.args = {"x.sfv"}},
       0,
       "",
       example_text,
       {{.name = "file_id.diz", .what = keep::identity}}},
      {"a symlink is followed",
       [] {
         write_file("x.sfv", example_list);
         write_file("target.txt", "old");
         std::filesystem::create_symlink("target.txt", "file_id.diz");
       },
       {.args = {"x.sfv"}},
       0,
       "",
       example_text,
       {{.name = "target.txt", .what = keep::identity}},
       std::nullopt,
       [] {
         EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
         EXPECT_EQ(read_file("target.txt"), example_text);
       }},
      {"a symlink to /dev/null",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_symlink("/dev/null", "file_id.diz");
       },
       {.args = {"x.sfv"}},
       0,
       "",
       std::nullopt},
      fifo_row("a FIFO with a reader", std::chrono::milliseconds(0)),
      // The tool first opens without waiting, finds no reader, and then
      // waits for one as a plain open would.
      fifo_row("a FIFO whose reader comes late",
               std::chrono::milliseconds(300)),
      {"a chain of symlinks to a missing file is followed",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_symlink("link.txt", "file_id.diz");
         std::filesystem::create_symlink("target.txt", "link.txt");
       },
       {.args = {"x.sfv"}},
       0,
       "",
       example_text,
       {},
       std::nullopt,
       [] {
         EXPECT_TRUE(std::filesystem::is_symlink("link.txt"));
         EXPECT_EQ(read_file("target.txt"), example_text);
       }},
  };
  for (const mode_t mask : {mode_t {022}, mode_t {077}, mode_t {0}}) {
    rows.push_back({"a new file under umask 0" + std::to_string(mask / 8) +
                        std::to_string(mask % 8),
                    list(example_list),
                    {.args = {"x.sfv"}, .in_child = [mask] { umask(mask); }},
                    0,
                    "",
                    example_text,
                    {},
                    0666 & ~mask});
  }
  check_rows(rows);
}

// Standard streams closed or without a reader change nothing but what can
// be printed: the status and file_id.diz stay as they would be.
TEST_F(Tool, HoldsUpWithoutItsStandardStreams) {
  const auto overflowing_list = list(overflowing);
  check_rows({
      {"stderr without a reader, usage",
       nullptr,
       {.stderr_without_reader = true},
       101,
       "",
       std::nullopt},
      {"stderr without a reader, warning",
       overflowing_list,
       {.args = {"x.sfv"}, .stderr_without_reader = true},
       0,
       "",
       long_text},
      {"stderr without a reader, read error",
       nullptr,
       {.args = {"missing.sfv"}, .stderr_without_reader = true},
       102,
       "",
       std::nullopt},
      // More parts than one write takes: once stderr fails, the rest of the
      // message is not tried.
      {"stderr without a reader, a path of many control bytes",
       nullptr,
       {.args = {std::string(1000, '\n')}, .stderr_without_reader = true},
       102,
       "",
       std::nullopt},
      {"all three closed, warning",
       overflowing_list,
       {.args = {"x.sfv"},
        .close_stdin = true,
        .close_stdout = true,
        .close_stderr = true},
       0,
       "",
       long_text},
      // The list and then file_id.diz take descriptor 2: the warning is
      // printed before file_id.diz is opened, and is not written into it.
      {"stderr alone closed, warning",
       overflowing_list,
       {.args = {"x.sfv"}, .close_stderr = true},
       0,
       "",
       long_text},
      {"stderr closed, usage",
       nullptr,
       {.close_stderr = true},
       101,
       "",
       std::nullopt},
      {"all three closed, full disk",
       [] {
         write_file("x.sfv", overflowing);
         std::filesystem::create_symlink("/dev/full", "file_id.diz");
       },
       {.args = {"x.sfv"},
        .close_stdin = true,
        .close_stdout = true,
        .close_stderr = true},
       103,
       "",
       std::nullopt},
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
      {"a 32 KiB stack, a list of many read blocks",
       [&many_blocks] { write_file("x.sfv", many_blocks); },
       {.args = {"x.sfv"},
        .limits = {{.resource = RLIMIT_STACK, .value = rlim_t {32} * 1024}},
        .time_limit = std::chrono::seconds(30)},
       0,
       "",
       example_text},
  };
  check_rows(rows);
}

// Runs under descriptor and file-size limits, each first shown to take
// effect.
TEST_F(Tool, RunsUnderLimits) {
  const std::optional<rlim_t> descriptors = fewest_descriptors_to_read();
  ASSERT_TRUE(descriptors.has_value())
      << "the tool reads no list with up to 32 descriptors";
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
      {"descriptors for the list alone: it is closed before file_id.diz is "
       "opened",
       list(example_list), descriptor_limit(*descriptors), 0, "", example_text},
      {"file-size limit one byte short: the old file is kept",
       list_and_diz(list4000, old3000),
       file_size_limit(3999),
       103,
       cannot_write(reason(EFBIG)),
       old3000,
       {{.name = "file_id.diz", .what = keep::bytes}}},
      {"file-size limit one byte short, no old file: none is left",
       list(list4000), file_size_limit(3999), 103, cannot_write(reason(EFBIG)),
       std::nullopt},
      {"file-size limit one byte short, file_id.diz a symlink to a missing "
       "file: no target is left",
       [&list4000] {
         write_file("x.sfv", list4000);
         std::filesystem::create_symlink("target.txt", "file_id.diz");
       },
       file_size_limit(3999),
       103,
       cannot_write(reason(EFBIG)),
       std::nullopt,
       {},
       std::nullopt,
       [] {
         EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
         EXPECT_FALSE(std::filesystem::exists("target.txt"));
       }},
      {"file-size limit of the description's length: written",
       list_and_diz(list4000, old3000), file_size_limit(4000), 0, "", text4000},
  });
}

}  // namespace
}  // namespace dizdig::testing
