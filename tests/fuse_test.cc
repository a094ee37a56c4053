// The writer on a FUSE filesystem whose write(2) returns 0 for bytes it was
// given (tests/zero_write_fs.cc), which takes no fallocate(2) either: every
// run ends written whole, or refused with the old file_id.diz as it was and
// no file where there was none, and never goes on writing for ever. The
// same server, with a block of one byte, shows where an old file's room is
// written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hostile.h"
#include "process.h"

namespace dizdig::testing {
namespace {

using Fuse = in_temp_dir;

#ifdef DIZDIG_ZERO_WRITE_FS
constexpr const char* server_path = DIZDIG_ZERO_WRITE_FS;
#else
constexpr const char* server_path = nullptr;
#endif

// The server mounted at `at` over the folder `backing`, with `options`,
// for the life of the object.
class zero_write_mount {
 public:
  zero_write_mount(const std::vector<std::string>& options,
                   const std::string& backing, const std::string& at);

  /// Why it could not be mounted, or "".
  const std::string& refused() const { return refused_; }

 private:
  fuse_mount server_;
  std::string refused_;
};

zero_write_mount::zero_write_mount(const std::vector<std::string>& options,
                                   const std::string& backing,
                                   const std::string& at) {
  if (server_path == nullptr) {
    refused_ =
        "the FUSE server was not built: libfuse3's headers (Debian's "
        "libfuse3-dev) and pkg-config were missing when the build was "
        "configured, or it is a cross build";
    return;
  }
  if (std::string why = fuse_refused(); !why.empty()) {
    refused_ = why;
    return;
  }
  std::filesystem::create_directories(backing);
  std::vector<std::string> words = {server_path};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(backing);
  words.push_back(at);
  refused_ = server_.start(words, at, at + ".log");
}

// What a pwrite(2) of `size` bytes at `offset` returned, or -errno.
std::int64_t write_at(const std::string& name, std::size_t size, off_t offset) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return -errno;
  }
  const std::string bytes(size, 'w');
  const ssize_t done = pwrite(fd, bytes.data(), bytes.size(), offset);
  const std::int64_t got = done < 0 ? -errno : done;
  (void)close(fd);
  return got;
}

// Why the server's 0 does not reach a write(2) here, or "" once a plain
// write of a few bytes through it has returned 0.
std::string zero_writes_refused() {
  static const std::string why = []() -> std::string {
    const zero_write_mount probe({}, "probe-backing", "probe");
    if (!probe.refused().empty()) {
      return probe.refused();
    }
    const std::int64_t got = write_at("probe/probe", 3, 0);
    (void)unlink("probe/probe");
    if (got != 0) {
      return "a write of 3 bytes through the FUSE server returned " +
             std::to_string(got) + ", not 0: its direct I/O does not reach " +
             "write(2) here";
    }
    return "";
  }();
  std::filesystem::remove_all("probe-backing");
  std::filesystem::remove_all("probe");
  std::filesystem::remove_all("probe.log");
  return why;
}

// ---- The server itself: a 0 where its command line asks for one --------

