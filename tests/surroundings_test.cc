// Decisions that rest on what the surroundings of a run may do, though a
// plain local filesystem never does it: a standard error whose write fails
// with EINTR or EAGAIN or returns 0 (a FUSE server may answer so), a /proc
// that is no procfs (a chroot, or a mount namespace with a folder over it),
// a process that takes the blocks a run gives back, calls on file_id.diz
// answered as a FUSE server may answer them (interrupted, refused once,
// refused with EIO or EPERM), and FIFOs that other processes remove, with
// calls answered or held by strace.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostile.h"
#include "process.h"

namespace dizdig::testing {
namespace {

using Surroundings = in_temp_dir;

// --- A standard error whose writes fail or return 0.

// The file that the preloaded library makes once it has answered a write.
constexpr const char* answered_mark = "stderr-writes.mark";

// In a child, before exec: preloads the library that answers the first
// writes to stderr with `answers` (as "EINTR,0"). A sanitized tool's
// runtime would refuse to start with a library loaded before it; under
// qemu-user the preload goes to the guest alone, through qemu's variable.
std::function<void()> stderr_answering(const std::string& answers) {
  return [answers] {
#ifdef DIZDIG_STDERR_WRITES_LIBRARY
    const std::string library = DIZDIG_STDERR_WRITES_LIBRARY;
    std::string sanitizer = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) {
      sanitizer = std::string(given) + ":" + sanitizer;
    }
    (void)setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    (void)setenv("DIZDIG_STDERR_WRITES", answers.c_str(), 1);
    (void)setenv("DIZDIG_STDERR_WRITES_MARK", answered_mark, 1);
    (void)setenv("QEMU_SET_ENV", ("LD_PRELOAD=" + library).c_str(), 1);
    if (!under_qemu()) {
      (void)setenv("LD_PRELOAD", library.c_str(), 1);
    }
#else
    (void)answers;
#endif
  };
}

// Why the library cannot answer the tool's writes to stderr here, or ""
// once a run has shown one answered.
std::string stderr_answers_refused() {
#ifndef DIZDIG_STDERR_WRITES_LIBRARY
  return "no library to preload: the tool is built static";
#else
  std::filesystem::create_directory("stderr-writes-probe");
  const entered_dir probe("stderr-writes-probe");
  const run_outcome outcome =
      run_tool({.args = {"missing.sfv"}, .in_child = stderr_answering("0")});
  if (access(answered_mark, F_OK) != 0) {
    return "the preloaded library answered no write (status " +
           std::to_string(outcome.status) + ", " + outcome.err.substr(0, 200) +
           "): the loader did not preload it";
  }
  return "";
#endif
}

// A row's after-check: the library answered a write of the run.
void stderr_was_answered() {
  EXPECT_EQ(access(answered_mark, F_OK), 0)
      << "no write to stderr was answered";
}

// A message's write that fails with EINTR is made again, and one that
// fails with EAGAIN is made again once poll says there is room; one that
// returns 0 ends the message, which is then lost, and the run ends with
// its status all the same. errno stays as the failure left it, as a write
// that returns 0 leaves it: the message is never taken for written, nor
// made again and again.
TEST_F(Surroundings, MessagesGoOnOrStopAsStderrAnswers) {
  if (const std::string why = stderr_answers_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto answering = [](const std::string& answers) {
    return run_options {.args = {"missing.sfv"},
                        .in_child = stderr_answering(answers)};
  };
  const std::string message = cannot_read("missing.sfv", ENOENT);
  check_rows({
      {.name = "interrupted once: written whole, once",
       .options = answering("EINTR"),
       .status = 102,
       .err = message,
       .diz = std::nullopt,
       .after = stderr_was_answered},
      {.name = "interrupted, then 0: lost, and the run ends",
       .options = answering("EINTR,0"),
       .status = 102,
       .err = "",
       .diz = std::nullopt,
       .after = stderr_was_answered},
      {.name = "no room, then written: written whole, once",
       .options = answering("EAGAIN"),
       .status = 102,
       .err = message,
       .diz = std::nullopt,
       .after = stderr_was_answered},
      {.name = "no room, then 0: lost, and the run ends",
       .options = answering("EAGAIN,0"),
       .status = 102,
       .err = "",
       .diz = std::nullopt,
       .after = stderr_was_answered},
      {.name = "0: lost, and the run ends",
       .options = answering("0"),
       .status = 102,
       .err = "",
       .diz = std::nullopt,
       .after = stderr_was_answered},
  });
}

// --- A /proc that is no procfs.

// A kind of file planted as /proc/self/fd/N.
enum class planted : std::uint8_t { text, fifo };

// In the child, before exec: a tmpfs over /proc in the child's own mounts,
// holding /proc/self/fd/0 to 63, each a regular file that holds `text` or
// a FIFO with no writer, as a folder over /proc in a chroot or a mount
// namespace may; ends the child with 125 if it cannot.
std::function<void()> planted_proc(planted kind, const std::string& text) {
  return [kind, text] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0 ||
        mkdir("/proc/self", 0755) != 0 || mkdir("/proc/self/fd", 0755) != 0) {
      _exit(125);
    }
    constexpr int planted_count = 64;
    for (int n = 0; n < planted_count; ++n) {
      const std::string name = "/proc/self/fd/" + std::to_string(n);
      if (kind == planted::fifo) {
        if (mkfifo(name.c_str(), 0644) != 0) {
          _exit(125);
        }
        continue;
      }
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 ||
          write(fd, text.data(), text.size()) !=
              static_cast<ssize_t>(text.size()) ||
          close(fd) != 0) {
        _exit(125);
      }
    }
  };
}

