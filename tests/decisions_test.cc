// Decisions of the writer that only odd surroundings reach: writes that
// come back short, a write that fails once an old file is cut, runs of the
// tool that share a folder on a nearly full disk, and signals that end a
// run that makes file_id.diz.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hostile.h"
#include "process.h"

namespace dizdig::testing {
namespace {

using Decisions = in_temp_dir;

const std::string old3000(3000, 'o');
const std::string old6000(6000, 'o');

// A list whose description is `count` lines of 100 bytes, each line told
// apart from the others by its number and its letters, so that a text put
// together out of order, or a piece written twice, shows; and that text.
std::string numbered_body(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::array<char, 8> number {};
    (void)std::snprintf(number.data(), number.size(), "%04zu", i);
    std::string line = number.data();
    for (std::size_t at = line.size(); at < 99; ++at) {
      line += static_cast<char>('a' + (i + at) % 26);
    }
    lines += line + "\n";
  }
  return lines;
}
std::string numbered_list(std::size_t count) {
  std::string lines;
  const std::string body = numbered_body(count);
  for (std::size_t at = 0; at < body.size(); at += 100) {
    lines += "; " + body.substr(at, 100);
  }
  return block(lines);
}

// The file that the preloaded library makes once it has cut a write short.
constexpr const char* shortened_mark = "short-writes.mark";

#ifdef DIZDIG_SHORT_WRITES_LIBRARY
// The environment, as NAME=value, that preloads the library which cuts
// each write to a regular file short. A sanitized tool's runtime would
// refuse to start with a library loaded before it. Under qemu-user the
// preload is handed to the guest alone, through qemu's own variable: the
// host's loader, which starts qemu, would try the target's library too and
// say so on stderr.
std::vector<std::string> short_writes_environment() {
  const std::string preload =
      std::string("LD_PRELOAD=") + DIZDIG_SHORT_WRITES_LIBRARY;
  std::string sanitizer = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) {
    sanitizer = std::string(given) + ":" + sanitizer;
  }
  std::vector<std::string> environment = {
      std::string("DIZDIG_SHORT_WRITES=") + shortened_mark,
      "ASAN_OPTIONS=" + sanitizer, "QEMU_SET_ENV=" + preload};
  if (!under_qemu()) {
    environment.push_back(preload);
  }
  return environment;
}
#endif

// In a child, before exec: the environment of short_writes_environment.
void with_short_writes() {
#ifdef DIZDIG_SHORT_WRITES_LIBRARY
  for (const std::string& assignment : short_writes_environment()) {
    const std::size_t equals = assignment.find('=');
    (void)setenv(assignment.substr(0, equals).c_str(),
                 assignment.substr(equals + 1).c_str(), 1);
  }
#endif
}

// Why writes of the tool cannot be cut short by the preloaded library
// here, or "" once a run of the tool has shown one cut short.
std::string short_writes_refused() {
#ifndef DIZDIG_SHORT_WRITES_LIBRARY
  return "no library to preload: the tool is built static";
#else
  std::filesystem::create_directory("short-writes-probe");
  const entered_dir probe("short-writes-probe");
  write_file("x.sfv", block(long_lines));
  const run_outcome outcome =
      run_tool({.args = {"x.sfv"}, .in_child = with_short_writes});
  if (access(shortened_mark, F_OK) != 0) {
    return "the preloaded library cut no write short (status " +
           std::to_string(outcome.status) + ", " + outcome.err.substr(0, 200) +
           "): the loader did not preload it";
  }
  return "";
#endif
}

// A row's after-check: the library cut a write of the run short.
void writes_were_cut_short() {
  EXPECT_EQ(access(shortened_mark, F_OK), 0)
      << "no write of the run was cut short";
}

// --- Writes that come back short.