TEST_F(Fuse, TheServerAnswersZeroWhereItsCommandLineSays) {
  if (std::string why = zero_writes_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct write_step {
    std::size_t size;
    off_t offset;
    std::int64_t returned;
  };
  struct server_row {
    std::string name;
    std::vector<std::string> options;
    std::vector<write_step> writes;
  };
  const std::vector<server_row> rows = {
      {.name = "every write",
       .options = {},
       .writes = {{3, 0, 0}, {4096, 0, 0}, {1, 8192, 0}}},
      {.name = "from the second write on",
       .options = {"--zero-from=2"},
       .writes = {{3, 0, 3}, {3, 3, 0}, {3, 0, 0}}},
      {.name = "from the third write on",
       .options = {"--zero-from=3"},
       .writes = {{3, 0, 3}, {3, 3, 3}, {3, 6, 0}}},
      {.name = "past byte 4096",
       .options = {"--zero-past=4096"},
       .writes = {{4096, 0, 4096},
                  {1, 4096, 0},
                  {10, 8192, 0},
                  {10, 100, 10},
                  {2, 4095, 0}}},
  };
  for (const server_row& row : rows) {
    SCOPED_TRACE(row.name);
    const zero_write_mount server(row.options, "backing", "mnt");
    ASSERT_EQ(server.refused(), "");
    for (const write_step& step : row.writes) {
      EXPECT_EQ(write_at("mnt/f", step.size, step.offset), step.returned)
          << step.size << " bytes at " << step.offset;
    }
    // A write of nothing is never a refusal.
    EXPECT_EQ(write_at("mnt/f", 0, 0), 0);
    EXPECT_EQ(unlink("mnt/f"), 0) << reason(errno);
  }
}

// ---- The tool on it -----------------------------------------------------

struct fuse_row {
  std::string name;
  std::vector<std::string> server;  ///< the server's options
  std::optional<std::string> old;   ///< the old file_id.diz, if any
  std::size_t length;               ///< of the description
  bool may_write = false;  ///< status 0 with the text whole is right too
};

TEST_F(Fuse, AWriteOfNothingNeverLosesTheOldFileNorLoops) {
  if (std::string why = zero_writes_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<fuse_row> rows = {
      // Every write answered 0: nothing can be written, so the run is
      // refused, and the old file is as it was.
      {.name = "every write 0, an old file of 4999 bytes",
       .server = {},
       .old = std::string(4999, 'o'),
       .length = 4999},
      {.name = "every write 0, an old file of 8 bytes, a text of 11",
       .server = {},
       .old = old_text,
       .length = 11},
      {.name = "every write 0, an old file of 20000 bytes, a text of 4096",
       .server = {},
       .old = std::string(20000, 'o'),
       .length = 4096},
      {.name = "every write 0, an empty old file",
       .server = {},
       .old = "",
       .length = 100},
      {.name = "every write 0, no old file, a text of 4999",
       .server = {},
       .old = std::nullopt,
       .length = 4999},
      {.name = "every write 0, no old file, a text of 11",
       .server = {},
       .old = std::nullopt,
       .length = 11},
      // Only writes past the old file's end answered 0 (a reservation
      // there): the text itself fits in what the file held.
      {.name = "writes past byte 4999 0, an old file of 4999 bytes",
       .server = {"--zero-past=4999"},
       .old = std::string(4999, 'o'),
       .length = 4999,
       .may_write = true},
      {.name = "writes past byte 4999 0, an old file of 4999, a text of 11",
       .server = {"--zero-past=4999"},
       .old = std::string(4999, 'o'),
       .length = 11,
       .may_write = true},
  };
  const std::string refusal = tool_path() + ": cannot write 'file_id.diz': ";
  for (const fuse_row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::create_directory("backing");
    write_file("backing/x.sfv", list_of_length(row.length));
    if (row.old) {
      write_file("backing/file_id.diz", *row.old);
    }
    run_outcome outcome;
    {
      const zero_write_mount server(row.server, "backing", "mnt");
      ASSERT_EQ(server.refused(), "");
      const entered_dir in("mnt");
      outcome = run_tool({.args = {"x.sfv"}});
    }
    ASSERT_FALSE(outcome.killed) << "the run never ended";
    EXPECT_EQ(outcome.out, "");
    const std::optional<std::string> diz = read_file("backing/file_id.diz");
    if (row.may_write && outcome.status == 0) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(diz == text_of_length(row.length))
          << "status 0, and file_id.diz holds "
          << (diz ? std::to_string(diz->size()) + " bytes" : "nothing");
    } else {
      EXPECT_EQ(outcome.status, 103);
      // A write that takes nothing and says no reason is told as a full
      // disk.
      EXPECT_EQ(outcome.err, refusal + reason(ENOSPC) + "\n");
      if (row.old) {
        EXPECT_TRUE(diz == row.old)
            << "refused, and file_id.diz holds "
            << (diz ? std::to_string(diz->size()) + " bytes" : "nothing")
            << " where the old file held " << row.old->size();
      } else {
        struct stat info {};
        EXPECT_NE(lstat("backing/file_id.diz", &info), 0)
            << "refused, and a file_id.diz of " << info.st_size
            << " bytes is left where there was none";
      }
    }
    std::filesystem::remove_all("backing");
  }
}

// A server that heeds O_NONBLOCK answers a non-blocking descriptor's write
// with EAGAIN: the run's descriptor waits again before anything is written,
// and an old file is replaced as anywhere else.
TEST_F(Fuse, WritesThroughAServerThatHeedsNonBlocking) {
  if (std::string why = zero_writes_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // With standard input closed, file_id.diz is descriptor 0.
  for (const bool old : {true, false}) {
    for (const bool close_stdin : {false, true}) {
      SCOPED_TRACE(
          std::string(old ? "an old file of 4999 bytes" : "no old file") +
          (close_stdin ? ", standard input closed" : ""));
      std::filesystem::create_directory("backing");
      write_file("backing/x.sfv", list_of_length(4999));
      if (old) {
        write_file("backing/file_id.diz", std::string(4999, 'o'));
      }
      run_outcome outcome;
      {
        const zero_write_mount server(
            {"--heed-nonblocking", "--zero-from=1000000"}, "backing", "mnt");
        ASSERT_EQ(server.refused(), "");
        const entered_dir in("mnt");
        outcome = run_tool({.args = {"x.sfv"}, .close_stdin = close_stdin});
      }
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(read_file("backing/file_id.diz"), text_of_length(4999));
      std::filesystem::remove_all("backing");
    }
  }
}

// A file that the run made is taken back through a rename to a name of its
// own, which may never replace what stands there: where the server knows
// no such rename (EINVAL), a plain rename to that name does; where it says
// something stands there (EEXIST), the name is never taken by a rename
// that would replace it, and the file is left. Nor is it where the server
// knows no such rename and a file is seen at that name (one left by a run
// of the same number killed as it took its file back).
TEST_F(Fuse, TakesBackAFileWhereRenamesMayNotBeRefusedToReplace) {
  if (std::string why = zero_writes_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct rename_row {
    std::string name;
    std::string answer;
    bool left;     ///< the run's empty file_id.diz is left
    bool planted;  ///< a file stands at the run's aside name
  };
  const std::vector<rename_row> rows = {
      {.name = "no rename with flags",
       .answer = "einval",
       .left = false,
       .planted = false},
      {.name = "every rename that may not replace finds a file",
       .answer = "eexist",
       .left = true,
       .planted = false},
      {.name = "no rename with flags, and a file at the aside name",
       .answer = "einval",
       .left = true,
       .planted = true},
  };
  const std::string planted = "a file at the aside name, kept\n";
  for (const rename_row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::create_directory("backing");
    write_file("backing/x.sfv", list_of_length(4999));
    run_outcome outcome;
    {
      const zero_write_mount server({"--rename-flags=" + row.answer}, "backing",
                                    "mnt");
      ASSERT_EQ(server.refused(), "");
      const entered_dir in("mnt");
      // The tool runs as this child, so its aside name is known here; the
      // file is put in the backing folder, past the server's writes of 0.
      outcome = run_tool({.args = {"x.sfv"}, .in_child = [&row, &planted] {
                            if (row.planted) {
                              write_file("../backing/.file_id.diz." +
                                             std::to_string(getpid()),
                                         planted);
                            }
                          }});
    }
    EXPECT_EQ(outcome.status, 103);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, tool_path() + ": cannot write 'file_id.diz': " +
                               reason(ENOSPC) + "\n");
    EXPECT_EQ(read_file("backing/file_id.diz"),
              row.left ? std::optional<std::string>("") : std::nullopt);
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("backing")) {
      ++names;
    }
    EXPECT_EQ(names, 1U + (row.left ? 1U : 0U) + (row.planted ? 1U : 0U))
        << "a name of the run's own is left";
    if (row.planted) {
      bool kept = false;
      for (const auto& entry : std::filesystem::directory_iterator("backing")) {
        kept = kept ||
               (entry.path().filename().string().starts_with(".file_id.diz.") &&
                read_file(entry.path()) == planted);
      }
      EXPECT_TRUE(kept) << "the file at the aside name is gone";
    }
    std::filesystem::remove_all("backing");
  }
}

// ---- A block of one byte: the room starts at the old end ----------------

// What a file made through the server mounted at `at` shows: "" when its
// st_blksize is 1 and it takes no fallocate(2), else what it shows.
std::string block_of_one_seen(const std::string& at) {
  const std::string name = at + "/probe";
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return "a file through the FUSE server cannot be made: " + reason(errno);
  }
  struct stat info {};
  std::string seen;
  if (fstat(fd, &info) != 0) {
    seen = "fstat(2) through the FUSE server failed: " + reason(errno);
  } else if (info.st_blksize != 1) {
    seen = "a server's block size of 1 gives st_blksize " +
           std::to_string(info.st_blksize) + " here";
  } else if (fallocate(fd, 0, 0, 1) == 0 || errno != EOPNOTSUPP) {
    seen = "fallocate(2) through the FUSE server did not answer EOPNOTSUPP";
  }
  (void)close(fd);
  (void)unlink(name.c_str());
  return seen;
}