// Why the tool cannot be run with a /proc of the test's own here, or "".
std::string planted_proc_refused() {
#ifdef DIZDIG_SANITIZED
  return "a sanitized tool's runtime reads /proc as it starts";
#else
  return private_mounts_refused();
#endif
}

// The old file_id.diz is read only through a second descriptor that is
// shown to be that file: where /proc/self/fd/N leads elsewhere, to a file
// that holds the description or to a FIFO that no one writes, the old file
// counts as different and is written anew, and the run never waits.
TEST_F(Surroundings, ReadsTheOldFileOnlyThroughADescriptorThatIsIt) {
  std::string differing = long_text;
  differing[long_text.size() / 2] = 'x';
  const auto with_old = [](const std::string& old) {
    return [old] {
      write_file("x.sfv", block(long_lines));
      write_file("file_id.diz", old);
    };
  };
  check_rows({
      {.name = "an old file of another text, /proc planted with the text",
       .setup = with_old(differing),
       .options = {.args = {"x.sfv"},
                   .in_child = planted_proc(planted::text, long_text)},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::identity}},
       .cannot_run = planted_proc_refused},
      {.name = "an old file of the text, /proc planted with FIFOs",
       .setup = with_old(long_text),
       .options = {.args = {"x.sfv"},
                   .in_child = planted_proc(planted::fifo, "")},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::identity}},
       .cannot_run = planted_proc_refused},
  });
}

// --- Another process that takes the blocks a run gives back.