// Every write to file_id.diz takes only its first few bytes: the writer
// goes on from where each one stopped, and the text ends whole and in
// order, in a new file and over old files shorter and longer than it.
TEST_F(Decisions, WritesTheWholeTextThroughShortWrites) {
  if (const std::string why = short_writes_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string list = numbered_list(40);
  const std::string text = numbered_body(40);
  ASSERT_EQ(text.size(), 4000U);
  const auto with = [list](const std::optional<std::string>& old) {
    return [list, old] {
      write_file("x.sfv", list);
      if (old) {
        write_file("file_id.diz", *old);
      }
    };
  };
  const run_options cut_short = {.args = {"x.sfv"},
                                 .in_child = with_short_writes};
  check_rows({
      {.name = "a new file",
       .setup = with(std::nullopt),
       .options = cut_short,
       .status = 0,
       .err = "",
       .diz = text,
       .after = writes_were_cut_short},
      {.name = "an old file shorter than the text",
       .setup = with(old3000),
       .options = cut_short,
       .status = 0,
       .err = "",
       .diz = text,
       .after = writes_were_cut_short},
      {.name = "an old file longer than the text",
       .setup = with(old6000),
       .options = cut_short,
       .status = 0,
       .err = "",
       .diz = text,
       .after = writes_were_cut_short},
      // 3998 bytes, written 7 at a time, end in a write of one byte.
      {.name = "a text whose last write takes one byte",
       .setup = [] { write_file("x.sfv", list_of_length(3998)); },
       .options = cut_short,
       .status = 0,
       .err = "",
       .diz = text_of_length(3998),
       .after = writes_were_cut_short},
  });
}

// --- A write that fails once the old file is cut.

// Runs the tool on x.sfv under strace, with write failing with `error`
// (as "EIO:when=2") whenever it is made on file_id.diz, and, if
// `short_writes`, each write to it cut short by the preloaded library.
run_options write_failing(const std::string& error, bool short_writes) {
  return {.args = {"x.sfv"}, .in_child = [error, short_writes] {
            without_leak_check();
            std::vector<std::string> environment;
#ifdef DIZDIG_SHORT_WRITES_LIBRARY
            if (short_writes) {
              environment = short_writes_environment();  // the tool's alone
            }
#endif
            const std::string writes = "/^(write|pwrite(64)?)$";
            exec_words(strace_words(
                {std::filesystem::current_path() / "file_id.diz"}, writes,
                {writes + ":error=" + error}, {"x.sfv"}, environment));
          }};
}

// The write of the text into a cut old file fails: the run says so, and
// the file holds only bytes that were written, never a run of NULs where
// blocks were taken for the text. The run first writes nothing to an old
// file, to see that its filesystem takes writes at all, so the text's is
// its second write there; a new file is taken back.
TEST_F(Decisions, AFailedWriteLeavesNoByteThatWasNeverWritten) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto with_old = [](const std::optional<std::string>& old) {
    return [old] {
      write_file("x.sfv", block(long_lines));
      if (old) {
        write_file("file_id.diz", *old);
      }
    };
  };
  check_rows({
      {.name = "an old file shorter than the text: left empty",
       .setup = with_old(old3000),
       .options = write_failing("EIO:when=2", false),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = ""},
      {.name = "an old file longer than the text: left empty",
       .setup = with_old(old6000),
       .options = write_failing("EIO:when=2", false),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = ""},
      {.name = "a new file: none is left",
       .setup = with_old(std::nullopt),
       .options = write_failing("EIO", false),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = std::nullopt},
      // The first piece of the text gets out, the second fails.
      {.name = "the second of short writes fails: the first piece alone",
       .setup = with_old(old3000),
       .options = write_failing("EIO:when=3", true),
       .status = 103,
       .err = cannot_write(EIO),
       .diz = long_text.substr(0, 7),
       .after = writes_were_cut_short,
       .cannot_run = short_writes_refused},
  });
}

// --- A terminal.

