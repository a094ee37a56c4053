// The writer under hostile surroundings: every way it refuses is reached by
// a run, with failures injected into its calls, full and copy-on-write
// filesystems, FIFOs, leases, the kernel's protections in sticky
// directories, and a file that already holds the description.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostile.h"
#include "process.h"

namespace dizdig::testing {
namespace {

using Writer = in_temp_dir;
using std::chrono::milliseconds;

const std::string old3000(3000, 'o');
const std::string old6000(6000, 'o');
// A row's setup: x.sfv with the long description, and an old file_id.diz.
std::function<void()> with_old(const std::string& old) {
  return [old] {
    write_file("x.sfv", block(long_lines));
    write_file("file_id.diz", old);
  };
}

// The calls through which the C library's fstat reaches the kernel, on
// every target.
constexpr const char* fstat_calls = "/^(newfstatat|fstat(at)?(64)?|statx)$";

const std::vector<kept_file> old_bytes_kept = {
    {.name = "file_id.diz", .what = keep::bytes}};

// Runs the tool on `list` under strace, with `call` failing with `error`
// (or held, as "delay_enter=..." says) whenever it is made on file_id.diz.
// strace wants the file's absolute path, known only in the row's own
// directory, so it is started from the child in place of the tool.
run_options held_in(const std::string& call, const std::string& error,
                    const std::string& list) {
  return {.args = {list}, .in_child = [call, error, list] {
            exec_injected(call, error,
                          std::filesystem::current_path() / "file_id.diz",
                          {list});
          }};
}

// The same, on x.sfv.
run_options under_strace(const std::string& call, const std::string& error) {
  return held_in(call, error, "x.sfv");
}

// A child started by the test, killed and waited for when the test leaves
// its scope, however it leaves.
class child_process {
 public:
  explicit child_process(pid_t pid) : pid_(pid) {}
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() { (void)stop(); }

  /// Kills the child if it still runs and returns its wait status.
  int stop() {
    if (pid_ <= 0) {
      return status_;
    }
    (void)kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = -1;
};

// Whether `fd` has bytes to read, or its end, within the default time limit.
bool ready_to_read(int fd) {
  pollfd wait {.fd = fd, .events = POLLIN, .revents = 0};
  const auto limit = std::chrono::milliseconds(default_time_limit).count();
  return poll(&wait, 1, static_cast<int>(limit)) == 1;
}

// Waits for one byte on `fd` within the default time limit.
bool ready(int fd) {
  char byte = 0;
  return ready_to_read(fd) && read(fd, &byte, 1) == 1;
}

// Why a row that counts in pages of 4096 bytes cannot run here, or "".
std::string page_of_4096_refused() {
  if (std::string why = tmpfs_refused(); !why.empty()) {
    return why;
  }
  const long page = sysconf(_SC_PAGESIZE);
  return page == 4096 ? "" : "pages of " + std::to_string(page) + " bytes";
}

// --- Failures injected into the writer's own calls.

// Runs the tool on x.sfv under strace with fallocate(2) unsupported, as on
// a filesystem that can reserve nothing (ext3, exFAT or NTFS through FUSE),
// and with each call on file_id.diz of `made` made as its answer says
// ("error=EIO", "retval=0"), unless the answer is "".
using answers = std::vector<std::pair<std::string, std::string>>;
run_options unreservable(const answers& made) {
  return {
      .args = {"x.sfv"}, .in_child = [made] {
        without_leak_check();
        std::string calls = "fallocate";
        std::vector<std::string> injections = {"fallocate:error=EOPNOTSUPP"};
        for (const auto& [call, how] : made) {
          calls += "," + call;
          if (!how.empty()) {
            injections.push_back(call);
            injections.back() += ":" + how;
          }
        }
        exec_words(
            strace_words({std::filesystem::current_path() / "file_id.diz"},
                         calls, injections, {"x.sfv"}));
      }};
}

// `options` under a file-size limit of `soft` bytes, and `hard` (0: the
// same).
run_options under_size_limit(run_options options, rlim_t soft, rlim_t hard) {
  options.limits = {{.resource = RLIMIT_FSIZE, .value = soft, .hard = hard}};
  return options;
}

// A filesystem that says at once that file_id.diz exists, to the exclusive
// create, and that it does not, to a look at the name (FUSE lets a server
// answer so), cannot hold the run: it opens the name as it stands, once,
// and tells that open's reason.
TEST_F(Writer, EndsWhereANameIsThereAndNotThere) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  check_rows({
      {.name = "exists to every open, missing to every look",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = {.args = {"x.sfv"},
                   .in_child =
                       [] {
                         without_leak_check();
                         exec_words(strace_words(
                             {"file_id.diz",
                              std::filesystem::current_path() / "file_id.diz"},
                             "/^(openat|newfstatat|fstat(at)?(64)?|statx)$",
                             {"openat:error=EEXIST",
                              std::string(fstat_calls) + ":error=ENOENT"},
                             {"x.sfv"}));
                       }},
       .status = 103,
       .err = cannot_write(EEXIST),
       .diz = std::nullopt},
  });
}

// Where nothing can be reserved, an old file gets the room for the text by a
// write past its end before it is cut. Each way that write can be refused,
// in whole or in part, leaves the old file as it was: its bytes, its size
// and its modification time.
TEST_F(Writer, KeepsTheOldFileWhereNothingCanBeReserved) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<kept_file> old_kept = {
      {.name = "file_id.diz", .what = keep::all}};
  const std::string old_text = "an old description, kept\n";
  check_rows({
      {.name = "a full disk: the write past the end is refused",
       .setup = on_small_tmpfs(block(long_lines), old3000, 0),
       .options = unreservable({{"pwrite64", ""}}),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_kept,
       .after = [] { leave_mount("small"); },
       .cannot_run = tmpfs_refused},
      // The text takes two pages past the old end, and only the first of
      // them can be had.
      {.name = "a page free: a part of the write goes in, and is undone",
       .setup = on_small_tmpfs(block(long_lines), old3000, 1),
       .options = unreservable({{"pwrite64", ""}}),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_kept,
       .after = [] { leave_mount("small"); },
       .cannot_run = page_of_4096_refused},
      {.name = "a small old file on a full disk",
       .setup = on_small_tmpfs(block(long_lines), old_text, 0),
       .options = unreservable({{"pwrite64", ""}}),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old_text,
       .kept = old_kept,
       .after = [] { leave_mount("small"); },
       .cannot_run = tmpfs_refused},
      // FUSE in direct-I/O mode answers a write with 0.
      {.name = "the write past the end takes nothing",
       .setup = with_old(old3000),
       .options = unreservable({{"pwrite64", "retval=0"}}),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_kept},
      {.name = "the write past the end fails with EIO",
       .setup = with_old(old3000),
       .options = unreservable({{"pwrite64", "error=EIO"}}),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old3000,
       .kept = old_kept},
      // EPERM is 1: its refusal is undone as any other's.
      {.name = "the write past the end is refused with EPERM",
       .setup = with_old(old3000),
       .options = unreservable({{"pwrite64", "error=EPERM"}}),
       .status = 103,
       .err = cannot_write(EPERM),
       .diz = old3000,
       .kept = old_kept},
      {.name = "the room written cannot be made to stand",
       .setup = with_old(old3000),
       .options = unreservable({{"fsync", "error=EIO"}}),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old3000,
       .kept = old_kept},
      // The first failure is the one told.
      {.name = "the write past the end and the fsync both fail: the write's",
       .setup = with_old(old3000),
       .options =
           unreservable({{"pwrite64", "error=ENOSPC"}, {"fsync", "error=EIO"}}),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_kept},
      // Only the owner or root may set a file's times: the old size is
      // still put back, and the refusal is still told by its own reason.
      {.name = "the old time cannot be put back: the bytes still are",
       .setup = on_small_tmpfs(block(long_lines), old3000, 0),
       .options = unreservable({{"/^utimensat(_time64)?$", "error=EPERM"}}),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_bytes_kept,
       .after = [] { leave_mount("small"); },
       .cannot_run = tmpfs_refused},
      {.name = "with room: the text is written after the room",
       .setup = with_old(old3000),
       .options = unreservable({{"pwrite64", ""}}),
       .status = 0,
       .err = "",
       .diz = long_text},
      // The room, at 4096 past an old file of 3000 bytes, reaches past the
      // text's own length: a soft file-size limit that holds the text is
      // raised to the hard one for it, as for a reservation.
      {.name = "a soft file-size limit that holds the text but not the room",
       .setup = with_old(old3000),
       .options = under_size_limit(unreservable({{"pwrite64", ""}}), 6000,
                                   RLIM_INFINITY),
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "a hard file-size limit that holds the text but not the room",
       .setup = with_old(old3000),
       .options = under_size_limit(unreservable({{"pwrite64", ""}}), 6000, 0),
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = old3000,
       .kept = old_kept},
      // A cut refused after the room was written leaves the old file as it
      // was found, not its bytes and the room past them.
      {.name = "the cut fails once the room is written: the room goes",
       .setup = with_old(old3000),
       .options = unreservable(
           {{"pwrite64", ""}, {"/^ftruncate(64)?$", "error=EIO:when=1"}}),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old3000,
       .kept = old_kept},
      // Its room starts at its start, and the text is still written there.
      {.name = "with room, an empty old file: the text is written",
       .setup =
           [] {
             write_file("x.sfv", block(long_lines));
             write_file("file_id.diz", "");
           },
       .options = unreservable({{"pwrite64", ""}}),
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "a new file is written as it is",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = unreservable({{"pwrite64", "error=EIO"}}),
       .status = 0,
       .err = "",
       .diz = long_text},
  });
}

// A signal that comes while the room is written takes effect only once the
// old file is whole again, or the text is written.
TEST_F(Writer, ASignalWhileTheRoomIsWrittenWaitsForAWholeFile) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<kept_file> old_kept = {
      {.name = "file_id.diz", .what = keep::all}};
  check_rows({
      {.name = "refused: the old file is put back first",
       .setup = on_small_tmpfs(block(long_lines), old3000, 0),
       .options = unreservable({{"pwrite64", "signal=SIGTERM"}}),
       .status = 128 + SIGTERM,
       .err = "",
       .diz = old3000,
       .kept = old_kept,
       .after = [] { leave_mount("small"); },
       .cannot_run = tmpfs_refused},
      {.name = "written: the text is whole first",
       .setup = with_old(old3000),
       .options = unreservable({{"pwrite64", "signal=SIGTERM"}}),
       .status = 128 + SIGTERM,
       .err = "",
       .diz = long_text},
  });
}

