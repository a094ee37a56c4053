// The tool on odd lists and in hostile surroundings: it must not crash, hang
// on a finite input, or lose a file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "process.h"

namespace dizdig::testing {
namespace {

std::string random_junk(std::size_t size) {
  std::mt19937 random(4);
  std::string junk(size, '\0');
  for (char& c : junk) {
    // No '@', so that no marker can appear by chance.
    do {
      c = static_cast<char>(random());
    } while (c == '@');
  }
  return junk;
}

// Sets the child's stack limit before the tool starts.
std::function<void()> stack_limit(rlim_t bytes) {
  return [bytes] {
    const rlimit limit{.rlim_cur = bytes, .rlim_max = bytes};
    (void)setrlimit(RLIMIT_STACK, &limit);
  };
}

struct odd_case {
  const char* name;
  std::string list;  // written to the file the tool is given
  run_options options;
  int status;
  std::optional<std::string> diz;
};

using OddInput = in_temp_dir;

TEST_F(OddInput, ListsOfEveryShape) {
  const std::vector<odd_case> rows = {
      {"only NULs", std::string(65536, '\0'), {}, 100, std::nullopt},
      {"random binary junk", random_junk(262144), {}, 100, std::nullopt},
      {"UTF-8 byte-order mark before the marker",
       "\xEF\xBB\xBF; @BEGIN_FILE_ID.DIZ\r\n; Marked text here\r\n"
       "; @END_FILE_ID.DIZ\r\n",
       {},
       0,
       "Marked text here\r\n"},
      {"CR-only line ends: one piece, the opening one",
       "; @BEGIN_FILE_ID.DIZ\r; text of it\r; @END_FILE_ID.DIZ\r",
       {},
       100,
       std::nullopt},
      {"trailing NUL padding",
       example_list + std::string(8192, '\0'),
       {},
       0,
       example_text},
      {"NUL padding in a block that never ends",
       "; @BEGIN_FILE_ID.DIZ\n; kept text line\n" + std::string(8192, '\0'),
       {},
       0,
       "kept text line\n"},
      {"block lines holding conversions",
       "; @BEGIN_FILE_ID.DIZ\n; %s%n%x%% and %p\n; @END_FILE_ID.DIZ\n",
       {},
       0,
       "%s%n%x%% and %p\n"},
      {"a 32 KiB stack limit, a list of many read blocks",
       std::string(1 << 20, '\n') + example_list,
       {.in_child = stack_limit(rlim_t{32} * 1024)},
       0,
       example_text},
      {"a 10 KB argv[0]",
       example_list,
       {.argv0 = std::string(10240, 'n')},
       0,
       example_text},
  };
  for (const odd_case& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove("file_id.diz");
    write_file("list.sfv", row.list);
    run_options options = row.options;
    options.args = {"list.sfv"};
    const run_outcome outcome = run_tool(options);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(read_file("file_id.diz"), row.diz);
  }
}

TEST_F(OddInput, SpecialFilesAreReadLikeFiles) {
  const std::vector<run_case> rows = {
      {"/dev/stdin",
       {.args = {"/dev/stdin"}, .input = example_list},
       0,
       example_text},
      {"/dev/null", {.args = {"/dev/null"}}, 100, std::nullopt},
  };
  for (const run_case& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove("file_id.diz");
    const run_outcome outcome = run_tool(row.options);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file("file_id.diz"), row.diz);
  }
}

TEST_F(OddInput, AFifoIsReadLikeAFile) {
  ASSERT_EQ(mkfifo("list.fifo", 0600), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open("list.fifo", O_WRONLY);
    const bool ok =
        fd >= 0 && write(fd, example_list.data(), example_list.size()) ==
                       static_cast<ssize_t>(example_list.size());
    _exit(ok ? 0 : 1);
  }
  const run_outcome outcome = run_tool({.args = {"list.fifo"}});
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file("file_id.diz"), example_text);
}