// file_id.diz a symlink to a terminal, and the tool a session leader with
// no terminal of its own, as a daemon's job is: the write, held while
// nobody reads the terminal, must not make it the run's controlling
// terminal, whose hang-up would then reach the run.
TEST_F(Decisions, NeverTakesATerminalItWritesTo) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here: " << reason(errno);
  }
  const char* const slave = ptsname(master);
  ASSERT_NE(slave, nullptr) << reason(errno);
  ASSERT_EQ(symlink(slave, "file_id.diz"), 0) << reason(errno);
  write_file("x.sfv", list_of_length(4999));
  // The terminal's output is stopped (XOFF, as Ctrl-S does), so that the
  // run is held in its write. Then the terminal's other side says whose
  // controlling terminal it is, and lets the output go on (XON).
  const char stop = '\x13';
  const char go_on = '\x11';
  ASSERT_EQ(write(master, &stop, 1), 1) << reason(errno);
  int asked = 0;
  pid_t session = 0;
  bool held = false;  // the run still had the terminal open when asked
  std::thread reader([master, go_on, &asked, &session, &held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked = ioctl(master, TIOCGSID, &session) == 0 ? 0 : errno;
    pollfd ready {.fd = master, .events = POLLIN, .revents = 0};
    held = poll(&ready, 1, 0) >= 0 && (ready.revents & POLLHUP) == 0;
    (void)write(master, &go_on, 1);
    std::array<char, 4096> bytes {};
    while (poll(&ready, 1, 2000) == 1 &&
           read(master, bytes.data(), bytes.size()) > 0) {
    }
  });
  const run_outcome outcome =
      run_tool({.args = {"x.sfv"}, .in_child = [] { (void)setsid(); }});
  reader.join();
  (void)close(master);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(held) << "the write was not held: the run had ended";
  EXPECT_EQ(asked, ENOTTY) << "the terminal became the controlling terminal "
                              "of session "
                           << session;
}

// --- Runs that share a folder.

// A run of the tool on `list` in a child that waits until `go` reads its
// end, with its output and error output into `output`.
pid_t start_waiting_run(const std::string& list, std::array<int, 2> go,
                        int output) {
  return start_child([list, go, output] {
    (void)close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(output, STDERR_FILENO) < 0) {
      return 126;
    }
    exec_words({tool_path(), list});
  });
}

// What a run of a pair did.
struct pair_run {
  int status = -1;
  std::string said;  // its output and error output
};