// Each row makes one call on file_id.diz fail as a filesystem, a quota or
// a device would, and needs the run to tell it or, where the failure only
// says that blocks cannot be reserved ahead, to go on.
TEST_F(Writer, ReportsInjectedFailures) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  check_rows({
      {.name = "no reservation on a full disk: the write tells, none is left",
       .setup = on_small_tmpfs(block(long_lines), std::nullopt, 0),
       .options = under_strace("fallocate", "EOPNOTSUPP"),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = std::nullopt,
       .after = [] { leave_mount("small"); },
       .cannot_run = tmpfs_refused},
      // A write that gets only its first page out is a failure, not a
      // shorter description, and leaves no file that holds a part of one.
      {.name = "no reservation, a page free: the write tells, none is left",
       .setup = on_small_tmpfs(block(long_lines), std::nullopt, 1),
       .options = under_strace("fallocate", "EOPNOTSUPP"),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = std::nullopt,
       .after = [] { leave_mount("small"); },
       .cannot_run = page_of_4096_refused},
      {.name = "no reservation with room: written",
       .setup = with_old(old3000),
       .options = under_strace("fallocate", "EOPNOTSUPP"),
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "a quota refuses the reservation: the old file is kept",
       .setup = with_old(old3000),
       .options = under_strace("fallocate", "EDQUOT"),
       .status = 103,
       .err = cannot_write(EDQUOT),
       .diz = old3000,
       .kept = old_bytes_kept},
      {.name = "a quota refuses the reservation of an empty old file: kept",
       .setup =
           [] {
             write_file("x.sfv", block(long_lines));
             write_file("file_id.diz", "");
           },
       .options = under_strace("fallocate", "EDQUOT"),
       .status = 103,
       .err = cannot_write(EDQUOT),
       .diz = "",
       .kept = old_bytes_kept},
      {.name = "a quota refuses the reservation of a new file: none is left",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = under_strace("fallocate", "EDQUOT"),
       .status = 103,
       .err = cannot_write(EDQUOT),
       .diz = std::nullopt},
      // With standard input closed, the file the run makes is descriptor 0.
      {.name = "the same with standard input closed: none is left",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options =
           [] {
             run_options options = under_strace("fallocate", "EDQUOT");
             options.close_stdin = true;
             return options;
           }(),
       .status = 103,
       .err = cannot_write(EDQUOT),
       .diz = std::nullopt},
      // From the reservation, EFBIG says that no block past the old end can
      // be had; a dense old file has no hole to reserve in instead.
      {.name = "no reservation past the largest size, nor in a hole: kept",
       .setup = with_old(old3000),
       .options = under_strace("fallocate", "EFBIG"),
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = old3000,
       .kept = old_bytes_kept},
      // A tmpfs shows no map of extents, so an old file there counts as
      // shared: the first call asks to make its blocks its own, the second
      // reserves.
      {.name = "no room to unshare the old blocks: the old file is kept",
       .setup = on_small_tmpfs(block(long_lines), old3000, 8),
       .options = under_strace("fallocate", "ENOSPC:when=1"),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_bytes_kept,
       .after = [] { leave_mount("small"); },
       .cannot_run = tmpfs_refused},
      {.name = "no map of extents: the whole file is asked to unshare",
       .setup = on_small_tmpfs(block(long_lines), old3000, 8),
       .options = under_strace("fallocate", "ENOSPC:when=2"),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_bytes_kept,
       .after = [] { leave_mount("small"); },
       .cannot_run = tmpfs_refused},
      // A reservation that fails for a reason other than room still dooms
      // the write: the old file is kept, even where the write would go.
      {.name = "the reservation fails with EIO: the old file is kept",
       .setup = with_old(old3000),
       .options = under_strace("fallocate", "EIO"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old3000,
       .kept = old_bytes_kept},
      // A cut that is ignored would leave the new text over the old tail.
      {.name = "the cut fails: the old file is kept whole",
       .setup = with_old(old6000),
       .options = under_strace("/^ftruncate(64)?$", "EIO"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old6000,
       .kept = old_bytes_kept},
      // An old file is opened without waiting, and then made to wait.
      {.name = "O_NONBLOCK cannot be taken off the old file: it is kept",
       .setup = with_old(old3000),
       .options = under_strace("/^fcntl(64)?$", "EIO:when=2"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old3000,
       .kept = old_bytes_kept},
      {.name = "fstat of the opened old file fails: the old file is kept",
       .setup = with_old(old3000),
       .options = under_strace(fstat_calls, "EIO:when=1"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old3000,
       .kept = old_bytes_kept},
      // The run's own file is taken back, its identity asked again.
      {.name = "fstat of the file the run made fails: no file is left",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = under_strace(fstat_calls, "EIO:when=1"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = std::nullopt},
      // The first failure is the one told.
      {.name = "the write fails, then the close: the write's reason",
       .setup = with_old(old3000),
       .options = {.args = {"x.sfv"},
                   .in_child =
                       [] {
                         without_leak_check();
                         exec_words(strace_words(
                             {std::filesystem::current_path() / "file_id.diz"},
                             "write,close",
                             {"write:error=ENOSPC:when=2", "close:error=EIO"},
                             {"x.sfv"}));
                       }},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = ""},
      {.name = "close of file_id.diz fails",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = under_strace("close", "EIO"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = long_text},
      // Where the filesystem gives no lock, a run goes on without one.
      {.name = "no lock for a new file: written",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = under_strace("flock", "ENOLCK"),
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "no lock for an old file: written",
       .setup = with_old(old3000),
       .options = under_strace("flock", "ENOLCK"),
       .status = 0,
       .err = "",
       .diz = long_text},
      // What fstat said at the open stands when it cannot be asked again
      // once the file is locked; the file is not opened anew for that.
      {.name = "no fstat after the lock: written as opened",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = under_strace(fstat_calls, "EIO:when=2+"),
       .status = 0,
       .err = "",
       .diz = long_text},
      // An old file whose bytes cannot be read back counts as different.
      {.name = "file_id.diz holds the description but cannot be read back",
       .setup = with_old(long_text),
       .options = under_strace("/^pread(64)?$", "EIO"),
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "file_id.diz holds the description but ends before it",
       .setup = with_old(long_text),
       .options = under_strace("/^pread(64)?$", "retval=0"),
       .status = 0,
       .err = "",
       .diz = long_text},
      // A file all hole has no extent in its map.
      {.name = "an old file that is all hole: written",
       .setup =
           [] {
             write_file("x.sfv", block(long_lines));
             write_file("file_id.diz", "");
             ASSERT_EQ(truncate("file_id.diz", 3000), 0) << reason(errno);
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "file_id.diz holds the description: no cut, no write",
       .setup = with_old(long_text),
       .options = under_strace(
           "/^(ftruncate(64)?|fallocate|write|writev|pwrite(64)?)$", "EIO"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::all}}},
  });
}

// Only a filesystem that cannot reserve at all (EOPNOTSUPP) leaves it to
// the write to tell. Any other refusal of the reservation is a reason that
// the write would meet as well: there the old file is kept and a file the
// run made is taken back. Each row fails the write too, as the surroundings
// that refuse the reservation would (a tmpfs in a memory cgroup at its
// limit refuses both with ENOMEM; a failing disk both with EIO).
TEST_F(Writer, KeepsTheOldFileWhateverRefusesTheReservation) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto with_old = [] {
    write_file("x.sfv", block(long_lines));
    write_file("file_id.diz", old3000);
  };
  check_rows({
      {.name = "no memory for the reservation nor the write: kept",
       .setup = with_old,
       .options = under_strace("fallocate,write", "ENOMEM"),
       .status = 103,
       .err = cannot_write(ENOMEM),
       .diz = old3000,
       .kept = old_bytes_kept},
      {.name = "no memory for the reservation nor the write: none is left",
       .setup = [] { write_file("x.sfv", block(long_lines)); },
       .options = under_strace("fallocate,write", "ENOMEM"),
       .status = 103,
       .err = cannot_write(ENOMEM),
       .diz = std::nullopt},
      {.name = "an I/O error in the reservation and the write: kept",
       .setup = with_old,
       .options = under_strace("fallocate,write", "EIO"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = old3000,
       .kept = old_bytes_kept},
  });
}

// Each of fallocate's answers that say only that the filesystem cannot
// reserve (EOPNOTSUPP: not on this filesystem; ENOSYS: not in this kernel;
// EINVAL: not this mode) leaves it to the write: with room, the text is
// written, into a new file and over an old one; on a tmpfs, which shows no
// map of extents, the old file's unsharing meets the answer first.
TEST_F(Writer, LeavesItToTheWriteWhereNothingCanBeReserved) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::vector<tool_case> rows;
  for (const char* error : {"EOPNOTSUPP", "ENOSYS", "EINVAL"}) {
    const std::string named = error;
    rows.push_back({.name = named + ", a new file: written",
                    .setup = [] { write_file("x.sfv", block(long_lines)); },
                    .options = under_strace("fallocate", error),
                    .status = 0,
                    .err = "",
                    .diz = long_text});
    rows.push_back({.name = named + ", an old file: written",
                    .setup = with_old(old3000),
                    .options = under_strace("fallocate", error),
                    .status = 0,
                    .err = "",
                    .diz = long_text,
                    .kept = {{.name = "file_id.diz", .what = keep::identity}}});
    rows.push_back({.name = named + ", an old file on a tmpfs: written",
                    .setup = on_small_tmpfs(block(long_lines), old3000, 8),
                    .options = under_strace("fallocate", error),
                    .status = 0,
                    .err = "",
                    .diz = long_text,
                    .after = [] { leave_mount("small"); },
                    .cannot_run = tmpfs_refused});
  }
  check_rows(rows);
}

// A sealed memfd, reached as file_id.diz through this test's descriptor in
// /proc, opens for writing but refuses to grow (F_SEAL_GROW) or to be
// written at all (F_SEAL_WRITE, F_SEAL_FUTURE_WRITE), while it may still be
// cut: the old bytes must outlive a run that cannot write the new ones.
TEST_F(Writer, KeepsASealedOldFile) {
  const auto sealed = [](int seal) {
    auto held = std::make_shared<int>(-1);
    return std::make_pair(
        std::function<void()>([held, seal] {
          write_file("x.sfv", block(long_lines));
          *held = memfd_create("old", MFD_CLOEXEC | MFD_ALLOW_SEALING);
          ASSERT_GE(*held, 0) << reason(errno);
          ASSERT_EQ(write(*held, old3000.data(), old3000.size()),
                    static_cast<ssize_t>(old3000.size()));
          ASSERT_EQ(fcntl(*held, F_ADD_SEALS, seal), 0) << reason(errno);
          std::filesystem::create_symlink("/proc/" + std::to_string(getpid()) +
                                              "/fd/" + std::to_string(*held),
                                          "file_id.diz");
        }),
        std::function<void()>([held] { (void)close(*held); }));
  };
  const auto seals_refused = [] {
    const int fd = memfd_create("probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    const bool made = fd >= 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) == 0;
    (void)close(fd);
    if (!made) {
      return "no sealed memfd here: " + reason(errno);
    }
    return std::string(access("/proc/self/fd", F_OK) == 0 ? "" : "no /proc");
  };
  const auto grow = sealed(F_SEAL_GROW);
  const auto write_seal = sealed(F_SEAL_WRITE);
  const auto future = sealed(F_SEAL_FUTURE_WRITE);
  check_rows({
      {.name = "sealed against growing: kept",
       .setup = grow.first,
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(EPERM),
       .diz = old3000,
       .after = grow.second,
       .cannot_run = seals_refused},
      {.name = "sealed against writes: kept",
       .setup = write_seal.first,
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(EPERM),
       .diz = old3000,
       .after = write_seal.second,
       .cannot_run = seals_refused},
      {.name = "sealed against future writes: kept",
       .setup = future.first,
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(EPERM),
       .diz = old3000,
       .after = future.second,
       .cannot_run = seals_refused},
  });
}

// hugetlbfs takes fallocate(2) and ftruncate(2) but refuses write(2)
// (EINVAL): a run there must find that out before it cuts the old file,
// and take back a file that it made.
TEST_F(Writer, KeepsTheOldFileOnHugetlbfsWhichTakesNoWrites) {
  if (const std::string why = private_mounts_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // One page for the old file, one for a reservation past its end, one
  // spare.
  const sysctl_settings pages(std::vector<std::pair<std::string, std::string>> {
      {"vm/nr_hugepages", "3"}});
  if (!pages.refused().empty()) {
    GTEST_SKIP() << "no huge pages of 2 MiB: " << pages.refused();
  }
  constexpr std::size_t huge_page = std::size_t {2} << 20U;
  std::string old(huge_page, '\0');
  old.replace(0, old_text.size(), old_text);
  const auto on_hugetlbfs = [old](bool with_old) {
    return [old, with_old] {
      write_file("x.sfv", block(long_lines));
      std::filesystem::create_directory("huge");
      ASSERT_EQ(mount("hugetlbfs", "huge", "hugetlbfs", 0, "pagesize=2M"), 0)
          << reason(errno);
      std::filesystem::current_path("huge");
      if (!with_old) {
        return;
      }
      const int fd =
          open("file_id.diz", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << reason(errno);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(huge_page)), 0)
          << reason(errno);
      void* bytes = mmap(nullptr, huge_page, PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(bytes, MAP_FAILED) << reason(errno);
      std::memcpy(bytes, old.data(), old.size());
      (void)munmap(bytes, huge_page);
      (void)close(fd);
    };
  };
  const auto unmount = [] { leave_mount("huge"); };
  // Why hugetlbfs cannot be mounted here, or, `mapped`, its page cannot be
  // mapped to lay out an old file (qemu-user maps none for its guest).
  const auto refused = [](bool mapped) {
    return [mapped]() -> std::string {
      std::filesystem::create_directory("huge-probe");
      if (mount("hugetlbfs", "huge-probe", "hugetlbfs", 0, "pagesize=2M") !=
          0) {
        return "hugetlbfs cannot be mounted here: " + reason(errno);
      }
      std::string why;
      const int fd =
          open("huge-probe/probe", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(huge_page)) != 0) {
        why = "no file of a huge page on hugetlbfs: " + reason(errno);
      } else if (mapped) {
        void* bytes = mmap(nullptr, huge_page, PROT_WRITE, MAP_SHARED, fd, 0);
        if (bytes == MAP_FAILED) {
          why = "a huge page of hugetlbfs cannot be mapped here: " +
                reason(errno);
        } else {
          (void)munmap(bytes, huge_page);
        }
      }
      (void)close(fd);
      (void)umount2("huge-probe", MNT_DETACH);
      return why;
    };
  };
  check_rows({
      {.name = "an old file of one huge page: kept",
       .setup = on_hugetlbfs(true),
       .options = {.args = {"../x.sfv"}},
       .status = 103,
       .err = cannot_write(EINVAL),
       .diz = old,
       .after = unmount,
       .cannot_run = refused(true)},
      {.name = "no old file: none is left",
       .setup = on_hugetlbfs(false),
       .options = {.args = {"../x.sfv"}},
       .status = 103,
       .err = cannot_write(EINVAL),
       .diz = std::nullopt,
       .after = unmount,
       .cannot_run = refused(false)},
  });
}

// tmpfs holds a reservation past the end to the file-size limit as if the
// file grew there. A description within the limit is written over an old
// file whose end, or whose end and the description, lie past it: the text
// fits, and only the text is ever written.
TEST_F(Writer, WritesWithinTheFileSizeLimitOverALongerOldFileOnTmpfs) {
  const auto unmount = [] { leave_mount("small"); };
  const std::string old20000(20000, 'o');
  const auto limited = [](rlim_t soft) {
    return run_options {
        .args = {"x.sfv"},
        .limits = {
            {.resource = RLIMIT_FSIZE, .value = soft, .hard = RLIM_INFINITY}}};
  };
  check_rows({
      {.name = "old file past the limit",
       .setup = on_small_tmpfs(block(long_lines), old20000, 4),
       .options = limited(10000),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = unmount,
       .cannot_run = tmpfs_refused},
      {.name = "old file and description past the limit together",
       .setup = on_small_tmpfs(block(long_lines), old3000, 4),
       .options = limited(8000),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = unmount,
       .cannot_run = tmpfs_refused},
  });
}

// Until an old file is changed, nothing of it needs keeping whole: a
// signal that comes before (here, as its map of extents is asked for)
// ends the run at once, the old file as it was.
TEST_F(Writer, ASignalBeforeTheOldFileChangesEndsTheRunAtOnce) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  write_file("x.sfv", block(long_lines));
  write_file("file_id.diz", old3000);
  const std::string path = std::filesystem::current_path() / "file_id.diz";
  const run_outcome outcome = run_tool(
      {.args = {"x.sfv"}, .in_child = [path] {
         without_leak_check();
         exec_words(strace_words({path}, "ioctl",
                                 {"ioctl:signal=SIGTERM:when=1"}, {"x.sfv"}));
       }});
  EXPECT_EQ(outcome.out, "");
  const bool emulators_own =
      under_qemu() && outcome.err.starts_with("qemu: uncaught target signal");
  EXPECT_EQ(emulators_own ? "" : outcome.err, "");
  EXPECT_EQ(outcome.status, 128 + SIGTERM)
      << "the run did not end by the signal";
  EXPECT_EQ(read_file("file_id.diz"), old3000)
      << "the run went on to write before it ended";
}

// A termination signal that arrives once the old file is cut, before the
// text is written (strace sends it as the cut returns), waits until the
// file is closed: file_id.diz then holds the whole description, never
// less than one of the two texts, and the run still ends by the signal, as
// a Ctrl-C in a loop over a tree must stop the loop. No core is left by
// SIGQUIT.
TEST_F(Writer, ASignalAfterTheCutTakesEffectOnceTheTextIsWritten) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct row {
    std::string name;
    std::string signal;
    int number;
  };
  const std::vector<row> rows = {
      {.name = "SIGTERM", .signal = "SIGTERM", .number = SIGTERM},
      {.name = "SIGINT, as a Ctrl-C in a run over a tree",
       .signal = "SIGINT",
       .number = SIGINT},
      {.name = "SIGHUP", .signal = "SIGHUP", .number = SIGHUP},
      {.name = "SIGQUIT", .signal = "SIGQUIT", .number = SIGQUIT},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    std::filesystem::create_directory(each.signal);
    const entered_dir dir(each.signal);
    write_file("x.sfv", block(long_lines));
    write_file("file_id.diz", old3000);
    const std::string path = std::filesystem::current_path() / "file_id.diz";
    const run_outcome outcome = run_tool(
        {.args = {"x.sfv"}, .in_child = [path, each] {
           const rlimit no_core = {.rlim_cur = 0, .rlim_max = 0};
           (void)setrlimit(RLIMIT_CORE, &no_core);
           without_leak_check();
           exec_words(strace_words({path}, "/^ftruncate(64)?$",
                                   {"/^ftruncate(64)?$:signal=" + each.signal},
                                   {"x.sfv"}));
         }});
    EXPECT_EQ(outcome.out, "");
    const bool emulators_own =
        under_qemu() && outcome.err.starts_with("qemu: uncaught target signal");
    EXPECT_EQ(emulators_own ? "" : outcome.err, "");
    EXPECT_EQ(outcome.status, 128 + each.number)
        << "the run did not end by the signal";
    const std::optional<std::string> diz = read_file("file_id.diz");
    EXPECT_TRUE(diz == long_text)
        << "status " << outcome.status << ", and file_id.diz holds "
        << (diz ? std::to_string(diz->size()) + " bytes"
                : std::string("nothing"));
  }
}

// --- Full filesystems.

// A reservation takes the description's length in new blocks past the old
// file's end: with one page free, a page-long description is written and one
// a byte longer is refused with the old file kept. Each row has a tmpfs of
// its own.
TEST_F(Writer, ReservesExactlyTheDescriptionOnAFullTmpfs) {
  if (const std::string why = tmpfs_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (page + 1 > long_text.size() + 1) {  // 4999, the most a description holds
    GTEST_SKIP() << "pages of " << page
                 << " bytes: no description is a byte over one";
  }
  const auto unmount = [] { leave_mount("small"); };
  check_rows({
      {.name = "one page free, a description of a page: written",
       .setup = on_small_tmpfs(list_of_length(page), old3000, 1),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = text_of_length(page),
       .after = unmount},
      {.name = "one page free, a byte over a page: the old file is kept",
       .setup = on_small_tmpfs(list_of_length(page + 1), old3000, 1),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old3000,
       .kept = old_bytes_kept,
       .after = unmount},
      // Past an old end a byte into a page, only whole new pages count.
      {.name = "one page free, an old file a byte into its second page, a "
               "byte over a page: kept",
       .setup = on_small_tmpfs(list_of_length(page + 1),
                               std::string(page + 1, 'o'), 1),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = std::string(page + 1, 'o'),
       .kept = old_bytes_kept,
       .after = unmount},
      {.name = "one page free, no old file, a description of a page: written",
       .setup = on_small_tmpfs(list_of_length(page), std::nullopt, 1),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = text_of_length(page),
       .after = unmount},
      {.name = "one page free, no old file, a byte over a page: none is left",
       .setup = on_small_tmpfs(list_of_length(page + 1), std::nullopt, 1),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = std::nullopt,
       .after = unmount},
      // The kernel made the file through the link: it is not known to be
      // the run's, and is left as a shell's `>` would leave it.
      {.name = "full, file_id.diz a symlink to a missing file: it is left "
               "there, empty",
       .setup =
           [] {
             on_small_tmpfs(block(long_lines), std::nullopt, 0)();
             std::filesystem::create_directories("a/sub");
             std::filesystem::create_symlink("a/sub/precious", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = "",
       .after =
           [] {
             EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
             EXPECT_EQ(read_file("a/sub/precious"), "");
             leave_mount("small");
           }},
  });
}

// --- Copy-on-write filesystems.

// Writes files until btrfs refuses even a block to a new file.
void fill_btrfs() {
  for (int round = 0; round < 8; ++round) {
    const std::string name = "filler" + std::to_string(round);
    const int fd =
        open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << reason(errno);
    const std::string chunk(4096, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    (void)close(fd);
    sync();
    const int probe = open("probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(probe, 0) << reason(errno);
    const bool full = fallocate(probe, 0, 0, 4096) != 0 && errno == ENOSPC;
    (void)close(probe);
    (void)unlink("probe");
    if (full) {
      return;
    }
  }
  FAIL() << "btrfs would not fill up";
}

constexpr std::size_t btrfs_megabytes = 128;

// XFS fills the holes of the range it is asked to unshare, shared or not. A
// reflinked sparse old file (coreutils' cp clones where it can) has only
// its data blocks shared, and one of its own shares none, however many
// extents it has: the run must neither be refused for the size of the
// holes, nor leave them filled when it refuses for another reason.
TEST_F(Writer, UnsharesOnlyTheDataOfASparseReflinkedOldFileOnXfs) {
  const std::vector<std::string> mkfs = {"/usr/sbin/mkfs.xfs", "-q", "-f", "-m",
                                         "reflink=1"};
  constexpr std::size_t xfs_megabytes = 300;  // the least mkfs.xfs makes
  if (const std::string why =
          mount_image("xfs", mkfs, "probe.img", xfs_megabytes, "probe");
      !why.empty()) {
    GTEST_SKIP() << "no XFS: " << why;
  }
  ASSERT_EQ(umount2("probe", MNT_DETACH), 0);
  // "old text" and then a hole to `size`, reflinked to file_id.diz.
  const auto sparse_reflinked = [mkfs](off_t size) {
    return [mkfs, size] {
      ASSERT_EQ(mount_image("xfs", mkfs, "x.img", xfs_megabytes, "x"), "");
      std::filesystem::current_path("x");
      write_file("x.sfv", block(long_lines));
      write_file("original", old_text);
      ASSERT_EQ(truncate("original", size), 0) << reason(errno);
      ASSERT_EQ(run_command({"/usr/bin/cp", "--reflink=always", "original",
                             "file_id.diz"}),
                0);
    };
  };
  const auto original_kept = [](off_t size) {
    return [size] {
      struct stat info {};
      ASSERT_EQ(stat("original", &info), 0) << reason(errno);
      EXPECT_EQ(info.st_size, size);
      const int fd = open("original", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << reason(errno);
      std::string head(old_text.size(), '\0');
      EXPECT_EQ(pread(fd, head.data(), head.size(), 0),
                static_cast<ssize_t>(head.size()));
      (void)close(fd);
      EXPECT_EQ(head, old_text);
      leave_mount("x");
    };
  };
  // Nine pages of "old text" 100 MiB apart, in a file of its own: more
  // extents than one look at the map shows.
  const auto sparse_own = [mkfs](off_t size) {
    return [mkfs, size] {
      ASSERT_EQ(mount_image("xfs", mkfs, "x.img", xfs_megabytes, "x"), "");
      std::filesystem::current_path("x");
      write_file("x.sfv", block(long_lines));
      const int fd =
          open("file_id.diz", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << reason(errno);
      const std::string page = text_of_length(4096);
      for (off_t piece = 0; piece < 9; ++piece) {
        ASSERT_EQ(pwrite(fd, page.data(), page.size(), piece * (100 << 20)),
                  static_cast<ssize_t>(page.size()))
            << reason(errno);
      }
      ASSERT_EQ(ftruncate(fd, size), 0) << reason(errno);
      ASSERT_EQ(fsync(fd), 0) << reason(errno);
      (void)close(fd);
    };
  };
  constexpr off_t gibibyte = off_t {1} << 30U;
  constexpr off_t sixteen_mebibytes = off_t {16} << 20U;
  std::string sparse_old(static_cast<std::size_t>(sixteen_mebibytes), '\0');
  sparse_old.replace(0, old_text.size(), old_text);
  check_rows({
      {.name = "holes larger than the free space: written",
       .setup = sparse_reflinked(gibibyte),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = original_kept(gibibyte)},
      {.name = "a file of its own, nine extents, holes larger than the free "
               "space: written",
       .setup = sparse_own(gibibyte),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = [] { leave_mount("x"); }},
      {.name = "the reservation refused: the holes are left as they were",
       .setup = sparse_reflinked(sixteen_mebibytes),
       .options = under_strace("fallocate", "ENOSPC:when=2"),
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = sparse_old,
       .after =
           [original_kept] {
             struct stat info {};
             ASSERT_EQ(stat("file_id.diz", &info), 0) << reason(errno);
             // It held one block of 4 KiB; a few more are the map's.
             EXPECT_LT(info.st_blocks * 512, 1 << 20)
                 << "the refused run left the old file's holes filled";
             original_kept(sixteen_mebibytes)();
           },
       .cannot_run = injection_refused},
  });
}

// An old file whose blocks are shared with another, by a reflink or a
// snapshot, frees nothing when it is cut: the reservation counts new blocks
// only, so a full disk keeps the old bytes instead of leaving an empty file.
TEST_F(Writer, KeepsASharedOldFileOnAFullBtrfs) {
  const std::vector<std::string> mkfs = {"/usr/sbin/mkfs.btrfs", "-q", "-f"};
  if (const std::string why =
          mount_image("btrfs", mkfs, "probe.img", btrfs_megabytes, "probe");
      !why.empty()) {
    GTEST_SKIP() << "no btrfs: " << why;
  }
  ASSERT_EQ(umount2("probe", MNT_DETACH), 0);
  const std::string old4999(4999, 'o');
  const auto reflinked = [mkfs, old4999](bool full) {
    return [mkfs, old4999, full] {
      ASSERT_EQ(mount_image("btrfs", mkfs, "b.img", btrfs_megabytes, "b"), "");
      std::filesystem::current_path("b");
      write_file("x.sfv", block(long_lines));
      write_file("original", old4999);
      ASSERT_EQ(run_command({"/usr/bin/cp", "--reflink=always", "original",
                             "file_id.diz"}),
                0);
      if (full) {
        fill_btrfs();
      }
    };
  };
  const auto snapshotted = [mkfs, old4999](bool full) {
    return [mkfs, old4999, full] {
      ASSERT_EQ(mount_image("btrfs", mkfs, "b.img", btrfs_megabytes, "b"), "");
      ASSERT_EQ(
          run_command({"/usr/bin/btrfs", "-q", "subvolume", "create", "b/sub"}),
          0);
      write_file("b/sub/file_id.diz", old4999);
      ASSERT_EQ(run_command({"/usr/bin/btrfs", "-q", "subvolume", "snapshot",
                             "b/sub", "b/snap"}),
                0);
      std::filesystem::current_path("b/snap");
      write_file("x.sfv", block(long_lines));
      if (full) {
        fill_btrfs();
      }
    };
  };
  const auto unmount = [](const char* up) {
    return [up] {
      std::filesystem::current_path(up);
      EXPECT_EQ(umount2("b", MNT_DETACH), 0) << reason(errno);
    };
  };
  check_rows({
      {.name = "reflinked, full: the old file is kept",
       .setup = reflinked(true),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old4999,
       .kept = {{.name = "file_id.diz", .what = keep::bytes},
                {.name = "original", .what = keep::bytes}},
       .after = unmount("..")},
      {.name = "reflinked, with room: written, the original kept",
       .setup = reflinked(false),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "original", .what = keep::all}},
       .after = unmount("..")},
      {.name = "snapshotted, full: the old file is kept",
       .setup = snapshotted(true),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = old4999,
       .kept = {{.name = "file_id.diz", .what = keep::bytes},
                {.name = "../sub/file_id.diz", .what = keep::bytes}},
       .after = unmount("../..")},
      {.name = "snapshotted, with room: written, the snapshot's source kept",
       .setup = snapshotted(false),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "../sub/file_id.diz", .what = keep::all}},
       .after = unmount("../..")},
  });
}

// --- FIFOs.

// file_id.diz a FIFO whose reader opened it before the run, with a pipe of
// one page and a reader that takes a little at a time: the tool must write
// in blocking mode, and every byte arrives.
TEST_F(Writer, WritesAFifoWholeThroughAOnePagePipe) {
  std::array<int, 2> probe {};
  ASSERT_EQ(pipe2(probe.data(), O_CLOEXEC), 0);
  const int size = fcntl(probe[0], F_SETPIPE_SZ, 4096);
  (void)close(probe[0]);
  (void)close(probe[1]);
  if (size < 0 || static_cast<std::size_t>(size) >= long_text.size()) {
    GTEST_SKIP() << "no pipe smaller than the description (" << size << ")";
  }
  auto reader = std::make_shared<pid_t>(-1);
  check_rows({
      {.name = "reader open before the run, one page, read slowly",
       .setup =
           [reader] {
             write_file("x.sfv", block(long_lines));
             ASSERT_EQ(mkfifo("file_id.diz", 0600), 0);
             std::array<int, 2> signal {};
             ASSERT_EQ(pipe2(signal.data(), O_CLOEXEC), 0);
             *reader = start_child([&signal] {
               const int fd = open("file_id.diz", O_RDONLY | O_NONBLOCK);
               const int pipe_size =
                   fd < 0 ? -1 : fcntl(fd, F_SETPIPE_SZ, 4096);
               if (pipe_size < 0 ||
                   static_cast<std::size_t>(pipe_size) >= long_text.size() ||
                   write(signal[1], "r", 1) != 1) {
                 return 2;
               }
               std::string got;
               std::array<char, 512> chunk {};
               for (;;) {
                 if (!ready_to_read(fd)) {
                   return 3;
                 }
                 std::this_thread::sleep_for(milliseconds(5));
                 const ssize_t n = read(fd, chunk.data(), chunk.size());
                 if (n == 0) {
                   break;
                 }
                 if (n > 0) {
                   got.append(chunk.data(), static_cast<std::size_t>(n));
                 }
               }
               write_file("from-fifo", got);
               return 0;
             });
             (void)close(signal[1]);
             EXPECT_TRUE(ready(signal[0])) << "the reader did not open";
             (void)close(signal[0]);
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = std::nullopt,
       .after =
           [reader] {
             EXPECT_EQ(finish_child(*reader, "the reader of file_id.diz",
                                    deadline_clock::now() + default_time_limit),
                       0);
             EXPECT_EQ(read_file("from-fifo"), long_text);
           }},
  });
}

// --- The list is told by device and inode together.

// tmpfs numbers the files of each mount afresh, so the first file of two
// new mounts has the same inode number on two devices.
TEST_F(Writer, ASameInodeNumberOnAnotherFilesystemIsNotTheList) {
  if (const std::string why = tmpfs_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  mount_small_tmpfs("probe-a");
  mount_small_tmpfs("probe-b");
  write_file("probe-a/first", "a");
  write_file("probe-b/first", "b");
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(stat("probe-a/first", &a), 0);
  ASSERT_EQ(stat("probe-b/first", &b), 0);
  ASSERT_EQ(umount2("probe-a", MNT_DETACH), 0);
  ASSERT_EQ(umount2("probe-b", MNT_DETACH), 0);
  if (a.st_ino != b.st_ino) {
    GTEST_SKIP() << "the first files of two tmpfs mounts have inodes "
                 << a.st_ino << " and " << b.st_ino;
  }
  check_rows({
      {.name = "the list on one tmpfs, an old file_id.diz on the other",
       .setup =
           [] {
             mount_small_tmpfs("a");
             mount_small_tmpfs("b");
             write_file("a/x.sfv", example_list);
             write_file("b/file_id.diz", old3000);
             struct stat list {};
             struct stat diz {};
             ASSERT_EQ(stat("a/x.sfv", &list), 0);
             ASSERT_EQ(stat("b/file_id.diz", &diz), 0);
             ASSERT_EQ(list.st_ino, diz.st_ino);
             ASSERT_NE(list.st_dev, diz.st_dev);
             std::filesystem::current_path("b");
           },
       .options = {.args = {"../a/x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text,
       .kept = {{.name = "file_id.diz", .what = keep::identity}},
       .after =
           [] {
             leave_mount("b");
             EXPECT_EQ(umount2("a", MNT_DETACH), 0);
           }},
  });
}

// A list deleted while it is read frees its inode when the tool closes it,
// and on ext4 the new file_id.diz then gets the same number: the file the
// run made is never the list. The list is a FIFO whose writer removes it
// before it ends the text, so that the order is fixed.
TEST_F(Writer, AFileTheRunMadeIsNeverTheList) {
  const std::vector<std::string> mkfs = {"/usr/sbin/mkfs.ext4", "-q", "-F"};
  if (const std::string why =
          mount_image("ext4", mkfs, "probe.img", 16, "probe");
      !why.empty()) {
    GTEST_SKIP() << "no ext4: " << why;
  }
  ASSERT_EQ(mkfifo("probe/fifo", 0600), 0);
  struct stat freed {};
  struct stat made {};
  ASSERT_EQ(stat("probe/fifo", &freed), 0);
  ASSERT_EQ(unlink("probe/fifo"), 0);
  write_file("probe/new", "");
  ASSERT_EQ(stat("probe/new", &made), 0);
  ASSERT_EQ(umount2("probe", MNT_DETACH), 0);
  if (freed.st_ino != made.st_ino) {
    GTEST_SKIP() << "ext4 here gave a new file inode " << made.st_ino
                 << ", not the freed " << freed.st_ino;
  }
  auto writer = std::make_shared<pid_t>(-1);
  auto list_inode = std::make_shared<ino_t>(0);
  check_rows({
      {.name = "the list removed while read, its inode number reused",
       .setup =
           [mkfs, writer, list_inode] {
             ASSERT_EQ(mount_image("ext4", mkfs, "e.img", 16, "e"), "");
             std::filesystem::current_path("e");
             ASSERT_EQ(mkfifo("x.sfv", 0600), 0);
             struct stat list {};
             ASSERT_EQ(stat("x.sfv", &list), 0);
             *list_inode = list.st_ino;
             *writer = start_child([] {
               const int fd = open("x.sfv", O_WRONLY);
               const bool ok =
                   fd >= 0 &&
                   write(fd, example_list.data(), example_list.size()) ==
                       static_cast<ssize_t>(example_list.size()) &&
                   unlink("x.sfv") == 0;
               return ok && close(fd) == 0 ? 0 : 1;
             });
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text,
       .after =
           [writer, list_inode] {
             EXPECT_EQ(finish_child(*writer, "the writer of the FIFO list",
                                    deadline_clock::now() + default_time_limit),
                       0);
             struct stat diz {};
             EXPECT_EQ(stat("file_id.diz", &diz), 0);
             EXPECT_EQ(diz.st_ino, *list_inode)
                 << "file_id.diz did not get the list's inode number";
             leave_mount("e");
           }},
  });
}

// --- The kernel's protections in sticky, world-writable directories.

// Why the tool cannot be run beside files of the user nobody here, or "".
std::string nobody_refused() {
  if (geteuid() != 0) {
    return "needs root, to plant files of another user";
  }
  if (!nobody()) {
    return "there is no user nobody";
  }
  return "";
}

// Makes `name` belong to nobody, without following a symlink.
void give_to_nobody(const char* name) {
  const std::optional<user> other = nobody();
  if (!other) {
    FAIL() << "there is no user nobody";
  }
  ASSERT_EQ(lchown(name, other->uid, other->gid), 0) << reason(errno);
}

// As root in a directory like /tmp, the tool opens file_id.diz as a shell's
// `>` does, and the kernel refuses another user's symlink, regular file or
// FIFO there just as it refuses them to the shell.
TEST_F(Writer, KeepsTheKernelsProtectionsInStickyDirectories) {
  if (const std::string why = nobody_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const sysctl_settings settings({{"fs/protected_symlinks", "1"},
                                  {"fs/protected_regular", "1"},
                                  {"fs/protected_fifos", "1"}});
  if (!settings.refused().empty()) {
    GTEST_SKIP() << settings.refused();
  }
  const auto sticky = [](const std::function<void()>& plant) {
    return [plant] {
      ASSERT_EQ(chmod(".", 01777), 0);
      write_file("x.sfv", example_list);
      plant();
    };
  };
  check_rows({
      {.name = "another user's symlink: refused, nothing made at its target",
       .setup = sticky([] {
         std::filesystem::create_directory("rootonly");
         ASSERT_EQ(chmod("rootonly", 0755), 0);
         std::filesystem::create_symlink("rootonly/planted", "file_id.diz");
         give_to_nobody("file_id.diz");
       }),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(EACCES),
       .diz = std::nullopt,
       .after = no_file_at("rootonly/planted")},
      {.name = "another user's regular file: refused, left as it was",
       .setup = sticky([] {
         write_file("file_id.diz", "another user's own text\n");
         ASSERT_EQ(chmod("file_id.diz", 0666), 0);
         give_to_nobody("file_id.diz");
       }),
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write(EACCES),
       .diz = "another user's own text\n",
       .kept = {{.name = "file_id.diz", .what = keep::all}}},
      {.name = "another user's FIFO: refused at once, no wait for a reader",
       .setup = sticky([] {
         ASSERT_EQ(mkfifo("file_id.diz", 0666), 0);
         ASSERT_EQ(chmod("file_id.diz", 0666), 0);
         give_to_nobody("file_id.diz");
       }),
       .options = {.args = {"x.sfv"}, .time_limit = std::chrono::seconds(5)},
       .status = 103,
       .err = cannot_write(EACCES),
       .diz = std::nullopt,
       .after = [] { EXPECT_TRUE(std::filesystem::is_fifo("file_id.diz")); }},
      {.name = "root's own file in the same directory: written",
       .setup = sticky([] { write_file("file_id.diz", old3000); }),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text},
  });
}

// Another user plants and removes a symlink to a root-only place over and
// over while root runs the tool in the sticky directory: whichever way each
// run falls, the kernel decides, and nothing is ever made at the target.
TEST_F(Writer, NeverFollowsARacingSymlinkPastTheKernel) {
  if (const std::string why = nobody_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const sysctl_settings settings(
      std::vector<std::pair<std::string, std::string>> {
          {"fs/protected_symlinks", "1"}});
  if (!settings.refused().empty()) {
    GTEST_SKIP() << settings.refused();
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::filesystem::create_directory("shared");
  ASSERT_EQ(chmod("shared", 01777), 0);
  std::filesystem::create_directory("rootonly");
  ASSERT_EQ(chmod("rootonly", 0755), 0);
  const std::string target = dir_ + "/rootonly/planted";
  write_file("shared/x.sfv", block("; * * * * * root echo owned\n"));
  std::filesystem::current_path("shared");
  constexpr auto race_time = std::chrono::milliseconds(2500);
  child_process flipper(start_child([&target, race_time] {
    if (!become_nobody()) {
      return 2;
    }
    // The link stands and is gone for about as long each time, longer
    // than a run takes between its two opens, so that runs meet it whole,
    // and miss it, however slow the build of the tool.
    const auto end = deadline_clock::now() + 2 * race_time;
    while (deadline_clock::now() < end) {
      if (symlink(target.c_str(), "file_id.diz") == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        (void)unlink("file_id.diz");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
  }));
  int runs = 0;
  int refused = 0;
  const auto end = deadline_clock::now() + race_time;
  while (deadline_clock::now() < end) {
    const run_outcome outcome = run_tool({.args = {"x.sfv"}});
    ++runs;
    if (outcome.status == 103) {
      ++refused;
      EXPECT_EQ(outcome.err, tool_path() + ": cannot write 'file_id.diz': " +
                                 reason(EACCES) + "\n");
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
    ASSERT_FALSE(std::filesystem::exists(target))
        << "made at the target in run " << runs;
    struct stat left {};
    if (lstat("file_id.diz", &left) == 0 && S_ISREG(left.st_mode)) {
      ASSERT_EQ(unlink("file_id.diz"), 0);
    }
  }
  const int flipped = flipper.stop();
  EXPECT_TRUE(WIFSIGNALED(flipped) || WEXITSTATUS(flipped) == 0)
      << "the flipping child could not become nobody";
  EXPECT_GT(runs, 10);
  EXPECT_GT(refused, 0) << "no run met the planted symlink";
  std::printf("%d runs beside a flipping symlink, %d refused by the kernel\n",
              runs, refused);
}

// --- Leases.

// Another process holds a read lease on file_id.diz: the tool waits, as a
// shell's `>` does, until the holder gives it up, and then writes.
TEST_F(Writer, WaitsForALeaseToBeGivenUp) {
  write_file("lease-probe", "");
  const int fd = open("lease-probe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    const std::string why = reason(errno);
    (void)close(fd);
    GTEST_SKIP() << "no lease can be had here: " << why;
  }
  (void)fcntl(fd, F_SETLEASE, F_UNLCK);
  (void)close(fd);
  auto holder = std::make_shared<pid_t>(-1);
  const auto leased = [holder] {
    write_file("x.sfv", example_list);
    write_file("file_id.diz", old3000);
    std::array<int, 2> signal {};
    ASSERT_EQ(pipe2(signal.data(), O_CLOEXEC), 0);
    *holder = start_child([&signal] {
      sigset_t io {};
      sigemptyset(&io);
      sigaddset(&io, SIGIO);
      (void)sigprocmask(SIG_BLOCK, &io, nullptr);
      const int held = open("file_id.diz", O_RDONLY);
      if (held < 0 || fcntl(held, F_SETLEASE, F_RDLCK) != 0 ||
          write(signal[1], "l", 1) != 1) {
        return 2;
      }
      const timespec wait {.tv_sec = 8, .tv_nsec = 0};
      if (sigtimedwait(&io, nullptr, &wait) != SIGIO) {
        return 3;  // never asked to give it up
      }
      std::this_thread::sleep_for(milliseconds(200));
      return fcntl(held, F_SETLEASE, F_UNLCK) == 0 ? 0 : 4;
    });
    (void)close(signal[1]);
    EXPECT_TRUE(ready(signal[0])) << "the lease was not taken";
    (void)close(signal[0]);
  };
  const auto given_up = [holder] {
    EXPECT_EQ(finish_child(*holder, "the holder of the lease",
                           deadline_clock::now() + default_time_limit),
              0);
  };
  check_rows({
      {.name = "a read lease given up 200 ms after the tool asks",
       .setup = leased,
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = example_text,
       .after = given_up},
      // The wait is the kernel's, in one open, not a loop of them.
      {.name = "the same, waited for in one open",
       .setup = leased,
       .options = {.args = {"x.sfv"},
                   .in_child =
                       [] {
                         without_leak_check();
                         exec_words({"/usr/bin/strace", "-f", "-qq", "-o",
                                     "opens.log", "-e", "trace=/^open", "--",
                                     tool_path(), "x.sfv"});
                       }},
       .status = 0,
       .err = "",
       .diz = example_text,
       .after =
           [given_up] {
             given_up();
             const std::string log = read_file("opens.log").value_or("");
             std::size_t opens = 0;
             for (std::size_t at = log.find("\"file_id.diz\", ");
                  at != std::string::npos;
                  at = log.find("\"file_id.diz\", ", at + 1)) {
               ++opens;
             }
             // The exclusive create, the open without waiting, and the
             // one that waits.
             EXPECT_EQ(opens, 3U) << log;
           },
       .cannot_run = injection_refused},
  });
}

// --- Blocks shared with a copy.

// The fallocate calls of a run of the tool on x.sfv, as strace logs them.
std::string fallocate_calls() {
  const std::string diz = std::filesystem::current_path() / "file_id.diz";
  const run_outcome outcome = run_tool({.in_child = [diz] {
    without_leak_check();
    exec_words({"/usr/bin/strace", "-f", "-qq", "-o", "calls.log", "-P", diz,
                "-e", "trace=fallocate", "--", tool_path(), "x.sfv"});
  }});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(read_file("file_id.diz"), long_text);
  return read_file("calls.log").value_or("");
}

// Lays out file_id.diz as ten pages of its own with a hole after each, and
// then, past its first eight extents, a page reflinked from "original".
void own_extents_then_shared(const std::vector<std::uint64_t>& pages) {
  const int fd = open("file_id.diz", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << reason(errno);
  const std::string page(4096, 'o');
  for (off_t at = 0; at < 10; ++at) {
    ASSERT_EQ(pwrite(fd, page.data(), page.size(), at * 2 * 4096),
              static_cast<ssize_t>(page.size()));
  }
  write_file("original", page);
  const int from = open("original", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0) << reason(errno);
  for (const std::uint64_t page_at : pages) {
    const file_clone_range range = {.src_fd = from,
                                    .src_offset = 0,
                                    .src_length = 4096,
                                    .dest_offset = page_at * 4096};
    EXPECT_EQ(ioctl(fd, FICLONERANGE, &range), 0) << reason(errno);
  }
  (void)close(from);
  ASSERT_EQ(close(fd), 0);
}
void own_extents_then_a_shared_one() { own_extents_then_shared({20}); }
void two_shared_extents_apart() { own_extents_then_shared({20, 22}); }

// On XFS, an old file whose blocks are reflinked to a copy has them made
// its own before it is cut; one whose blocks are all its own is not asked
// to, since XFS would take room for it even then. The map is read past its
// first extents, and only a shared extent is unshared.
TEST_F(Writer, UnsharesOnlyAnOldFileThatShares) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> mkfs = {"/usr/sbin/mkfs.xfs", "-q", "-f", "-m",
                                         "reflink=1"};
  if (const std::string why = mount_image("xfs", mkfs, "x.img", 300, "x");
      !why.empty()) {
    GTEST_SKIP() << "no XFS with reflinks: " << why;
  }
  const mounted xfs("x");
  const entered_dir inside("x");
  struct row {
    const char* name;
    std::function<void()> old;  // lays out file_id.diz and "original"
    const char* unshare;        // the call expected, or none
  };
  const std::vector<row> rows = {
      {.name = "its own",
       .old =
           [] {
             write_file("original", old3000);
             write_file("file_id.diz", old3000);
           },
       .unshare = nullptr},
      {.name = "reflinked",
       .old =
           [] {
             write_file("original", old3000);
             ASSERT_EQ(run_command({"/usr/bin/cp", "--reflink=always",
                                    "original", "file_id.diz"}),
                       0);
           },
       .unshare = "FALLOC_FL_UNSHARE_RANGE, 0, 3000) = 0"},
      {.name = "reflinked past its first eight extents: that extent alone",
       .old = own_extents_then_a_shared_one,
       .unshare = "FALLOC_FL_UNSHARE_RANGE, 81920, 4096) = 0"},
      // Each shared extent is unshared, not only the first.
      {.name = "two shared extents apart: the second too",
       .old = two_shared_extents_apart,
       .unshare = "FALLOC_FL_UNSHARE_RANGE, 90112, 4096) = 0"},
  };
  for (const row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file("x.sfv", block(long_lines));
    row.old();
    const std::optional<std::string> original = read_file("original");
    const std::string calls = fallocate_calls();
    if (row.unshare != nullptr) {
      EXPECT_NE(calls.find(row.unshare), std::string::npos)
          << "no unshare of the whole old file that succeeded:\n"
          << calls;
    } else {
      EXPECT_EQ(calls.find("UNSHARE"), std::string::npos) << calls;
    }
    EXPECT_EQ(read_file("original"), original);
    ASSERT_EQ(unlink("file_id.diz"), 0);
  }
  // An unshare refused for lack of room keeps the old file.
  write_file("original", old3000);
  ASSERT_EQ(run_command(
                {"/usr/bin/cp", "--reflink=always", "original", "file_id.diz"}),
            0);
  const std::string diz = std::filesystem::current_path() / "file_id.diz";
  const run_outcome refused = run_tool({.in_child = [diz] {
    exec_injected("fallocate", "ENOSPC:when=1", diz, {"x.sfv"});
  }});
  EXPECT_EQ(refused.status, 103);
  EXPECT_EQ(refused.err, tool_path() + ": cannot write 'file_id.diz': " +
                             reason(ENOSPC) + "\n");
  EXPECT_EQ(read_file("file_id.diz"), old3000);
}

// Where the filesystem shows no map of extents (tmpfs), the whole old file
// is asked to be made its own, from its first byte to its last.
TEST_F(Writer, AsksToUnshareAWholeOldFileWithoutAMap) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (const std::string why = tmpfs_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  on_small_tmpfs(block(long_lines), old3000, 8)();
  const std::string calls = fallocate_calls();
  EXPECT_NE(calls.find("FALLOC_FL_UNSHARE_RANGE, 0, 3000)"), std::string::npos)
      << calls;
  leave_mount("small");
}

// --- A file that the run made, taken back.

// How long the run that makes file_id.diz is held in its failing
// reservation, and the other run in its write, in microseconds: long
// enough for a child to act in between, well within the time limit.
constexpr const char* held_in_reservation = "ENOSPC:delay_exit=1000000";
constexpr const char* held_in_write = "delay_enter=2000000";

// A child that waits until file_id.diz stands, then does `act` while the
// run is held; `after` waits for it and checks that it ended with 0.
struct racer {
  std::function<void()> setup;
  std::function<void()> after;
};
racer racing(const std::function<int()>& act) {
  auto pid = std::make_shared<pid_t>(-1);
  return {
      .setup =
          [pid, act] {
            *pid = start_child([act] {
              struct stat made {};
              for (int tries = 0; lstat("file_id.diz", &made) != 0; ++tries) {
                if (tries == 5000) {
                  return 120;  // never made
                }
                std::this_thread::sleep_for(milliseconds(1));
              }
              // Well into the run's hold, which begins as soon as
              // the file is made.
              std::this_thread::sleep_for(milliseconds(250));
              return act();
            });
          },
      .after =
          [pid] {
            EXPECT_EQ(finish_child(*pid, "the racing child",
                                   deadline_clock::now() + default_time_limit),
                      0);
          }};
}

// Runs the tool on `list` in a child of the racer, with its stderr in
// `err`; returns its status.
int run_other(const std::vector<std::string>& words, const char* err) {
  const int status = run_child("the other run", [&words, err] {
    const int fd = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
      return 126;
    }
    without_leak_check();
    exec_words(words);
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run whose reservation fails takes back the file_id.diz that it made,
// and nothing else: not the text that another program wrote into it
// meanwhile, not another file renamed onto the name, not a symlink put in
// its place. A run whose file loses its name during its write says so.
TEST_F(Writer, TakesBackOnlyAnEmptyFileOfItsOwn) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string other_list = list_of_length(80);
  const auto with_racer = [](const racer& child, const std::string& other) {
    return [child, other] {
      write_file("x.sfv", block(long_lines));
      write_file("y.sfv", other);
      child.setup();
    };
  };
  // A writer that takes no lock, unlike another run.
  const racer other_writer = racing([] {
    const int fd = open("file_id.diz", O_WRONLY | O_CLOEXEC);
    const bool wrote = fd >= 0 && write(fd, "written meanwhile\n", 18) == 18;
    return close(fd) == 0 && wrote ? 0 : 1;
  });
  const racer renamed = racing([] {
    write_file("other", "another file\n");
    return rename("other", "file_id.diz") == 0 ? 0 : 1;
  });
  const racer symlinked = racing([] {
    return rename("file_id.diz", "made") == 0 &&
                   symlink("made", "file_id.diz") == 0
               ? 0
               : 1;
  });
  const racer removed =
      racing([] { return unlink("file_id.diz") == 0 ? 0 : 1; });
  const run_options held = under_strace("fallocate", held_in_reservation);
  check_rows({
      {.name = "another program wrote into it meanwhile: its text is kept",
       .setup = with_racer(other_writer, other_list),
       .options = held,
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = "written meanwhile\n",
       .after = other_writer.after},
      {.name = "another file renamed onto the name: kept",
       .setup = with_racer(renamed, other_list),
       .options = held,
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = "another file\n",
       .after = renamed.after},
      {.name = "a symlink to the made file put in its place: kept",
       .setup = with_racer(symlinked, other_list),
       .options = held,
       .status = 103,
       .err = cannot_write(ENOSPC),
       .diz = "",
       .after =
           [symlinked] {
             symlinked.after();
             EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
             EXPECT_EQ(read_file("made"), "");
           }},
      {.name = "removed during the write: the run says so",
       .setup = with_racer(removed, other_list),
       .options = under_strace("write", held_in_write),
       .status = 103,
       .err = cannot_write(ENOENT),
       .diz = std::nullopt,
       .after = removed.after},
  });
}

// Another run, started in the background on x.sfv, that makes file_id.diz
// and is held in its failing reservation, then takes the file back; the
// setup returns once the file stands, well into that hold, so that the
// row's own run opens the file that is about to be taken back. `after`
// checks that the other run ended 103, refused for want of room.
racer taking_back() {
  auto pid = std::make_shared<pid_t>(-1);
  return {
      .setup =
          [pid] {
            write_file("x.sfv", block(long_lines));
            write_file("y.sfv", list_of_length(80));
            const std::string diz =
                std::filesystem::current_path() / "file_id.diz";
            *pid = start_child([diz] {
              return run_other(strace_words({diz}, "fallocate",
                                            {std::string("fallocate:error=") +
                                             held_in_reservation},
                                            {"x.sfv"}),
                               "other.err") == 103
                         ? 0
                         : 1;
            });
            struct stat made {};
            for (int tries = 0; lstat("file_id.diz", &made) != 0; ++tries) {
              ASSERT_LT(tries, 5000) << "the other run made no file_id.diz";
              std::this_thread::sleep_for(milliseconds(1));
            }
            std::this_thread::sleep_for(milliseconds(250));
          },
      .after =
          [pid] {
            EXPECT_EQ(finish_child(*pid, "the other run",
                                   deadline_clock::now() + default_time_limit),
                      0);
            EXPECT_EQ(read_file("other.err"),
                      tool_path() + ": cannot write 'file_id.diz': " +
                          reason(ENOSPC) + "\n");
          }};
}

// Runs that share a folder. A run that opens a file that another run made,
// and that the other run then takes back, waits for it and writes its text
// into the name anew, even when held before its write; under a file-size
// limit that the text cannot fit in, it opens the name again and makes
// nothing. A run that made the file but was held before it locked it, and
// finds another run's text in it, writes over it as over any old file.
TEST_F(Writer, SharesTheFolderWithAnotherRun) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const racer other = taking_back();
  const racer longer = racing([] {
    return run_other({tool_path(), "x.sfv"}, "other.err") == 0 ? 0 : 1;
  });
  check_rows({
      {.name = "taken back by the other run: written anew",
       .setup = other.setup,
       .options = {.args = {"y.sfv"}},
       .status = 0,
       .err = "",
       .diz = text_of_length(80),
       .after = other.after},
      {.name = "taken back, and this run held before its write: written anew",
       .setup = other.setup,
       .options = held_in("write", held_in_write, "y.sfv"),
       .status = 0,
       .err = "",
       .diz = text_of_length(80),
       .after = other.after},
      {.name = "taken back, under a file-size limit: nothing made",
       .setup = other.setup,
       .options = {.args = {"y.sfv"},
                   .limits = {{.resource = RLIMIT_FSIZE, .value = 40}}},
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = std::nullopt,
       .after = other.after},
      // A signal held from the make stays held through the cut, and is let
      // through once the file is closed.
      {.name = "made, written over, and a signal meanwhile: ended by it",
       .setup =
           [longer] {
             write_file("x.sfv", block(long_lines));
             write_file("y.sfv", list_of_length(80));
             longer.setup();
           },
       .options = {.args = {"y.sfv"},
                   .in_child =
                       [] {
                         without_leak_check();
                         const std::string diz =
                             std::filesystem::current_path() / "file_id.diz";
                         exec_words(strace_words(
                             {diz}, "flock,fallocate",
                             {std::string("flock:") + held_in_write,
                              "fallocate:signal=SIGTERM:when=1"},
                             {"y.sfv"}));
                       }},
       .status = 128 + SIGTERM,
       .err = "",
       .diz = text_of_length(80),
       .after =
           [longer] {
             longer.after();
             EXPECT_EQ(read_file("other.err"), "");
           }},
      {.name = "made, and written by another run before the lock: written over",
       .setup =
           [longer] {
             write_file("x.sfv", block(long_lines));
             write_file("y.sfv", list_of_length(80));
             longer.setup();
           },
       .options = held_in("flock", held_in_write, "y.sfv"),
       .status = 0,
       .err = "",
       .diz = text_of_length(80),
       .after =
           [longer] {
             longer.after();
             EXPECT_EQ(read_file("other.err"), "");
           }},
  });
}

// Another program holds the lock on file_id.diz and, while the run waits
// for it, does `act` to the file, then gives the lock up.
std::function<void()> locked_by_another(const std::shared_ptr<pid_t>& holder,
                                        const std::function<bool()>& act) {
  return [holder, act] {
    write_file("x.sfv", block(long_lines));
    write_file("file_id.diz", old3000);
    std::array<int, 2> locked {};
    ASSERT_EQ(pipe2(locked.data(), O_CLOEXEC), 0);
    *holder = start_child([&locked, act] {
      const int fd = open("file_id.diz", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(locked[1], "l", 1) != 1) {
        return 2;
      }
      std::this_thread::sleep_for(milliseconds(300));
      if (!act()) {
        return 3;
      }
      return close(fd) == 0 ? 0 : 4;  // the lock goes with it
    });
    (void)close(locked[1]);
    EXPECT_TRUE(ready(locked[0])) << "the lock was not taken";
    (void)close(locked[0]);
  };
}

// A lock that another program holds is waited for. A file renamed
// meanwhile, still named, is the one written, as a shell's `>` would; a
// file that lost its name, and a new one put in its place, leave the text
// in the new one.
TEST_F(Writer, WaitsForALockHeldByAnotherProgram) {
  auto holder = std::make_shared<pid_t>(-1);
  const auto given_up = [holder] {
    EXPECT_EQ(finish_child(*holder, "the holder of the lock",
                           deadline_clock::now() + default_time_limit),
              0);
  };
  check_rows({
      {.name = "renamed while locked: the renamed file is written",
       .setup = locked_by_another(holder,
                                  [] {
                                    write_file("new", "a new file\n");
                                    return rename("file_id.diz", "moved") ==
                                               0 &&
                                           rename("new", "file_id.diz") == 0;
                                  }),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = "a new file\n",
       .after =
           [given_up] {
             given_up();
             EXPECT_EQ(read_file("moved"), long_text);
           }},
      // Once the lock is had, the file is looked at as it is then.
      {.name = "given the text while locked: left as it is",
       .setup = locked_by_another(
           holder,
           [] {
             write_file("file_id.diz", long_text);
             const std::array<timespec, 2> past = {
                 timespec {.tv_sec = 1000000000, .tv_nsec = 0},
                 timespec {.tv_sec = 1000000000, .tv_nsec = 0}};
             return utimensat(AT_FDCWD, "file_id.diz", past.data(), 0) == 0;
           }),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .after =
           [given_up] {
             given_up();
             struct stat left {};
             EXPECT_EQ(stat("file_id.diz", &left), 0);
             EXPECT_EQ(left.st_mtim.tv_sec, 1000000000) << "it was rewritten";
           }},
      // A signal while the run waits for the lock ends it there, the old
      // file as it was: nothing is held before the cut.
      {.name = "a signal while waiting: ended by it, the old file kept",
       .setup = locked_by_another(holder,
                                  [] {
                                    std::this_thread::sleep_for(
                                        std::chrono::milliseconds(1500));
                                    return true;
                                  }),
       .options = {.args = {"x.sfv"}, .in_child = [] { (void)alarm(1); }},
       .status = 128 + SIGALRM,
       .err = "",
       .diz = old3000,
       .after = given_up},
      {.name = "removed and made anew while locked: the new file is written",
       .setup = locked_by_another(holder,
                                  [] {
                                    write_file("new", "a new file\n");
                                    return unlink("file_id.diz") == 0 &&
                                           rename("new", "file_id.diz") == 0;
                                  }),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = given_up},
  });
}

// Only a regular file is locked: a device that another program holds a
// lock on is written at once, as a shell's `>` would write it.
TEST_F(Writer, LocksNoDevice) {
  write_file("x.sfv", block(long_lines));
  if (mknod("file_id.diz", S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no device node can be made here: " << reason(errno);
  }
  std::array<int, 2> locked {};
  ASSERT_EQ(pipe2(locked.data(), O_CLOEXEC), 0);
  child_process holder(start_child([&locked] {
    const int fd = open("file_id.diz", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(locked[1], "l", 1) != 1) {
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));  // till killed
    return 0;
  }));
  (void)close(locked[1]);
  ASSERT_TRUE(ready(locked[0])) << "the lock was not taken";
  (void)close(locked[0]);
  const run_outcome outcome = run_tool({.args = {"x.sfv"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(outcome.killed) << "the run waited for the device's lock";
}

// A file that had no name when the run opened it, reached through this
// test's descriptor in /proc, is written as a shell's `>` writes it: only
// a name lost during the run counts.
TEST_F(Writer, WritesAFileThatNeverHadANameThroughProc) {
  auto held = std::make_shared<int>(-1);
  check_rows({
      {.name = "file_id.diz a symlink to a removed file, held open",
       .setup =
           [held] {
             write_file("x.sfv", block(long_lines));
             *held = open("removed", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(*held, 0) << reason(errno);
             ASSERT_EQ(unlink("removed"), 0);
             std::filesystem::create_symlink("/proc/" +
                                                 std::to_string(getpid()) +
                                                 "/fd/" + std::to_string(*held),
                                             "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = [held] { (void)close(*held); },
       .cannot_run =
           [] {
             return std::string(
                 access("/proc/self/fd", F_OK) == 0 ? "" : "no /proc");
           }},
  });
}

// --- A list that is a FIFO.

// A FIFO list, read to its end, has no reader when file_id.diz leads to it
// through a symlink: that is told at once, without waiting for a reader.
TEST_F(Writer, RefusesAFifoListReachedThroughASymlinkAtOnce) {
  const fifo_list fifo = fifo_list_of("x.sfv", example_list);
  check_rows({
      {.name = "file_id.diz a symlink to the FIFO list",
       .setup =
           [fifo] {
             fifo.setup();
             std::filesystem::create_symlink("x.sfv", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 103,
       .err = cannot_write("it is the list being read"),
       .diz = std::nullopt,
       .after =
           [fifo] {
             fifo.after();
             EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
           }},
  });
}

// --- A file that already holds the description.

// Puts an empty tmpfs over /proc in the child's own mounts, as in a bare
// chroot; ends the child with 125 if it cannot.
void without_proc() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0 ||
      access("/proc/self", F_OK) == 0) {
    _exit(125);
  }
}

// A time long past, for an old file_id.diz whose rewrite must show.
constexpr time_t long_past = 1000000000;

void make_long_past(const char* name) {
  const std::array<timespec, 2> past = {
      timespec {.tv_sec = long_past, .tv_nsec = 0},
      timespec {.tv_sec = long_past, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name, past.data(), 0), 0) << reason(errno);
}

// Why the tool cannot be run without /proc here, or "".
std::string proc_hidden_refused() {
#ifdef DIZDIG_SANITIZED
  return "a sanitized tool's runtime reads /proc as it starts";
#else
  return private_mounts_refused();
#endif
}

// A row's after-check: file_id.diz was written, so its time is no longer
// the one its setup gave it.
void rewritten() {
  struct stat now {};
  ASSERT_EQ(stat("file_id.diz", &now), 0) << reason(errno);
  EXPECT_NE(now.st_mtime, long_past) << "file_id.diz was not written";
}

// A regular file_id.diz that holds exactly the description is left as it is,
// its time kept; any other is rewritten.
TEST_F(Writer, LeavesAFileThatHoldsTheDescriptionAsItIs) {
  // Same-sized files that differ at a byte of the first page, at the first
  // byte past it, and at the last byte.
  const auto differing_at = [](std::size_t at) {
    std::string text = long_text;
    text[at] = 'x';
    return text;
  };
  check_rows({
      {.name = "the same bytes: untouched",
       .setup = with_old(long_text),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::all}}},
      {.name = "the same bytes and one more: rewritten",
       .setup = with_old(long_text + "x"),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::identity}}},
      {.name = "one byte short: rewritten",
       .setup = with_old(long_text.substr(1)),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "the same size, one byte differs: rewritten",
       .setup = with_old(differing_at(2500)),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "the same size, the first byte past a page differs: rewritten",
       .setup = with_old(differing_at(4096)),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text},
      {.name = "the same size, the last byte differs: rewritten",
       .setup = with_old(differing_at(long_text.size() - 1)),
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text},
      // Without /proc the old bytes cannot be read through the descriptor:
      // the file is written anew, in place.
      {.name = "the same bytes, without /proc: written anew",
       .setup =
           [] {
             with_old(long_text)();
             make_long_past("file_id.diz");
           },
       .options = {.args = {"x.sfv"}, .in_child = without_proc},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::identity}},
       .after = rewritten,
       .cannot_run = proc_hidden_refused},
      {.name = "through a symlink, the same bytes: untouched",
       .setup =
           [] {
             write_file("x.sfv", block(long_lines));
             write_file("target.txt", long_text);
             std::filesystem::create_symlink("target.txt", "file_id.diz");
           },
       .options = {.args = {"x.sfv"}},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "target.txt", .what = keep::all}}},
  });
}

// --- An old file at the filesystem's largest size.

// Makes file_id.diz a sparse file of the largest size that the filesystem
// takes, less `short_by` bytes, found by cutting it to ever closer sizes.
void largest_diz(off_t short_by) {
  const int fd = open("file_id.diz", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << reason(errno);
  off_t fits = 0;
  off_t refused = std::numeric_limits<off_t>::max();
  if (ftruncate(fd, refused) == 0) {
    fits = refused;
  }
  while (fits < refused && refused - fits > 1) {
    const off_t middle = fits + (refused - fits) / 2;
    (ftruncate(fd, middle) == 0 ? fits : refused) = middle;
  }
  ASSERT_EQ(ftruncate(fd, fits - short_by), 0) << reason(errno);
  ASSERT_EQ(close(fd), 0) << reason(errno);
}

// An old file so large that no block past its end can be reserved, on the
// filesystem of the temporary directory and on a tmpfs (which takes sizes
// up to the largest off_t, past which no block can even be named), with
// room or without: refused before the cut, its size and first bytes kept.
TEST_F(Writer, RefusesAnOldFileTooLargeToReserveAfter) {
  struct row {
    const char* name;
    bool on_tmpfs;
    off_t short_by;     // of the largest size
    std::size_t pages;  // free on the tmpfs
  };
  const std::array<row, 5> rows = {{
      {.name = "the largest size",
       .on_tmpfs = false,
       .short_by = 0,
       .pages = 0},
      {.name = "a block and ten bytes short of the largest size",
       .on_tmpfs = false,
       .short_by = 4096 + 10,
       .pages = 0},
      {.name = "on a tmpfs, ten bytes short of the largest off_t",
       .on_tmpfs = true,
       .short_by = 10,
       .pages = 4},
      {.name = "on a full tmpfs, 5000 bytes short of the largest off_t",
       .on_tmpfs = true,
       .short_by = 5000,
       .pages = 0},
      {.name = "on a tmpfs with two pages free, 5000 bytes short",
       .on_tmpfs = true,
       .short_by = 5000,
       .pages = 2},
  }};
  const std::string own(100, 'h');
  std::vector<std::string> left_out;
  for (const row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.on_tmpfs) {
      if (const std::string why = page_of_4096_refused(); !why.empty()) {
        left_out.push_back(std::string(row.name) + ": " + why);
        continue;
      }
      mount_small_tmpfs("small");
      std::filesystem::current_path("small");
    }
    write_file("x.sfv", block(long_lines));
    write_file("file_id.diz", own);
    largest_diz(row.short_by);
    const int fd = open("file_id.diz", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << reason(errno);
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0);
    if (row.on_tmpfs) {
      fill_leaving("filler", row.pages);
    }
    const run_outcome outcome = run_tool({.args = {"x.sfv"}});
    struct stat after {};
    ASSERT_EQ(fstat(fd, &after), 0);
    EXPECT_EQ(outcome.status, 103);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, tool_path() + ": cannot write 'file_id.diz': " +
                               reason(EFBIG) + "\n");
    EXPECT_EQ(after.st_nlink, 1U) << "file_id.diz is not the old file";
    EXPECT_EQ(after.st_size, before.st_size) << "the old size is gone";
    std::string head(own.size() + 1, 'x');
    EXPECT_EQ(pread(fd, head.data(), head.size(), 0),
              static_cast<ssize_t>(head.size()));
    EXPECT_EQ(head, own + '\0') << "the old bytes are gone";
    (void)close(fd);
    if (row.on_tmpfs) {
      leave_mount("small");
    }
  }
  skip_naming("rows left out:", left_out);
}

// The bound is exact: an old file that ends on a block boundary a block
// and the text short of the largest offset leaves room for the
// reservation in the page below tmpfs's top one, and is replaced.
TEST_F(Writer, ReplacesAnOldFileThatEndsJustBelowTheBound) {
  if (const std::string why = page_of_4096_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  mount_small_tmpfs("small");
  std::filesystem::current_path("small");
  constexpr std::size_t text_length = 4095;
  const off_t end = std::numeric_limits<off_t>::max() - 4096 -
                    static_cast<off_t>(text_length);
  write_file("x.sfv", list_of_length(text_length));
  write_file("file_id.diz", "old text\n");
  if (truncate("file_id.diz", end) != 0) {
    const int error = errno;
    leave_mount("small");
    GTEST_SKIP() << "tmpfs holds no file of " << end
                 << " bytes here: " << reason(error);
  }
  const run_outcome outcome = run_tool({.args = {"x.sfv"}});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_file("file_id.diz"), text_of_length(text_length));
  leave_mount("small");
}

// --- The file-size limit.

// Under a file-size limit below the description, nothing is made at all,
// even at the end of a chain of symlinks, and an old file other than the
// description is kept; a file that already holds it, and a device, are
// as without the limit.
TEST_F(Writer, MakesNothingPastTheFileSizeLimit) {
  const run_options limited = {
      .args = {"x.sfv"}, .limits = {{.resource = RLIMIT_FSIZE, .value = 3999}}};
  const std::string list4000 = list_of_length(4000);
  check_rows({
      {.name = "a chain of symlinks to a missing file: no target is left",
       .setup =
           [list4000] {
             write_file("x.sfv", list4000);
             std::filesystem::create_symlink("link.txt", "file_id.diz");
             std::filesystem::create_symlink("target.txt", "link.txt");
           },
       .options = limited,
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = std::nullopt,
       .after =
           [] {
             EXPECT_TRUE(std::filesystem::is_symlink("link.txt"));
             no_file_at("target.txt")();
           }},
      // Only the soft limit binds the process.
      {.name = "a soft limit below the hard one: no file is made",
       .setup = [list4000] { write_file("x.sfv", list4000); },
       .options = {.args = {"x.sfv"},
                   .limits = {{.resource = RLIMIT_FSIZE,
                               .value = 3999,
                               .hard = RLIM_INFINITY}}},
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = std::nullopt},
      {.name = "an old file of other bytes: kept",
       .setup =
           [list4000] {
             write_file("x.sfv", list4000);
             write_file("file_id.diz", old3000);
           },
       .options = limited,
       .status = 103,
       .err = cannot_write(EFBIG),
       .diz = old3000,
       .kept = old_bytes_kept},
      {.name = "an old file that holds the description: left as it is",
       .setup =
           [list4000] {
             write_file("x.sfv", list4000);
             write_file("file_id.diz", text_of_length(4000));
           },
       .options = limited,
       .status = 0,
       .err = "",
       .diz = text_of_length(4000),
       .kept = {{.name = "file_id.diz", .what = keep::all}}},
      // An open that fails for a reason of its own tells that reason,
      // not the limit.
      {.name = "a symlink to itself: its own reason",
       .setup =
           [list4000] {
             write_file("x.sfv", list4000);
             std::filesystem::create_symlink("file_id.diz", "file_id.diz");
           },
       .options = limited,
       .status = 103,
       .err = cannot_write(ELOOP),
       .diz = std::nullopt,
       .after =
           [] { EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz")); }},
      {.name = "a directory: its own reason",
       .setup =
           [list4000] {
             write_file("x.sfv", list4000);
             std::filesystem::create_directory("file_id.diz");
           },
       .options = limited,
       .status = 103,
       .err = cannot_write(EISDIR),
       .diz = std::nullopt},
      {.name = "a symlink through a file as if a directory: its own reason",
       .setup =
           [list4000] {
             write_file("x.sfv", list4000);
             std::filesystem::create_symlink("x.sfv/sub", "file_id.diz");
           },
       .options = limited,
       .status = 103,
       .err = cannot_write(ENOTDIR),
       .diz = std::nullopt},
      {.name = "a symlink to /dev/null: written",
       .setup =
           [list4000] {
             write_file("x.sfv", list4000);
             std::filesystem::create_symlink("/dev/null", "file_id.diz");
           },
       .options = limited,
       .status = 0,
       .err = "",
       .diz = std::nullopt},
  });
}

}  // namespace
}  // namespace dizdig::testing
