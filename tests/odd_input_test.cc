// The tool on odd lists and in hostile surroundings: it must not crash, hang
// on a finite input, or lose a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "hostile.h"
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

using OddInput = in_temp_dir;

TEST_F(OddInput, ListsOfEveryShape) {
  struct shape_case {
    const char* name;
    std::string list;
    int status;
    std::optional<std::string> diz;
  };
  const std::vector<shape_case> shapes = {
      {"only NULs", std::string(65536, '\0'), 100, std::nullopt},
      {"random binary junk", random_junk(262144), 100, std::nullopt},
      {"UTF-8 byte-order mark before the marker",
       "\xEF\xBB\xBF; @BEGIN_FILE_ID.DIZ\r\n; Marked text here\r\n"
       "; @END_FILE_ID.DIZ\r\n",
       0, "Marked text here\r\n"},
      {"CR-only line ends: one piece, the opening one",
       "; @BEGIN_FILE_ID.DIZ\r; text of it\r; @END_FILE_ID.DIZ\r", 100,
       std::nullopt},
      {"trailing NUL padding", example_list + std::string(8192, '\0'), 0,
       example_text},
      {"NUL padding in a block that never ends",
       "; @BEGIN_FILE_ID.DIZ\n; kept text line\n" + std::string(8192, '\0'), 0,
       "kept text line\n"},
      {"block lines holding conversions",
       "; @BEGIN_FILE_ID.DIZ\n; %s%n%x%% and %p\n; @END_FILE_ID.DIZ\n", 0,
       "%s%n%x%% and %p\n"},
  };
  std::vector<tool_case> rows;
  rows.reserve(shapes.size());
  for (const shape_case& shape : shapes) {
    rows.push_back(
        {.name = shape.name,
         .setup = [list = shape.list] { write_file("list.sfv", list); },
         .options = {.args = {"list.sfv"}},
         .status = shape.status,
         .err = "",
         .diz = shape.diz});
  }
  check_rows(rows);
}

TEST_F(OddInput, SpecialFilesAreReadLikeFiles) {
  const fifo_list fifo = fifo_list_of("list.fifo", example_list);
  check_rows({
      {.name = "/dev/stdin",
       .options = {.args = {"/dev/stdin"}, .input = example_list},
       .status = 0,
       .err = "",
       .diz = example_text},
      {.name = "/dev/null",
       .options = {.args = {"/dev/null"}},
       .status = 100,
       .err = "",
       .diz = std::nullopt},
      {.name = "a FIFO",
       .setup = fifo.setup,
       .options = {.args = {"list.fifo"}},
       .status = 0,
       .err = "",
       .diz = example_text,
       .after = fifo.after},
  });
}

// Whether nobody can run `program`, tried in a child that becomes nobody.
bool nobody_can_run(const std::string& program) {
  return run_child("a probe of the user nobody", [&program] {
           return become_nobody() && access(program.c_str(), X_OK) == 0 ? 0 : 1;
         }) == 0;
}

// A folder of mode 0711 made under the first of a few places that everyone
// may search, holding a copy of the tool that nobody can run; it goes with
// this object, and a removal that fails fails the test.
class tool_for_nobody {
 public:
  tool_for_nobody() {
    for (const char* place : {"/tmp", "/dev/shm", "/var/tmp"}) {
      std::string pattern = std::string(place) + "/dizdig-nobody-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) {
        continue;
      }
      std::error_code error;
      std::filesystem::copy_file(tool_path(), pattern + "/dizdig", error);
      if (!error && chmod(pattern.c_str(), 0711) == 0 &&
          chmod((pattern + "/dizdig").c_str(), 0755) == 0 &&
          nobody_can_run(pattern + "/dizdig")) {
        dir_ = pattern;
        return;
      }
      std::filesystem::remove_all(pattern, error);
      EXPECT_FALSE(error) << "removing " << pattern << ": " << error.message();
    }
  }
  tool_for_nobody(const tool_for_nobody&) = delete;
  tool_for_nobody& operator=(const tool_for_nobody&) = delete;
  tool_for_nobody(tool_for_nobody&&) = delete;
  tool_for_nobody& operator=(tool_for_nobody&&) = delete;
  ~tool_for_nobody() {
    if (!dir_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(dir_, error);
      EXPECT_FALSE(error) << "removing " << dir_ << ": " << error.message();
    }
  }
  /// The copy's path, or "" where no place would do.
  [[nodiscard]] std::string program() const {
    return dir_.empty() ? "" : dir_ + "/dizdig";
  }

 private:
  std::string dir_;
};