TEST_F(OddInput, AListNamedFileIdDizIsReplacedByItsDescription) {
  write_file("file_id.diz", example_list);
  const run_outcome outcome = run_tool({.args = {"file_id.diz"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file("file_id.diz"), example_text);
}

TEST_F(OddInput, AHugePathIsReportedWhole) {
  const std::string path(102400, 'p');
  const run_outcome outcome = run_tool({.args = {path}});
  EXPECT_EQ(outcome.status, 102);
  EXPECT_EQ(outcome.err,
            tool_path() + ": cannot read '" + path + "': File name too long\n");
}

TEST_F(OddInput, AHugeArgvZeroIsPrintedInTheUsage) {
  const std::string name(10240, 'n');
  const run_outcome outcome = run_tool({.argv0 = name});
  EXPECT_EQ(outcome.status, 101);
  EXPECT_EQ(outcome.err, "Syntax; " + name +
                             " <sfv-file>\n\n  Writes file_id.diz to current "
                             "folder if found in the .sfv file\n\n");
}

// Runs that write nothing leave an existing file_id.diz alone: its bytes and
// its modification time.
TEST_F(OddInput, RunsThatWriteNothingLeaveTheFileAlone) {
  struct untouched_case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<untouched_case> rows = {
      {"no description", {"empty.sfv"}, 100},
      {"unreadable list", {"missing.sfv"}, 102},
      {"a directory as the list", {"."}, 102},
      {"no path", {}, 101},
  };
  write_file("empty.sfv", "file.rar 0123abcd\n");
  for (const untouched_case& row : rows) {
    SCOPED_TRACE(row.name);
    write_file("file_id.diz", "the old description\n");
    const timespec past[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                              {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "file_id.diz", past, 0), 0);
    EXPECT_EQ(run_tool({.args = row.args}).status, row.status);
    struct stat after {};
    ASSERT_EQ(stat("file_id.diz", &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    EXPECT_EQ(read_file("file_id.diz"), "the old description\n");
  }
}

// Permissions mean nothing to root, so these run the tool as nobody. The
// build tree may lie where nobody cannot reach (under a private temporary
// directory, say), so a copy of the tool in the test's directory is run.
TEST_F(OddInput, ReportsWhatPermissionsForbid) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string program = dir_ + "/dizdig";
  std::filesystem::copy_file(tool_path(), program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const bool root = geteuid() == 0;
  if (root) {
    const pid_t probe = fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
      _exit(become_nobody() && access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    if (status != 0) {
      GTEST_SKIP() << "running as root and cannot run the tool as nobody";
    }
  }
  const std::function<void()> as_nobody = [root] {
    if (root && !become_nobody()) {
      _exit(126);
    }
  };
  write_file("locked.sfv", example_list);
  ASSERT_EQ(chmod("locked.sfv", 0), 0);
  std::filesystem::create_directory("readonly");
  write_file("readonly/x.sfv", example_list);
  ASSERT_EQ(chmod("readonly/x.sfv", 0644), 0);
  ASSERT_EQ(chmod("readonly", 0555), 0);

  const run_outcome unreadable = run_tool(
      {.program = program, .args = {"locked.sfv"}, .in_child = as_nobody});
  EXPECT_EQ(unreadable.status, 102);
  EXPECT_EQ(unreadable.err,
            program + ": cannot read 'locked.sfv': Permission denied\n");
  EXPECT_FALSE(std::filesystem::exists("file_id.diz"));

  const run_outcome unwritable =
      run_tool({.program = program, .args = {"x.sfv"}, .in_child = [as_nobody] {
                  as_nobody();
                  if (chdir("readonly") != 0) {
                    _exit(125);
                  }
                }});
  EXPECT_EQ(unwritable.status, 103);
  EXPECT_EQ(unwritable.err,
            program + ": cannot write 'file_id.diz': Permission denied\n");
  EXPECT_FALSE(std::filesystem::exists("readonly/file_id.diz"));
}

}  // namespace
}  // namespace dizdig::testing