// All that `fd` holds, up to its end; then it is closed.
std::string drain(int fd) {
  std::string got;
  std::array<char, 4096> chunk {};
  ssize_t n = 0;
  while ((n = read(fd, chunk.data(), chunk.size())) > 0) {
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  (void)close(fd);
  return got;
}

// Runs the tool on `a` and on `b` in the current directory, both let go at
// once, each within the time limit.
std::array<pair_run, 2> run_pair(const std::string& a, const std::string& b) {
  std::array<int, 2> go {};
  std::array<int, 2> out_a {};
  std::array<int, 2> out_b {};
  if (pipe2(go.data(), O_CLOEXEC) != 0 || pipe2(out_a.data(), O_CLOEXEC) != 0 ||
      pipe2(out_b.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << reason(errno);
    return {};
  }
  const auto deadline = deadline_clock::now() + default_time_limit;
  const pid_t first = start_waiting_run(a, go, out_a[1]);
  const pid_t second = start_waiting_run(b, go, out_b[1]);
  (void)close(out_a[1]);
  (void)close(out_b[1]);
  (void)close(go[0]);
  (void)close(go[1]);  // both go
  std::array<pair_run, 2> runs;
  const auto status = [](int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                  : 128 + WTERMSIG(wait_status);
  };
  runs[0].status = status(finish_child(first, "run A of a pair", deadline));
  runs[1].status = status(finish_child(second, "run B of a pair", deadline));
  runs[0].said = drain(out_a[0]);
  runs[1].said = drain(out_b[0]);
  return runs;
}

// Two runs started together in one folder where no file_id.diz stands, on
// a tmpfs with one page free: A's description needs two pages and cannot be
// reserved, B's fits in one. Whichever opens first, a run that reports the
// text written leaves it there: A's taking back of the file that it made
// never removes the text that B wrote into it.
TEST_F(Decisions, RunsThatShareAFolderNeverLoseATextReportedWritten) {
  if (const std::string why = tmpfs_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Under an emulator, a tenth of them: the race is the kernel's, and
  // runs there take a hundred times as long.
  const int pairs = under_qemu() ? 300 : 3000;
  const std::string long_list = dir_ + "/a.sfv";
  const std::string short_list = dir_ + "/b.sfv";
  write_file(long_list, list_of_length(4802));
  write_file(short_list, list_of_length(78));
  const std::string a_text = text_of_length(4802);
  const std::string b_text = text_of_length(78);
  mount_small_tmpfs("small");
  std::filesystem::current_path("small");
  struct statvfs page {};
  ASSERT_EQ(statvfs(".", &page), 0);
  if (page.f_frsize >= a_text.size()) {
    leave_mount("small");
    GTEST_SKIP() << "a block of " << page.f_frsize
                 << " bytes holds A's text: A's reservation would not fail";
  }
  fill_leaving("filler", 1);
  int lost = 0;
  int b_written = 0;
  int b_refused = 0;
  const std::string cannot_write_prefix =
      tool_path() + ": cannot write 'file_id.diz': ";
  int a_written = 0;
  const auto start = deadline_clock::now();
  for (int pair = 0; pair < pairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    const std::array<pair_run, 2> runs = run_pair(long_list, short_list);
    const std::optional<std::string> diz = read_file("file_id.diz");
    const pair_run& a = runs[0];
    const pair_run& b = runs[1];
    if (b.status == 0) {
      ++b_written;
      EXPECT_EQ(b.said, "");
      if (diz != b_text) {
        ++lost;
      }
    } else {
      ++b_refused;
      EXPECT_EQ(b.status, 103) << b.said;
      EXPECT_TRUE(b.said.starts_with(cannot_write_prefix)) << b.said;
    }
    if (a.status == 0) {
      ++a_written;
      EXPECT_EQ(a.said, "");
      if (b.status != 0) {
        EXPECT_EQ(diz, a_text);
      }
    } else {
      EXPECT_EQ(a.status, 103);
      EXPECT_EQ(a.said, cannot_write_prefix + reason(ENOSPC) + "\n");
    }
    if (diz) {
      ASSERT_EQ(unlink("file_id.diz"), 0) << reason(errno);
    }
    struct statvfs room {};
    ASSERT_EQ(statvfs(".", &room), 0);
    ASSERT_EQ(room.f_bfree, 1U) << "free blocks left after the pair";
    if (::testing::Test::HasFatalFailure() || lost > 20) {
      break;
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_clock::now() - start);
  leave_mount("small");
  std::printf(
      "%d pairs in %lld ms: B wrote in %d and was refused in %d, A wrote in "
      "%d; B's text lost in %d\n",
      pairs, static_cast<long long>(took.count()), b_written, b_refused,
      a_written, lost);
  EXPECT_GT(b_written, 0) << "B never wrote: the pairs tested nothing";
  EXPECT_EQ(lost, 0) << "pairs in which B reported its text written and "
                        "file_id.diz did not hold it";
}

// --- Signals on a new file.

// A run of the tool on `list`, its output and error output thrown away and
// no core dump left, started in a child.
pid_t start_quiet_run(const std::string& list) {
  return start_child([list] {
    const rlimit no_core = {.rlim_cur = 0, .rlim_max = 0};
    const int null = open("/dev/null", O_RDWR);
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 || null < 0 ||
        dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
      return 126;
    }
    exec_words({tool_path(), list});
  });
}

// Waits for `child` as finish_child does, but sees its end at once rather
// than at the next of finish_child's looks, so that a run can be timed.
int finish_at_once(pid_t child, const std::string& what,
                   deadline_clock::time_point deadline) {
  const auto fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - deadline_clock::now());
    pollfd ended {.fd = fd, .events = POLLIN, .revents = 0};
    while (poll(&ended, 1,
                static_cast<int>(std::max<long long>(left.count(), 0))) < 0 &&
           errno == EINTR) {
    }
    (void)close(fd);
  }
  return finish_child(child, what, deadline);
}

// A run that makes file_id.diz, ended by a termination signal at any
// moment from its start to a little past its end, leaves either no file or
// the whole text, never an empty or partial one. The moments are spread at
// random over the whole run; enough of the runs must be ended by the signal
// both before the file stands and once it holds the text, so that the
// moments are known to have covered the run's time with the file.
TEST_F(Decisions, ASignalLeavesNoFileOrTheWholeText) {
  if (under_qemu()) {
    GTEST_SKIP() << "under qemu-user, signals reach the tool when the "
                    "emulator hands them on, and a run's moments are the "
                    "emulator's own";
  }
  write_file("x.sfv", list_of_length(4999));
  const std::string text = text_of_length(4999);
  // A run's length, from the fork to its end: the middle one of a few.
  std::vector<std::chrono::microseconds> lengths;
  for (int i = 0; i < 21; ++i) {
    (void)unlink("file_id.diz");
    const auto start = deadline_clock::now();
    const int status = finish_at_once(start_quiet_run("x.sfv"), "a timed run",
                                      start + default_time_limit);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a run without a signal ended with " << status;
    ASSERT_EQ(read_file("file_id.diz"), text);
    lengths.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        deadline_clock::now() - start));
  }
  std::sort(lengths.begin(), lengths.end());
  const std::chrono::microseconds run_length = lengths[lengths.size() / 2];
  const std::random_device::result_type seed = std::random_device {}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", runs of " +
               std::to_string(run_length.count()) + " us");
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(0,
                                                  run_length.count() * 5 / 4);
  struct row {
    const char* name;
    int signal;
  };
  const std::array<row, 4> rows = {{
      {.name = "SIGTERM", .signal = SIGTERM},
      {.name = "SIGINT", .signal = SIGINT},
      {.name = "SIGHUP", .signal = SIGHUP},
      {.name = "SIGQUIT", .signal = SIGQUIT},
  }};
  // Each signal is sent in at least `runs` runs, and in more until enough
  // of them have left no file and enough the whole text (a few in a
  // hundred end while the file stands, more on a busy machine), up to
  // `most_runs`.
  constexpr int runs = 200;
  constexpr int most_runs = 4000;
  constexpr int enough_without_file = 20;
  constexpr int enough_with_text = 3;
  for (const row& row : rows) {
    SCOPED_TRACE(row.name);
    int ended_without_file = 0;
    int ended_with_text = 0;
    int finished = 0;
    int empty = 0;
    int partial = 0;
    int run = 0;
    for (; run < most_runs &&
           (run < runs || ended_without_file < enough_without_file ||
            ended_with_text < enough_with_text);
         ++run) {
      (void)unlink("file_id.diz");
      const auto start = deadline_clock::now();
      const pid_t child = start_quiet_run("x.sfv");
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(moment(random)));
      (void)kill(child, row.signal);
      const int status = finish_child(child, "a run sent a signal",
                                      start + default_time_limit);
      const std::optional<std::string> diz = read_file("file_id.diz");
      const bool signalled =
          WIFSIGNALED(status) && WTERMSIG(status) == row.signal;
      if (!signalled) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << " ended with wait status " << status;
        EXPECT_EQ(diz, text) << "run " << run << " ended by itself";
        ++finished;
      }
      if (diz && diz->empty()) {
        ++empty;
      } else if (diz && *diz != text) {
        ++partial;
      } else if (signalled) {
        ++(diz ? ended_with_text : ended_without_file);
      }
    }
    std::printf(
        "%s, %d runs: %d ended before the file stood, %d once it held the "
        "text, %d finished; %d left it empty, %d a part of the text\n",
        row.name, run, ended_without_file, ended_with_text, finished, empty,
        partial);
    EXPECT_EQ(empty, 0) << "runs that left an empty file_id.diz";
    EXPECT_EQ(partial, 0) << "runs that left a part of the text";
    EXPECT_GE(ended_without_file, enough_without_file)
        << "too few runs were ended before the file stood";
    EXPECT_GE(ended_with_text, enough_with_text)
        << "too few runs were ended once the file held the text";
  }
}

}  // namespace
}  // namespace dizdig::testing