// Permissions mean nothing to root, so these run the tool as nobody. The
// build tree, and the test's directory with it, may lie where nobody cannot
// reach (under a TMPDIR in /root, say), so nobody runs a copy of the tool:
// in the test's directory, or else in a folder of its own that everyone may
// search. The runs reach their files through the current directory, which
// needs no search of the folders above it.
TEST_F(OddInput, ReportsWhatPermissionsForbid) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string program = dir_ + "/dizdig";
  std::filesystem::copy_file(tool_path(), program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const bool root = geteuid() == 0;
  std::optional<tool_for_nobody> elsewhere;
  if (root) {
    if (!nobody()) {
      GTEST_SKIP() << "running as root, and there is no user nobody";
    }
    if (!nobody_can_run(program)) {
      elsewhere.emplace();
      program = elsewhere->program();
    }
    if (program.empty()) {
      GTEST_SKIP()
          << "running as root, and nobody can run the tool neither from "
             "the test's directory nor from a folder of mode 0711 "
             "under /tmp, /dev/shm or /var/tmp";
    }
  }
  const std::function<void()> as_nobody = [root] {
    if (root && !become_nobody()) {
      _exit(126);
    }
  };
  check_rows({
      {.name = "an unreadable list",
       .setup =
           [] {
             write_file("locked.sfv", example_list);
             ASSERT_EQ(chmod("locked.sfv", 0), 0);
           },
       .options = {.program = program,
                   .args = {"locked.sfv"},
                   .in_child = as_nobody},
       .status = 102,
       .err = cannot_read("locked.sfv", EACCES),
       .diz = std::nullopt},
      // The open fails before the file could be told to be the list.
      {.name = "file_id.diz a symlink to the list, which it cannot write",
       .setup =
           [] {
             write_file("x.sfv", example_list);
             ASSERT_EQ(chmod("x.sfv", 0444), 0);
             std::filesystem::create_symlink("x.sfv", "file_id.diz");
           },
       .options = {.program = program,
                   .args = {"x.sfv"},
                   .in_child = as_nobody},
       .status = 103,
       .err = cannot_write(EACCES),
       .diz = example_list},
      {.name = "a directory it cannot write",
       .setup =
           [] {
             std::filesystem::create_directory("readonly");
             write_file("readonly/x.sfv", example_list);
             ASSERT_EQ(chmod("readonly/x.sfv", 0644), 0);
             ASSERT_EQ(chmod("readonly", 0555), 0);
           },
       .options = {.program = program,
                   .args = {"x.sfv"},
                   .in_child =
                       [as_nobody] {
                         as_nobody();
                         if (chdir("readonly") != 0) {
                           _exit(125);
                         }
                       }},
       .status = 103,
       .err = cannot_write(EACCES),
       .diz = std::nullopt,
       .after =
           [] {
             EXPECT_FALSE(std::filesystem::exists("readonly/file_id.diz"));
           }},
  });
}

// On a full filesystem a description fails before anything is cut, even one
// that would fit in the old file_id.diz's pages: only blocks that are new and
// the file's own count, since the old ones may be shared with another file.
// Each row has a small tmpfs of its own, mounted in the test's private mount
// namespace.
TEST_F(OddInput, KeepsTheOldFileOnAFullFilesystem) {
  if (const std::string why = tmpfs_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string old3000(3000, 'o');
  // In a small tmpfs, filled up once the old file and the list are in it.
  const auto full = [&old3000](const std::string& list) {
    return on_small_tmpfs(list, old3000, 0);
  };
  check_rows({
      {.name = "4500 bytes, one page more than the old file has",
       .setup = full(block(comment_lines(45, 100))),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = {{.name = "file_id.diz", .what = keep::bytes}},
       .after = [] { leave_mount("small"); }},
      {.name = "3500 bytes, within the old file's page",
       .setup = full(block(comment_lines(35, 100))),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = {{.name = "file_id.diz", .what = keep::bytes}},
       .after = [] { leave_mount("small"); }},
  });
}

}  // namespace
}  // namespace dizdig::testing