// A child that, once the filesystem of the current directory has fewer
// free blocks than it had at the start (a run has reserved its blocks),
// takes every block given back from then on, a page at a time, until it
// is killed. It writes "r" to `seen` once it watches, and "s" once it saw
// the reservation.
pid_t start_grabber(int seen) {
  struct statvfs at_start {};
  if (statvfs(".", &at_start) != 0) {
    ADD_FAILURE() << "statvfs: " << reason(errno);
    return -1;
  }
  return start_child([seen, at_start] {
    const std::array<char, 4096> page {};
    const int fd =
        open("grabbed", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return 1;
    }
    (void)write(seen, "r", 1);  // ready
    struct statvfs now {};
    while (statvfs(".", &now) == 0 && now.f_bfree >= at_start.f_bfree) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    (void)write(seen, "s", 1);  // saw the reservation
    for (;;) {
      if (write(fd, page.data(), page.size()) < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
}

// The next byte from the non-blocking pipe end `fd`, waited for within
// the default time limit; 0 if none came.
char byte_from(int fd) {
  pollfd ready {.fd = fd, .events = POLLIN, .revents = 0};
  char byte = 0;
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(default_time_limit);
  if (poll(&ready, 1, static_cast<int>(limit.count())) != 1 ||
      read(fd, &byte, 1) != 1) {
    return 0;
  }
  return byte;
}

// A file that the run made keeps the blocks reserved for the text: it is
// never cut, which would give them back. On a tmpfs with room for the text
// alone, another process takes whatever is given back, and the cut that an
// old file gets is held for two seconds, long enough for the other process
// on a loaded machine, so that a cut of the new file would lose its room:
// the run still writes the text.
TEST_F(Surroundings, AFileTheRunMadeKeepsItsReservedBlocks) {
  if (const std::string why = tmpfs_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr std::size_t length = 4999;  // two pages
  struct grabber {
    pid_t pid = -1;
    std::array<int, 2> seen {-1, -1};
  };
  const auto held = std::make_shared<grabber>();
  check_rows({
      {.name = "a new file, its blocks wanted by another process",
       .setup =
           [held] {
             on_small_tmpfs(list_of_length(length), std::nullopt, 2)();
             ASSERT_EQ(pipe2(held->seen.data(), O_CLOEXEC | O_NONBLOCK), 0)
                 << reason(errno);
             held->pid = start_grabber(held->seen[1]);
             ASSERT_EQ(byte_from(held->seen[0]), 'r')
                 << "the process taking blocks never started";
           },
       .options = {.args = {"x.sfv"},
                   .in_child =
                       [] {
                         exec_injected(
                             "/^ftruncate(64)?$", "delay_exit=2000000",
                             std::filesystem::current_path() / "file_id.diz",
                             {"x.sfv"});
                       }},
       .status = 0,
       .err = "",
       .diz = text_of_length(length),
       .after =
           [held] {
             EXPECT_EQ(byte_from(held->seen[0]), 's')
                 << "the process taking blocks never saw the run's "
                    "reservation";
             if (held->pid > 0) {
               (void)kill(held->pid, SIGKILL);
               (void)finish_child(held->pid, "the process taking blocks",
                                  deadline_clock::now() + default_time_limit);
             }
             (void)close(held->seen[0]);
             (void)close(held->seen[1]);
             (void)unlink("file_id.diz");
             (void)unlink("grabbed");
             leave_mount("small");
           }},
  });
}

// --- Calls on file_id.diz answered as a FUSE server may answer them.

// The log of the calls that `answered` traces, in the row's directory.
constexpr const char* call_log = "strace.log";

// Runs the tool on x.sfv under strace, with each call of `answers` answered
// as its `how` says (as "error=EINTR:when=1"; traced only, if "") whenever
// it is made on file_id.diz. strace matches an open's path as the tool gives it
// and a descriptor's by its absolute path, so both are named. A tool that
// outlives its time limit outlives strace too, once strace is killed: a
// limit on its processor time ends one that spins.
struct answer {
  std::string call;
  std::string how;
};
run_options answered(const std::vector<answer>& answers) {
  return {.args = {"x.sfv"}, .in_child = [answers] {
            without_leak_check();
            constexpr rlim_t most_seconds = 10;
            const rlimit processor = {.rlim_cur = most_seconds,
                                      .rlim_max = most_seconds};
            (void)setrlimit(RLIMIT_CPU, &processor);
            std::vector<std::string> words = {
                "/usr/bin/strace",
                "-f",
                "--quiet=all",
                "-o",
                call_log,
                "-P",
                "file_id.diz",
                "-P",
                std::filesystem::current_path() / "file_id.diz"};
            std::string traced = "trace=";
            for (const answer& each : answers) {
              traced += (traced.back() == '=' ? "" : ",") + each.call;
            }
            words.insert(words.end(), {"-e", traced});
            for (const answer& each : answers) {
              if (!each.how.empty()) {
                words.insert(words.end(),
                             {"-e", "inject=" + each.call + ":" + each.how});
              }
            }
            words.insert(words.end(), {"--", tool_path(), "x.sfv"});
            exec_words(words);
          }};
}
run_options answered(const std::string& call, const std::string& how) {
  return answered({{.call = call, .how = how}});
}

// A row's after-check: strace answered a call of the run with each of
// `errors` (as "EINTR").
std::function<void()> answered_with(const std::vector<std::string>& errors) {
  return [errors] {
    const std::string log = read_file(call_log).value_or("");
    for (const std::string& error : errors) {
      EXPECT_NE(log.find("= -1 " + error + " "), std::string::npos)
          << "strace answered no call of the run with " << error << ": " << log;
    }
  };
}

// The calls through which the C library's open and pread reach the kernel.
constexpr const char* open_calls = "/^open(at)?$";
constexpr const char* pread_calls = "/^pread(64)?$";
constexpr const char* stat_calls = "/^(newfstatat|fstat(at)?(64)?|statx)$";

// A row's setup: x.sfv holding a block of `long_lines` and, if given, an
// old file_id.diz.
std::function<void()> list_and(const std::optional<std::string>& old) {
  return [old] {
    write_file("x.sfv", block(long_lines));
    if (old) {
      write_file("file_id.diz", *old);
    }
  };
}

// No signal handler of the tool's own interrupts its calls, but a FUSE
// server may answer any of them with EINTR: each is made again, and the
// run writes the text, or leaves a file that holds it as it is.
TEST_F(Surroundings, MakesAnInterruptedCallAgain) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  check_rows({
      {.name = "a new file, its create interrupted",
       .setup = list_and(std::nullopt),
       .options = answered(open_calls, "error=EINTR:when=1"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = answered_with({"EINTR"})},
      // The create is made again and makes the file, so the run takes it
      // back once the reservation is refused; with standard input closed,
      // the new file has descriptor 0.
      {.name = "a new file, its create interrupted, no room: none is left",
       .setup = list_and(std::nullopt),
       .options = answered({{.call = open_calls, .how = "error=EINTR:when=1"},
                            {.call = "fallocate", .how = "error=EDQUOT"}}),
       .status = 103,
       .err = cannot_write(EDQUOT),
       .diz = std::nullopt,
       .after = answered_with({"EINTR", "EDQUOT"})},
      {.name = "the same with standard input closed: none is left",
       .setup = list_and(std::nullopt),
       .options =
           [] {
             run_options options =
                 answered({{.call = open_calls, .how = "error=EINTR:when=1"},
                           {.call = "fallocate", .how = "error=EDQUOT"}});
             options.close_stdin = true;
             return options;
           }(),
       .status = 103,
       .err = cannot_write(EDQUOT),
       .diz = std::nullopt,
       .after = answered_with({"EINTR", "EDQUOT"})},
      {.name = "a new file, its reservation interrupted",
       .setup = list_and(std::nullopt),
       .options = answered("fallocate", "error=EINTR:when=1"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = answered_with({"EINTR"})},
      {.name = "a new file, the write of the text interrupted",
       .setup = list_and(std::nullopt),
       .options = answered("write", "error=EINTR:when=1"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = answered_with({"EINTR"})},
      // An old file is first written nothing, to see that its filesystem
      // takes writes at all; the text is its second write.
      {.name = "an old file, the write of nothing interrupted",
       .setup = list_and(old_text),
       .options = answered("write", "error=EINTR:when=1"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = answered_with({"EINTR"})},
      // The open of what stands there, after the exclusive create met it;
      // errno is still EINTR once the open made again has gone through.
      {.name = "an old file, its open interrupted",
       .setup = list_and(old_text),
       .options = answered(open_calls, "error=EINTR:when=2"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = answered_with({"EINTR"})},
      {.name = "an old file, the write of the text interrupted",
       .setup = list_and(old_text),
       .options = answered("write", "error=EINTR:when=2"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after = answered_with({"EINTR"})},
      {.name = "an old file that holds the text, its read interrupted",
       .setup = list_and(long_text),
       .options = answered(pread_calls, "error=EINTR:when=1"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::all}},
       .after = answered_with({"EINTR"})},
  });
}

// A refusal is told as it comes, and is never taken for a moment's: an
// old file whose open is refused once is not opened again, and a new file
// whose write is refused with EPERM is taken back like one refused for
// any other reason.
TEST_F(Surroundings, TellsARefusalAsItComes) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  check_rows({
      // The first open is the exclusive create, which finds the old file.
      {.name = "an old file, its open refused once: kept",
       .setup = list_and(old_text),
       .options = answered(open_calls, "error=EACCES:when=2"),
       .status = 103,
       .err = cannot_write(EACCES),
       .diz = old_text,
       .kept = old_diz_kept,
       .after = answered_with({"EACCES"})},
      // The exclusive create fails for a reason of its own: nothing is
      // opened in its place, which a later open might make.
      {.name = "a new file, its create refused with EIO: none is made",
       .setup = list_and(std::nullopt),
       .options = answered(open_calls, "error=EIO:when=1"),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = std::nullopt,
       .after = answered_with({"EIO"})},
      {.name = "a new file, its write refused with EPERM: none is left",
       .setup = list_and(std::nullopt),
       .options = answered("write", "error=EPERM"),
       .status = 103,
       .err = cannot_write(EPERM),
       .diz = std::nullopt,
       .after = answered_with({"EPERM"})},
  });
}

// --- A FIFO that its reader removes.

// A FIFO keeps no text: its reader may remove it once it has read, while
// the run's write has still to return (held here for half a second). The
// run has written the text all the same, and says so.
TEST_F(Surroundings, WritesAFifoThatItsReaderRemoves) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto reader = std::make_shared<pid_t>(-1);
  check_rows({
      {.name = "a FIFO removed once read: written",
       .setup =
           [reader] {
             list_and(std::nullopt)();
             ASSERT_EQ(mkfifo("file_id.diz", 0644), 0) << reason(errno);
             *reader = start_child([] {
               const int fd = open("file_id.diz", O_RDONLY | O_CLOEXEC);
               std::string got(long_text.size(), '\0');
               std::size_t have = 0;
               while (fd >= 0 && have < got.size()) {
                 const ssize_t done =
                     read(fd, got.data() + have, got.size() - have);
                 if (done <= 0) {
                   return 1;
                 }
                 have += static_cast<std::size_t>(done);
               }
               if (fd < 0 || got != long_text || unlink("file_id.diz") != 0) {
                 return 1;
               }
               char more = 0;
               return read(fd, &more, 1) == 0 ? 0 : 1;
             });
           },
       .options = answered("write", "delay_exit=500000"),
       .status = 0,
       .err = "",
       .diz = std::nullopt,
       .after =
           [reader] {
             const int status =
                 finish_child(*reader, "the FIFO's reader",
                              deadline_clock::now() + default_time_limit);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                 << "the reader did not read the text whole and remove the "
                    "FIFO";
             EXPECT_FALSE(std::filesystem::exists("file_id.diz"));
             EXPECT_NE(read_file(call_log).value_or("").find("(DELAYED)"),
                       std::string::npos)
                 << "strace held no write of the run";
           }},
  });
}

// --- A FIFO removed between the opens.

// file_id.diz is a FIFO that no one reads, so the open that does not wait
// fails; before the run looks at what the name is (each stat of it held
// for 0.3 s), another process removes the FIFO. The open that waits then
// makes a new file, as a shell's `>` would, and the text goes into it.
TEST_F(Surroundings, MakesTheFileWhereAFifoWasRemovedBetweenTheOpens) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto remover = std::make_shared<pid_t>(-1);
  check_rows({
      {.name = "a FIFO removed once the open without waiting failed",
       .setup =
           [remover] {
             list_and(std::nullopt)();
             ASSERT_EQ(mkfifo("file_id.diz", 0644), 0) << reason(errno);
             *remover = start_child([] {
               const auto until = deadline_clock::now() + default_time_limit;
               while (read_file(call_log).value_or("").find("= -1 ENXIO") ==
                      std::string::npos) {
                 if (deadline_clock::now() > until) {
                   return 1;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
               }
               return unlink("file_id.diz") == 0 ? 0 : 1;
             });
           },
       .options = answered({{.call = open_calls, .how = ""},
                            {.call = stat_calls, .how = "delay_enter=300000"}}),
       .status = 0,
       .err = "",
       .diz = long_text,
       .after =
           [remover] {
             const int status =
                 finish_child(*remover, "the FIFO's remover",
                              deadline_clock::now() + default_time_limit);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                 << "the FIFO was not removed once the open failed";
             EXPECT_NE(read_file(call_log).value_or("").find("(DELAYED)"),
                       std::string::npos)
                 << "strace held no stat of the run";
           }},
  });
}

// --- An old file cut by another process while the run reads it.

// The old file holds the text, and the run's read of it is held for a
// second and then interrupted; meanwhile another process cuts the file.
// The read made again finds its end at once: the file counts as
// different, and the text is written anew.
TEST_F(Surroundings, ReadsAnOldFileCutWhileItsReadIsHeld) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto cutter = std::make_shared<pid_t>(-1);
  check_rows({
      {.name = "an old file of the text, cut while its read is held",
       .setup =
           [cutter] {
             list_and(long_text)();
             *cutter = start_child([] {
               const auto until = deadline_clock::now() + default_time_limit;
               while (read_file(call_log).value_or("").find("pread") ==
                      std::string::npos) {
                 if (deadline_clock::now() > until) {
                   return 1;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
               }
               return truncate("file_id.diz", 0) == 0 ? 0 : 1;
             });
           },
       .options =
           answered(pread_calls, "error=EINTR:delay_enter=1000000:when=1"),
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::identity}},
       .after =
           [cutter] {
             const int status =
                 finish_child(*cutter, "the process that cuts the file",
                              deadline_clock::now() + default_time_limit);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                 << "the file was not cut while its read was held";
             answered_with({"EINTR"})();
           }},
  });
}

// --- Reads of one byte.

// The file that the preloaded library makes once it has cut a read short.
constexpr const char* short_read_mark = "short-reads.mark";

// In a child, before exec: preloads the library that cuts each pread to a
// byte (see stderr_answering for the sanitizers and qemu-user).
void with_short_reads() {
#ifdef DIZDIG_SHORT_READS_LIBRARY
  const std::string library = DIZDIG_SHORT_READS_LIBRARY;
  std::string sanitizer = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) {
    sanitizer = std::string(given) + ":" + sanitizer;
  }
  (void)setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
  (void)setenv("DIZDIG_SHORT_READS", short_read_mark, 1);
  (void)setenv("QEMU_SET_ENV", ("LD_PRELOAD=" + library).c_str(), 1);
  if (!under_qemu()) {
    (void)setenv("LD_PRELOAD", library.c_str(), 1);
  }
#endif
}

// Why the tool's reads cannot be cut to a byte here, or "".
std::string short_reads_refused() {
#ifndef DIZDIG_SHORT_READS_LIBRARY
  return "no library to preload: the tool is built static";
#else
  return "";
#endif
}

// A read of the old file may come back with a single byte, as a FUSE
// server in direct-I/O mode may answer: the run reads on from there, and
// an old file that holds the text is left as it is.
TEST_F(Surroundings, ReadsTheOldFileThroughReadsOfOneByte) {
  if (const std::string why = short_reads_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  check_rows({
      {.name = "an old file of the text: untouched",
       .setup = list_and(long_text),
       .options = {.args = {"x.sfv"}, .in_child = with_short_reads},
       .status = 0,
       .err = "",
       .diz = long_text,
       .kept = {{.name = "file_id.diz", .what = keep::all}},
       .after =
           [] {
             EXPECT_EQ(access(short_read_mark, F_OK), 0)
                 << "no read of the run was cut short";
           }},
  });
}

}  // namespace
}  // namespace dizdig::testing