// Why the rows of a server of block size 1 over a tmpfs counted in pages of
// 4096 bytes cannot run here, or "".
std::string block_of_one_refused() {
  if (std::string why = tmpfs_refused(); !why.empty()) {
    return why;
  }
  if (const long page = sysconf(_SC_PAGESIZE); page != 4096) {
    return "pages of " + std::to_string(page) + " bytes, not 4096";
  }
  std::string why;
  {
    const zero_write_mount probe({"--block-size=1"}, "probe-backing", "probe");
    why =
        probe.refused().empty() ? block_of_one_seen("probe") : probe.refused();
  }
  std::filesystem::remove_all("probe-backing");
  std::filesystem::remove_all("probe");
  std::filesystem::remove_all("probe.log");
  return why;
}

// Where nothing can be reserved, an old file's room is the text written
// past its old end, from the first block boundary at or after it: with a
// block of one byte, the text's own length from the old end itself. The
// backing tmpfs has exactly `free_pages` pages free, so the run is written
// where that room fits in them and in what is left of the old file's last
// page, and refused, the old file kept, where it does not.
TEST_F(Fuse, ABlockOfOneByteReservesFromTheOldEnd) {
  if (std::string why = block_of_one_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct room_row {
    std::string name;
    std::size_t old;         ///< bytes of the old file_id.diz
    std::size_t length;      ///< of the description
    std::size_t free_pages;  ///< on the backing tmpfs
    bool written;            ///< else refused, the old file as it was
  };
  const std::vector<room_row> rows = {
      // The room takes one new page, the one past the old file's.
      {.name = "an old file of one page, a text of one page, one page free",
       .old = 4096,
       .length = 4096,
       .free_pages = 1,
       .written = true},
      // The room lies in the old file's own page, which the cut frees for
      // the text.
      {.name = "an old file of 100 bytes, a text that ends its page, no page "
               "free",
       .old = 100,
       .length = 3996,
       .free_pages = 0,
       .written = true},
      // The room needs a new page, and none is free.
      {.name = "an old file of one page, a text of one page, no page free",
       .old = 4096,
       .length = 4096,
       .free_pages = 0,
       .written = false},
  };
  for (const room_row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string old(row.old, 'o');
    mount_small_tmpfs("small");
    const mounted tmpfs("small");
    {
      const entered_dir in("small");
      write_file("x.sfv", list_of_length(row.length));
      write_file("file_id.diz", old);
      fill_leaving("filler", row.free_pages);
    }
    ASSERT_FALSE(HasFatalFailure());
    run_outcome outcome;
    {
      // No write is answered 0: only the tmpfs refuses.
      const zero_write_mount server({"--block-size=1", "--zero-from=1000000"},
                                    "small", "mnt");
      ASSERT_EQ(server.refused(), "");
      struct stat info {};
      ASSERT_EQ(stat("mnt/file_id.diz", &info), 0) << reason(errno);
      ASSERT_EQ(info.st_blksize, 1);
      const entered_dir in("mnt");
      outcome = run_tool({.args = {"x.sfv"}});
    }
    ASSERT_FALSE(outcome.killed) << "the run never ended";
    EXPECT_EQ(outcome.out, "");
    const std::optional<std::string> diz = read_file("small/file_id.diz");
    if (row.written) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(diz == text_of_length(row.length))
          << "file_id.diz holds "
          << (diz ? std::to_string(diz->size()) + " bytes" : "nothing");
    } else {
      EXPECT_EQ(outcome.status, 103);
      EXPECT_EQ(outcome.err, tool_path() + ": cannot write 'file_id.diz': " +
                                 reason(ENOSPC) + "\n");
      EXPECT_TRUE(diz == old)
          << "refused, and file_id.diz holds "
          << (diz ? std::to_string(diz->size()) + " bytes" : "nothing")
          << " where the old file held " << row.old;
    }
  }
}

}  // namespace
}  // namespace dizdig::testing
