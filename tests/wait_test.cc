// Runs that wait and runs that give up: a run that waits for a lock that
// another program holds on file_id.diz can always be stopped, by any
// termination signal and by job control, and a run that fails removes only
// a file of its own making. Each run is the test's own child, so that its
// wait status is seen whole; where a run must be held at a call, strace is
// attached to it before its exec and detached to let it go on.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostile.h"
#include "process.h"

namespace dizdig::testing {
namespace {

using Waits = in_temp_dir;
using std::chrono::milliseconds;

// How long a row waits for a run to end, or stop, once it is sent a
// signal. The holder keeps its lock for as long as the row, so a run that
// waited for it would not end at all: this bounds the row, and leaves room
// for a loaded machine, where the run takes milliseconds.
constexpr std::chrono::seconds at_once {5};

// How long strace holds a call, in microseconds, where the test lets the
// run go on by detaching strace: as long as a run may take.
const std::string until_detached =
    std::to_string(std::chrono::microseconds(default_time_limit).count());

const std::string old_bytes = "old bytes of another text\n";

// The text a run on x.sfv writes.
const std::string text = "A description, long enough to be written\n";
const std::string list = block("; " + text);

std::string absolute(const char* name) {
  return std::filesystem::current_path() / name;
}

// The state letter of /proc/PID/stat and the first word of
// /proc/PID/syscall (the number of the call it is in), or nothing for a
// process that is gone.
struct seen_in {
  char state = '?';
  std::string call;
};
std::optional<seen_in> look_at(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::optional<std::string> stat = read_file(proc + "/stat");
  const std::optional<std::string> syscall = read_file(proc + "/syscall");
  if (!stat || !syscall) {
    return std::nullopt;
  }
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) {
    return std::nullopt;
  }
  return seen_in {.state = (*stat)[name_end + 2],
                  .call = syscall->substr(0, syscall->find(' '))};
}

// Waits within the time limit until `pid` is in the call `number` in the
// state `state` ('S': waiting in the kernel; 't': held by its tracer);
// returns "" then, or what it was last seen doing.
// The calls a run waits for a lock in: flock(2) itself, or, for a file the
// run made and holds its signals for, the wait for a signal between tries.
constexpr std::initializer_list<long> lock_waits = {
    SYS_flock,
    SYS_rt_sigtimedwait,
#ifdef SYS_rt_sigtimedwait_time64
    SYS_rt_sigtimedwait_time64,
#endif
};

std::string wait_in_call(pid_t pid, std::initializer_list<long> numbers,
                         char state) {
  const auto deadline = deadline_clock::now() + default_time_limit;
  std::optional<seen_in> seen;
  while (deadline_clock::now() < deadline) {
    seen = look_at(pid);
    if (seen && seen->state == state &&
        std::ranges::any_of(numbers, [&seen](long number) {
          return seen->call == std::to_string(number);
        })) {
      return "";
    }
    if (!seen || seen->state == 'Z') {
      break;  // it has ended
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return seen ? "state " + std::string(1, seen->state) + " in call " +
                    seen->call + ", not state " + std::string(1, state) +
                    " in the wait's calls"
              : "gone";
}

// Why this machine cannot show a run waiting in flock(2), or "".
std::string waits_unseen() {
  if (under_qemu()) {
    return "under qemu-user, /proc shows the emulator's calls, not the run's";
  }
  const std::optional<seen_in> self = look_at(getpid());
  return self && !self->call.empty()
             ? ""
             : "/proc/PID/syscall cannot be read here, so no wait in flock "
               "can be seen";
}

// "" where a lease can be had on a file in the current directory, else why
// not.
std::string lease_refused() {
  write_file("lease-probe", "");
  const int fd = open("lease-probe", O_RDONLY | O_CLOEXEC);
  const bool leased = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  const std::string why = reason(errno);
  (void)close(fd);
  (void)unlink("lease-probe");
  return leased ? "" : "no lease can be had here: " + why;
}

// Whether the lock on the file open at `fd` is held through another open
// of it: "" if flock(LOCK_NB) from `fd` is refused with EWOULDBLOCK.
std::string held_elsewhere(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    (void)flock(fd, LOCK_UN);
    return "the lock was free";
  }
  return errno == EWOULDBLOCK ? "" : "flock: " + reason(errno);
}

// Another program that holds flock(LOCK_EX) on file_id.diz from take() to
// release(), or to the end of the object, where it is killed by its PID.
class holder {
 public:
  holder() = default;
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  ~holder() {
    (void)close(release_);
    if (pid_ > 0) {
      (void)kill(pid_, SIGKILL);
      (void)finish_child(pid_, "the holder of the lock",
                         deadline_clock::now() + default_time_limit);
    }
  }

  /// Opens file_id.diz and locks it; "" once the lock is held, else why.
  std::string take() {
    std::array<int, 2> locked {};
    std::array<int, 2> release {};
    if (pipe2(locked.data(), O_CLOEXEC) != 0 ||
        pipe2(release.data(), O_CLOEXEC) != 0) {
      return "pipe2: " + reason(errno);
    }
    pid_ = start_child([locked, release] {
      const int fd = open("file_id.diz", O_RDONLY | O_CLOEXEC);
      char byte = 0;
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(locked[1], "l", 1) != 1 ||
          read(release[0], &byte, 1) != 1) {
        return 1;
      }
      return close(fd) == 0 ? 0 : 2;  // the lock goes with it
    });
    (void)close(locked[1]);
    (void)close(release[0]);
    release_ = release[1];
    // Waited for within the time limit: a lock that someone else holds
    // would keep the holder from it.
    pollfd locked_up {.fd = locked[0], .events = POLLIN, .revents = 0};
    const auto limit = milliseconds(default_time_limit).count();
    char byte = 0;
    const bool held = poll(&locked_up, 1, static_cast<int>(limit)) == 1 &&
                      read(locked[0], &byte, 1) == 1;
    (void)close(locked[0]);
    return held ? "" : "the holder could not lock file_id.diz";
  }

  /// Whether the holder still runs, holding the lock.
  bool holding() const {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

  /// Gives the lock up; true once the holder has ended well.
  bool release() {
    const bool told = write(release_, "r", 1) == 1;
    const int status = finish_child(pid_, "the holder of the lock",
                                    deadline_clock::now() + default_time_limit);
    pid_ = -1;
    return told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// A run of the tool on x.sfv, the test's own child, in a process group of
// its own (job control stops it only there: the test's group may have no
// parent outside it), with the default action for every signal, no core
// file, /dev/null as stdin and its stdout and stderr in run.out and
// run.err. Given strace's options, strace is attached to it first and
// writes what it sees to trace.log; the run execs the tool only once it is
// traced. What still runs at the end of the object is killed by its PID.
class started_run {
 public:
  explicit started_run(const std::vector<std::string>& strace_options = {},
                       const std::vector<int>& blocked = {},
                       std::optional<rlim_t> file_size_limit = std::nullopt,
                       const std::vector<int>& ignored = {}) {
    std::array<int, 2> gate {};
    if (pipe2(gate.data(), O_CLOEXEC) != 0) {
      refused_ = "pipe2: " + reason(errno);
      return;
    }
    // A file-size limit would cut run.err short: the run's stderr is then
    // a socket, whose writes no limit touches, read once the run has ended.
    std::array<int, 2> err_socket {-1, -1};
    if (file_size_limit && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0,
                                      err_socket.data()) != 0) {
      refused_ = "socketpair: " + reason(errno);
      return;
    }
    err_read_ = err_socket[0];
    pid_ = start_child([gate, blocked, file_size_limit, err_socket, ignored] {
      (void)setpgid(0, 0);
      const rlimit no_core = {.rlim_cur = 0, .rlim_max = 0};
      (void)setrlimit(RLIMIT_CORE, &no_core);
      if (file_size_limit) {
        const rlimit limit = {.rlim_cur = *file_size_limit,
                              .rlim_max = *file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
          return 125;
        }
      }
      for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
        (void)std::signal(signal, SIG_DFL);
      }
      for (const int signal : ignored) {
        (void)std::signal(signal, SIG_IGN);  // as a shell's `&` leaves SIGINT
      }
      sigset_t mask {};
      (void)sigemptyset(&mask);
      for (const int signal : blocked) {
        (void)sigaddset(&mask, signal);
      }
      (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
      // Where Yama lets only an ancestor trace, strace may trace it too.
      (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = err_socket[1] >= 0
                          ? err_socket[1]
                          : open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char byte = 0;
      if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
          dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
          read(gate[0], &byte, 1) != 1) {
        return 126;
      }
      without_leak_check();
      exec_words({tool_path(), "x.sfv"});
    });
    (void)close(gate[0]);
    if (err_socket[1] >= 0) {
      (void)close(err_socket[1]);
    }
    if (!strace_options.empty()) {
      refused_ = attach(strace_options);
    }
    if (write(gate[1], "g", 1) != 1 && refused_.empty()) {
      refused_ = "the run did not start";
    }
    (void)close(gate[1]);
  }
  started_run(const started_run&) = delete;
  started_run& operator=(const started_run&) = delete;
  ~started_run() {
    if (pid_ > 0) {
      (void)kill(pid_, SIGKILL);
      (void)finish_child(pid_, "the run",
                         deadline_clock::now() + default_time_limit);
    }
    detach();
    if (err_read_ >= 0) {
      (void)close(err_read_);
    }
  }

  /// Why strace could not be attached to the run, or "".
  const std::string& refused() const { return refused_; }

  /// What the run wrote to stderr: run.err, or, under a file-size limit,
  /// what its socket holds once the run has ended.
  std::string err() const {
    if (err_read_ < 0) {
      return read_file("run.err").value_or("");
    }
    std::string got;
    std::array<char, 4096> bytes {};
    ssize_t done = 0;
    while ((done = recv(err_read_, bytes.data(), bytes.size(), MSG_DONTWAIT)) >
           0) {
      got.append(bytes.data(), static_cast<std::size_t>(done));
    }
    return got;
  }

  pid_t pid() const { return pid_; }

  /// Ends strace, which lets the run go on, untraced.
  void detach() {
    if (tracer_ > 0) {
      (void)kill(tracer_, SIGTERM);
      (void)finish_child(tracer_, "strace",
                         deadline_clock::now() + default_time_limit);
      tracer_ = -1;
    }
  }

  /// The run's wait status once it ends (or, with `stopped`, stops) within
  /// `limit`; nothing if it neither ended nor stopped by then.
  std::optional<int> wait(std::chrono::milliseconds limit,
                          bool stopped = false) {
    const auto deadline = deadline_clock::now() + limit;
    int status = 0;
    while (pid_ > 0) {
      const pid_t done =
          waitpid(pid_, &status, WNOHANG | (stopped ? WUNTRACED : 0));
      if (done == pid_) {
        if (!WIFSTOPPED(status)) {
          pid_ = -1;
        }
        return status;
      }
      if ((done < 0 && errno != EINTR) || deadline_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return std::nullopt;
  }

  /// The run's exit status within the time limit, or -1.
  int status() {
    const std::optional<int> ended = wait(default_time_limit);
    return ended && WIFEXITED(*ended) ? WEXITSTATUS(*ended) : -1;
  }

  /// What strace has written of the run's calls so far.
  static std::string trace() { return read_file("trace.log").value_or(""); }

  /// Waits within the time limit until strace has written a line, whole or
  /// begun, that `seen` accepts, and returns it; "" if none came.
  static std::string await_line(
      const std::function<bool(const std::string&)>& seen) {
    const auto deadline = deadline_clock::now() + default_time_limit;
    while (deadline_clock::now() < deadline) {
      const std::string lines = trace();
      for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        std::string line = lines.substr(at, end - at);
        if (seen(line)) {
          return line;
        }
        at = end == std::string::npos ? lines.size() : end + 1;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return "";
  }

 private:
  // Attaches strace to the run, on file_id.diz, named both as the run's
  // calls name it and as its descriptors resolve; "" once the run is
  // traced, else why not.
  std::string attach(const std::vector<std::string>& options) {
    std::vector<std::string> words = {"/usr/bin/strace",
                                      "-qq",
                                      "-o",
                                      "trace.log",
                                      "-P",
                                      "file_id.diz",
                                      "-P",
                                      absolute("file_id.diz")};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"-p", std::to_string(pid_)});
    tracer_ = start_child([&words] {
      const int err = open("strace.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(err, STDOUT_FILENO) < 0 ||
          dup2(err, STDERR_FILENO) < 0) {
        return 126;
      }
      (void)std::signal(SIGTERM, SIG_DFL);
      exec_words(words);
    });
    const std::string traced = "TracerPid:\t" + std::to_string(tracer_) + "\n";
    const auto deadline = deadline_clock::now() + default_time_limit;
    while (deadline_clock::now() < deadline) {
      const std::optional<std::string> status =
          read_file("/proc/" + std::to_string(pid_) + "/status");
      if (status && status->find(traced) != std::string::npos) {
        return "";
      }
      int ended = 0;
      if (waitpid(tracer_, &ended, WNOHANG) == tracer_) {
        tracer_ = -1;
        return "strace could not attach to the run: " +
               read_file("strace.err").value_or("");
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return "strace did not attach to the run within the time limit";
  }

  pid_t pid_ = -1;
  pid_t tracer_ = -1;
  int err_read_ = -1;  ///< the socket of stderr, under a file-size limit
  std::string refused_;
};

// A line of a skip's message: the row left out, and why.
std::string left_out_row(const std::string& row, const std::string& why) {
  std::string line = row;
  line += ": ";
  line += why;
  return line;
}

std::string signal_name(int signal) {
  const char* name = sigabbrev_np(signal);  // none for a real-time signal
  return name != nullptr ? name : "RT" + std::to_string(signal);
}

// What a wait status says, for a message.
std::string told(const std::optional<int>& status) {
  if (!status) {
    return "it neither ended nor stopped";
  }
  if (WIFEXITED(*status)) {
    return "it exited with " + std::to_string(WEXITSTATUS(*status));
  }
  if (WIFSIGNALED(*status)) {
    return "it ended by SIG" + signal_name(WTERMSIG(*status));
  }
  if (WIFSTOPPED(*status)) {
    return "it stopped by SIG" + signal_name(WSTOPSIG(*status));
  }
  return "wait status " + std::to_string(*status);
}

// --- A run that waits for a lock can always be stopped.

// A run on x.sfv that waits in flock(2) for the lock that a holder has on
// file_id.diz, on an old file or on the empty file that the run has just
// made: for that one, the run is held by strace as it enters its first
// flock, and the holder opens and locks the new file meanwhile. `third` is
// file_id.diz opened once more, to see that the lock stays held.
struct waiting {
  holder lock;
  std::unique_ptr<started_run> run;  // once started
  int third = -1;
  struct stat old {};
  waiting() = default;
  waiting(const waiting&) = delete;
  waiting& operator=(const waiting&) = delete;
  ~waiting() { (void)close(third); }
};

// Lays out x.sfv (and file_id.diz holding old_bytes unless `made`) and
// starts `run` waiting. "" once it waits, else why not; `skip` is set
// where strace cannot hold the run here.
std::string start_waiting(waiting& w, bool made, std::string& skip,
                          const std::vector<int>& blocked = {},
                          std::optional<rlim_t> file_size_limit = std::nullopt,
                          const std::vector<int>& ignored = {}) {
  write_file("x.sfv", list);
  if (!made) {
    write_file("file_id.diz", old_bytes);
    if (stat("file_id.diz", &w.old) != 0) {
      return "stat: " + reason(errno);
    }
    if (std::string why = w.lock.take(); !why.empty()) {
      return why;
    }
    w.run = std::make_unique<started_run>(std::vector<std::string> {}, blocked,
                                          file_size_limit, ignored);
  } else {
    w.run = std::make_unique<started_run>(
        std::vector<std::string> {"-e", "trace=flock", "-e",
                                  "inject=flock:delay_enter=" + until_detached},
        blocked, file_size_limit, ignored);
    if (!w.run->refused().empty()) {
      skip = w.run->refused();
      return skip;
    }
    if (std::string why = wait_in_call(w.run->pid(), {SYS_flock}, 't');
        !why.empty()) {
      return "the run was never held at its flock: " + why;
    }
    const std::optional<std::string> made_file = read_file("file_id.diz");
    if (made_file != "") {
      return "the run's new file_id.diz is not there and empty as it locks";
    }
    if (std::string why = w.lock.take(); !why.empty()) {
      return why;
    }
  }
  w.third = open("file_id.diz", O_RDONLY | O_CLOEXEC);
  if (w.third < 0) {
    return "open: " + reason(errno);
  }
  if (std::string why = held_elsewhere(w.third); !why.empty()) {
    return "the holder does not hold the lock: " + why;
  }
  w.run->detach();
  if (std::string why = wait_in_call(w.run->pid(), lock_waits, 'S');
      !why.empty()) {
    return "the run never waited in flock, so the row tests nothing: " + why;
  }
  return "";
}

// Starts `w` waiting, as start_waiting does, for the row `name`; false,
// with the row failed or named in `left_out`, where it cannot.
bool started_waiting(waiting& w, const std::string& name, bool made,
                     std::vector<std::string>& left_out,
                     const std::vector<int>& blocked = {},
                     std::optional<rlim_t> file_size_limit = std::nullopt,
                     const std::vector<int>& ignored = {}) {
  std::string skip;
  const std::string why =
      start_waiting(w, made, skip, blocked, file_size_limit, ignored);
  if (why.empty()) {
    return true;
  }
  if (skip.empty()) {
    ADD_FAILURE() << why;
  } else {
    left_out.push_back(left_out_row(name, skip));
  }
  return false;
}

struct file_row {
  std::string name;
  bool made;  // the lock is on the file the run made, not an old one
};
const std::vector<file_row> locked_files = {
    {.name = "an old file_id.diz", .made = false},
    {.name = "the file_id.diz the run made", .made = true},
};

// Why rows on `file` cannot run here, or "".
std::string cannot_wait_on(const file_row& file) {
  if (std::string why = waits_unseen(); !why.empty()) {
    return why;
  }
  return file.made ? injection_refused() : "";
}

struct sent_signal {
  const char* name;
  int signal;
};

// For each of `locked_files` and each of `signals`, in a folder of its
// own: starts a run that waits for another program's lock, sends it the
// signal and hands it to `check`. The rows that cannot wait here are named
// at the end.
void signal_waiting_runs(
    const std::vector<sent_signal>& signals,
    const std::function<void(const file_row&, waiting&, int)>& check) {
  std::vector<std::string> left_out;
  for (const file_row& file : locked_files) {
    if (const std::string why = cannot_wait_on(file); !why.empty()) {
      left_out.push_back(left_out_row(file.name, why));
      continue;
    }
    for (const sent_signal& sent : signals) {
      const std::string name = file.name + ", " + sent.name;
      SCOPED_TRACE(name);
      const std::string dir =
          std::string(file.made ? "made-" : "old-") + signal_name(sent.signal);
      std::filesystem::create_directory(dir);
      const entered_dir inside(dir);
      waiting w;
      if (!started_waiting(w, name, file.made, left_out)) {
        continue;
      }
      ASSERT_EQ(kill(w.run->pid(), sent.signal), 0) << reason(errno);
      check(file, w, sent.signal);
    }
  }
  skip_naming("rows left out:", left_out);
}

// A termination signal sent to a run that waits for another program's lock
// ends it at once, by that signal, as a Ctrl-C in a loop over a tree must
// stop the loop: an old file is left as it was, a file that the run made is
// not left behind, and the holder keeps its lock.
TEST_F(Waits, ATerminationSignalEndsARunThatWaitsForALock) {
  signal_waiting_runs(
      {
          {.name = "SIGINT, as a Ctrl-C", .signal = SIGINT},
          {.name = "SIGTERM", .signal = SIGTERM},
          {.name = "SIGHUP, as a closed terminal", .signal = SIGHUP},
          {.name = "SIGQUIT", .signal = SIGQUIT},
      },
      [](const file_row& file, waiting& w, int signal) {
        const std::optional<int> status = w.run->wait(at_once);
        if (!status || !WIFSIGNALED(*status) || WTERMSIG(*status) != signal) {
          ADD_FAILURE() << "the run did not end by the signal within "
                        << at_once.count() << " s: " << told(status);
          return;
        }
        EXPECT_EQ(read_file("run.out"), "");
        EXPECT_EQ(read_file("run.err"), "");
        if (file.made) {
          struct stat left {};
          EXPECT_NE(lstat("file_id.diz", &left), 0)
              << "a file_id.diz of " << left.st_size << " bytes is left";
        } else {
          struct stat now {};
          ASSERT_EQ(stat("file_id.diz", &now), 0) << reason(errno);
          EXPECT_EQ(read_file("file_id.diz"), old_bytes);
          EXPECT_EQ(now.st_ino, w.old.st_ino);
          EXPECT_EQ(now.st_mtim.tv_sec, w.old.st_mtim.tv_sec);
          EXPECT_EQ(now.st_mtim.tv_nsec, w.old.st_mtim.tv_nsec);
        }
        EXPECT_TRUE(w.lock.holding()) << "the holder ended";
        EXPECT_EQ(held_elsewhere(w.third), "") << "the holder lost its lock";
      });
}

// Whether `signal` is in one of the sets `fields` ("SigPnd") of the status
// of the process `pid`.
bool in_status(pid_t pid, int signal,
               std::initializer_list<const char*> fields) {
  const std::optional<std::string> status =
      read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) {
    return false;
  }
  for (const char* field : fields) {
    const std::string heading = std::string("\n") + field + ":\t";
    const std::size_t at = status->find(heading);
    if (at != std::string::npos &&
        (std::stoull(status->substr(at + heading.size(), 16), nullptr, 16) >>
             (signal - 1) &
         1U) != 0) {
      return true;
    }
  }
  return false;
}

// Whether `signal` is pending for the process `pid`.
bool pending_for(pid_t pid, int signal) {
  return in_status(pid, signal, {"SigPnd", "ShdPnd"});
}

// SIGTSTP stops a run that waits for another program's lock, as a Ctrl-Z
// does, and SIGCONT lets it go on waiting: once the lock is given up, it
// writes its text. SIGTTIN and SIGTTOU stop a job in the background that
// reads from or writes to its terminal.
TEST_F(Waits, JobControlStopsARunThatWaitsForALock) {
  signal_waiting_runs(
      {
          {.name = "SIGTSTP, as a Ctrl-Z", .signal = SIGTSTP},
          {.name = "SIGTTIN", .signal = SIGTTIN},
          {.name = "SIGTTOU", .signal = SIGTTOU},
      },
      [](const file_row& /*file*/, waiting& w, int signal) {
        const std::optional<int> stopped = w.run->wait(at_once, true);
        if (!stopped || !WIFSTOPPED(*stopped) || WSTOPSIG(*stopped) != signal) {
          ADD_FAILURE() << "the run did not stop by the signal within "
                        << at_once.count() << " s: " << told(stopped);
          return;
        }
        ASSERT_EQ(kill(w.run->pid(), SIGCONT), 0) << reason(errno);
        EXPECT_EQ(wait_in_call(w.run->pid(), lock_waits, 'S'), "")
            << "the continued run does not wait for the lock again";
        EXPECT_EQ(held_elsewhere(w.third), "") << "the holder lost its lock";
        EXPECT_TRUE(w.lock.release());
        EXPECT_EQ(w.run->status(), 0);
        EXPECT_EQ(read_file("run.out"), "");
        EXPECT_EQ(read_file("run.err"), "");
        EXPECT_EQ(read_file("file_id.diz"), text);
      });
}

// A termination signal ends a run that waits in its open of file_id.diz at
// once, by that signal, as it ends one that waits for a lock: for a FIFO
// with no reader, and for a file under another program's lease, which is
// left as it was.
TEST_F(Waits, ATerminationSignalEndsARunThatWaitsToOpen) {
  if (const std::string why = waits_unseen(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (const std::string why = lease_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (const bool fifo : {true, false}) {
    for (const int sent : signals) {
      const std::string name =
          std::string(fifo ? "a FIFO with no reader" : "a file under a lease") +
          ", SIG" + signal_name(sent);
      SCOPED_TRACE(name);
      const std::string dir =
          std::string(fifo ? "fifo-" : "lease-") + signal_name(sent);
      std::filesystem::create_directory(dir);
      const entered_dir inside(dir);
      write_file("x.sfv", list);
      std::array<int, 2> held {-1, -1};
      pid_t lessee = -1;
      if (fifo) {
        ASSERT_EQ(mkfifo("file_id.diz", 0644), 0) << reason(errno);
      } else {
        write_file("file_id.diz", old_bytes);
        ASSERT_EQ(pipe2(held.data(), O_CLOEXEC), 0) << reason(errno);
        lessee = start_child([held] {
          (void)std::signal(SIGIO, SIG_IGN);  // told of the break, holds on
          const int fd = open("file_id.diz", O_RDONLY | O_CLOEXEC);
          if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0 ||
              write(held[1], "l", 1) != 1) {
            return 1;
          }
          for (;;) {
            (void)pause();  // until killed
          }
        });
        (void)close(held[1]);
        char byte = 0;
        ASSERT_EQ(read(held[0], &byte, 1), 1) << "the lease was not taken";
        (void)close(held[0]);
      }
      started_run run;
      ASSERT_EQ(run.refused(), "");
      const std::string waits = wait_in_call(run.pid(), {SYS_openat}, 'S');
      if (!waits.empty()) {
        ADD_FAILURE() << "the run never waited in its open: " << waits;
      } else {
        ASSERT_EQ(kill(run.pid(), sent), 0) << reason(errno);
        const std::optional<int> status = run.wait(at_once);
        EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == sent)
            << "the run did not end by the signal within " << at_once.count()
            << " s: " << told(status);
        EXPECT_EQ(read_file("run.out"), "");
        EXPECT_EQ(read_file("run.err"), "");
      }
      if (lessee > 0) {
        (void)kill(lessee, SIGKILL);
        (void)finish_child(lessee, "the lessee",
                           deadline_clock::now() + default_time_limit);
        EXPECT_EQ(read_file("file_id.diz"), old_bytes);
      } else {
        struct stat fifo_left {};
        EXPECT_TRUE(lstat("file_id.diz", &fifo_left) == 0 &&
                    S_ISFIFO(fifo_left.st_mode))
            << "the FIFO is not left as it was";
      }
    }
  }
}

// A signal that the run's caller blocked is the caller's to take: a run
// that waits leaves it pending, whether it holds its own signals or not, and
// goes on once the lock is given up. Under a file-size limit that the text
// cannot fit in, the run holds nothing and refuses once it has the lock.
TEST_F(Waits, LeavesASignalTheCallerBlockedPending) {
  struct blocked_row {
    file_row file;
    std::optional<rlim_t> file_size_limit;
    int status;
    std::string err;
    std::string diz;
  };
  const std::vector<blocked_row> rows = {
      {.file = locked_files[0],
       .file_size_limit = std::nullopt,
       .status = 0,
       .err = "",
       .diz = text},
      {.file = locked_files[1],
       .file_size_limit = std::nullopt,
       .status = 0,
       .err = "",
       .diz = text},
      {.file = {.name = "an old file_id.diz, the text past the file-size limit",
                .made = false},
       .file_size_limit = text.size() - 1,
       .status = 103,
       .err = tool_path() + ": cannot write 'file_id.diz': " + reason(EFBIG) +
              "\n",
       .diz = old_bytes},
  };
  // The first signal, the last, and one between.
  const std::vector<int> blocked = {SIGHUP, SIGTERM, SIGRTMAX};
  std::vector<std::string> left_out;
  for (const blocked_row& row : rows) {
    SCOPED_TRACE(row.file.name);
    if (const std::string why = cannot_wait_on(row.file); !why.empty()) {
      left_out.push_back(left_out_row(row.file.name, why));
      continue;
    }
    const std::string dir = std::string(row.file.made ? "made" : "old") +
                            (row.file_size_limit ? "-limited" : "");
    std::filesystem::create_directory(dir);
    const entered_dir inside(dir);
    waiting w;
    if (!started_waiting(w, row.file.name, row.file.made, left_out, blocked,
                         row.file_size_limit)) {
      continue;
    }
    for (const int signal : blocked) {
      SCOPED_TRACE(signal_name(signal));
      ASSERT_EQ(kill(w.run->pid(), signal), 0) << reason(errno);
      // Delivered, it is pending at once, unless the run took it.
      const auto deadline = deadline_clock::now() + default_time_limit;
      std::optional<int> ended;
      while (!pending_for(w.run->pid(), signal) && !ended &&
             deadline_clock::now() < deadline) {
        ended = w.run->wait(milliseconds(1));
      }
      ASSERT_FALSE(ended) << "the run ended while the lock was held: "
                          << told(ended);
      ASSERT_TRUE(pending_for(w.run->pid(), signal))
          << "the signal that the caller blocked is not pending: the run "
             "took it";
    }
    ASSERT_TRUE(w.lock.release()) << "the holder did not end well";
    const std::optional<int> status = w.run->wait(default_time_limit);
    ASSERT_TRUE(status && WIFEXITED(*status)) << told(status);
    EXPECT_EQ(WEXITSTATUS(*status), row.status);
    EXPECT_EQ(read_file("run.out"), "");
    EXPECT_EQ(w.run->err(), row.err);
    EXPECT_EQ(read_file("file_id.diz"), row.diz);
  }
  skip_naming("rows left out:", left_out);
}

// A signal whose default is to do nothing (a child's end, a resized
// terminal, urgent socket data, a SIGCONT to a running process), or that
// the caller ignores, leaves a waiting run waiting, and it writes once the
// lock is given up.
TEST_F(Waits, GoesOnWaitingThroughASignalThatDoesNothing) {
  // And SIGINT and SIGQUIT where the caller ignores them, as a shell does
  // for a command it starts with `&`.
  const std::vector<int> ignored = {SIGINT, SIGQUIT};
  std::vector<int> harmless = {SIGCHLD, SIGWINCH, SIGURG, SIGCONT};
  harmless.insert(harmless.end(), ignored.begin(), ignored.end());
  std::vector<std::string> left_out;
  for (const file_row& file : locked_files) {
    SCOPED_TRACE(file.name);
    if (const std::string why = cannot_wait_on(file); !why.empty()) {
      left_out.push_back(left_out_row(file.name, why));
      continue;
    }
    const std::string dir = file.made ? "made" : "old";
    std::filesystem::create_directory(dir);
    const entered_dir inside(dir);
    waiting w;
    if (!started_waiting(w, file.name, file.made, left_out, {}, std::nullopt,
                         ignored)) {
      continue;
    }
    for (const int signal : harmless) {
      SCOPED_TRACE(signal_name(signal));
      ASSERT_EQ(kill(w.run->pid(), signal), 0) << reason(errno);
      // Taken by the run's wait, or never pending at all; then it waits on.
      const auto deadline = deadline_clock::now() + default_time_limit;
      while (pending_for(w.run->pid(), signal) &&
             deadline_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      ASSERT_EQ(wait_in_call(w.run->pid(), lock_waits, 'S'), "")
          << "the run does not wait for the lock after the signal";
    }
    EXPECT_TRUE(w.lock.release());
    EXPECT_EQ(w.run->status(), 0);
    EXPECT_EQ(read_file("run.out"), "");
    EXPECT_EQ(read_file("run.err"), "");
    EXPECT_EQ(read_file("file_id.diz"), text);
  }
  skip_naming("rows left out:", left_out);
}

// A wait for a lock that the kernel, or a FUSE server, cuts short with EINTR
// is waited again: the run does not go on without the lock while another
// program holds it.
TEST_F(Waits, WaitsAgainForALockWhoseWaitWasInterrupted) {
  if (const std::string why = cannot_wait_on(locked_files[1]); !why.empty()) {
    GTEST_SKIP() << why;
  }
  write_file("x.sfv", list);
  write_file("file_id.diz", old_bytes);
  holder lock;
  ASSERT_EQ(lock.take(), "");
  started_run run(
      {"-e", "trace=flock", "-e", "inject=flock:error=EINTR:when=1"});
  if (!run.refused().empty()) {
    GTEST_SKIP() << run.refused();
  }
  EXPECT_EQ(wait_in_call(run.pid(), lock_waits, 'S'), "")
      << "the run did not wait for the lock again";
  EXPECT_NE(started_run::trace().find("(INJECTED)"), std::string::npos)
      << "the wait was never interrupted, so the row tests nothing:\n"
      << started_run::trace();
  EXPECT_EQ(read_file("file_id.diz"), old_bytes);
  ASSERT_TRUE(lock.release());
  EXPECT_EQ(run.status(), 0);
  EXPECT_EQ(read_file("run.err"), "");
  EXPECT_EQ(read_file("file_id.diz"), text);
}

// --- A run removes only a file of its own making.

using TakeBack = in_temp_dir;

// How long strace holds a call while the test acts on the folder, where
// strace must stay to fail a later call, in microseconds.
const std::string held_for_the_test = "2000000";

// What strace traces of the run on file_id.diz: its opens, lock, writes,
// reservations, and removals and renames, by whatever call names them.
const std::string traced_calls =
    "trace=openat,flock,fallocate,write,/^(unlink|rename)";

// The same, and the run's looks at the name.
const std::string traced_with_looks =
    "trace=/^(openat|flock|fallocate|write|unlink.*|rename.*|newfstatat|"
    "fstatat64|statx)$";

// Every reservation and write into file_id.diz fails for want of room.
const std::string no_room = "inject=fallocate,write:error=ENOSPC";

// The lines of strace's output after the first one that is `line`.
std::vector<std::string> lines_after(const std::string& trace,
                                     const std::string& line) {
  std::vector<std::string> after;
  const std::size_t at = trace.find(line + "\n");
  for (std::size_t from = at == std::string::npos ? trace.size()
                                                  : at + line.size() + 1;
       from < trace.size();) {
    const std::size_t end = trace.find('\n', from);
    after.push_back(trace.substr(from, end - from));
    from = end == std::string::npos ? trace.size() : end + 1;
  }
  return after;
}

// Whether a line of strace's output is an open of file_id.diz that made
// it, or may have, and returned a descriptor.
bool creates(const std::string& line) {
  const std::size_t result = line.rfind(") = ");
  return line.starts_with("openat(") &&
         line.find("\"file_id.diz\"") != std::string::npos &&
         line.find("O_CREAT") != std::string::npos &&
         result != std::string::npos && result + 4 < line.size() &&
         line[result + 4] >= '0' && line[result + 4] <= '9';
}

std::string no_room_message() {
  return tool_path() + ": cannot write 'file_id.diz': " + reason(ENOSPC) + "\n";
}

// Removes file_id.diz, as another run's take-back does, while strace holds
// `run` at the line `held`, and checks that the run then went on to refuse
// for want of room and left no file_id.diz.
void takes_back_after_another(started_run& run, const std::string& held) {
  ASSERT_EQ(unlink("file_id.diz"), 0) << reason(errno);
  ASSERT_EQ(lines_after(started_run::trace(), held),
            std::vector<std::string> {})
      << "the run went on before the file was taken back: the row tests "
         "nothing";
  EXPECT_EQ(run.status(), 103);
  EXPECT_EQ(read_file("run.out"), "");
  EXPECT_EQ(read_file("run.err"), no_room_message());
  struct stat left {};
  EXPECT_NE(lstat("file_id.diz", &left), 0)
      << "a file_id.diz of " << left.st_size << " bytes is left; the run's "
      << "calls:\n"
      << started_run::trace();
}

// A run whose exclusive create meets the file that another run has made,
// and whose next open makes file_id.diz anew once the other run has taken
// its file back, knows the new file as its own: when its write then fails
// for want of room, it leaves no empty file_id.diz. The run is held by
// strace as its exclusive create returns EEXIST, while the test plays the
// other run and removes the file.
TEST_F(TakeBack, KnowsAFileThatALaterOpenMade) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  write_file("x.sfv", list);
  write_file("file_id.diz", "");  // the other run's new file
  started_run run({"-e", traced_calls, "-e",
                   "inject=openat:delay_exit=" + held_for_the_test + ":when=1",
                   "-e", no_room});
  if (!run.refused().empty()) {
    GTEST_SKIP() << run.refused();
  }
  const std::string held = started_run::await_line([](const std::string& line) {
    return line.starts_with("openat(") &&
           line.find("O_EXCL") != std::string::npos &&
           line.find("= -1 EEXIST") != std::string::npos &&
           line.ends_with("(DELAYED)");
  });
  ASSERT_NE(held, "")
      << "the run's first open of file_id.diz was no exclusive create that "
         "met the file:\n"
      << started_run::trace();
  takes_back_after_another(run, held);
  const std::vector<std::string> after =
      lines_after(started_run::trace(), held);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), creates))
      << "no later open made file_id.diz, so the row tests nothing:\n"
      << started_run::trace();
}

// The same when the name still stands as the exclusive create meets it,
// and goes only once the run has looked at it: the run's open then makes
// the file, and the run knows it as its own, as it is not the file it
// saw. strace holds the run as its look at the name returns.
TEST_F(TakeBack, KnowsAFileThatItsOpenOfTheNameMade) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  write_file("x.sfv", list);
  write_file("file_id.diz", "");  // the other run's new file
  const std::string looks = "/^(newfstatat|fstatat64|statx)$";
  started_run run(
      {"-e", traced_with_looks, "-e",
       "inject=" + looks + ":delay_exit=" + held_for_the_test + ":when=1", "-e",
       no_room});
  if (!run.refused().empty()) {
    GTEST_SKIP() << run.refused();
  }
  const std::string held = started_run::await_line([](const std::string& line) {
    return line.find("\"file_id.diz\"") != std::string::npos &&
           line.find("= 0") != std::string::npos && line.ends_with("(DELAYED)");
  });
  ASSERT_NE(held, "") << "the run never looked at file_id.diz:\n"
                      << started_run::trace();
  takes_back_after_another(run, held);
  const std::vector<std::string> after =
      lines_after(started_run::trace(), held);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                          [](const std::string& line) {
                            return creates(line) &&
                                   line.find("O_EXCL") == std::string::npos;
                          }))
      << "no open of the name made file_id.diz, so the row tests nothing:\n"
      << started_run::trace();
}

// A file that the run could not look at before its open (a FUSE server may
// refuse the look and grant the open) is not known as the run's: an empty
// file_id.diz that stood there is left when the write fails.
TEST_F(TakeBack, LeavesAFileItCouldNotLookAt) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  write_file("x.sfv", list);
  write_file("file_id.diz", "");  // a user's empty file
  struct stat before {};
  ASSERT_EQ(stat("file_id.diz", &before), 0) << reason(errno);
  started_run run({"-e", traced_with_looks, "-e",
                   "inject=/^(newfstatat|fstatat64|statx)$:error=EIO:when=1",
                   "-e", no_room});
  if (!run.refused().empty()) {
    GTEST_SKIP() << run.refused();
  }
  EXPECT_EQ(run.status(), 103);
  EXPECT_EQ(read_file("run.out"), "");
  EXPECT_EQ(read_file("run.err"), no_room_message());
  struct stat after {};
  ASSERT_EQ(stat("file_id.diz", &after), 0)
      << "the user's empty file is gone; the run's calls:\n"
      << started_run::trace();
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_NE(started_run::trace().find("EIO (Input/output error) (INJECTED)"),
            std::string::npos)
      << "the look at the name never failed, so the row tests nothing:\n"
      << started_run::trace();
}

// What takes the name's place between the run's look at it and its open is
// not the run's own where that open could not have made it: under a
// file-size limit too small for the text, which makes no file, an empty
// file put there is left; and so is a device node, which no open makes.
TEST_F(TakeBack, LeavesWhatNoOpenOfItsCouldHaveMade) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct replaced_row {
    std::string name;
    std::optional<rlim_t> file_size_limit;
    bool device;  ///< /dev/full's node in place of an empty file
    int error;    ///< the reason of the run's refusal
  };
  const std::vector<replaced_row> rows = {
      {.name = "an empty file, under a file-size limit",
       .file_size_limit = text.size() - 1,
       .device = false,
       .error = EFBIG},
      {.name = "the node of /dev/full",
       .file_size_limit = std::nullopt,
       .device = true,
       .error = ENOSPC},
  };
  const std::string held_look =
      "inject=/^(newfstatat|fstatat64|statx)$:delay_exit=" + held_for_the_test +
      ":when=1";
  for (const replaced_row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = row.device ? "device" : "limited";
    std::filesystem::create_directory(dir);
    const entered_dir inside(dir);
    write_file("x.sfv", list);
    write_file("file_id.diz", old_bytes);
    started_run run({"-e", traced_with_looks, "-e", held_look}, {},
                    row.file_size_limit);
    if (!run.refused().empty()) {
      GTEST_SKIP() << run.refused();
    }
    const std::string held =
        started_run::await_line([](const std::string& line) {
          return line.find("\"file_id.diz\"") != std::string::npos &&
                 line.find("= 0") != std::string::npos &&
                 line.ends_with("(DELAYED)");
        });
    ASSERT_NE(held, "") << "the run never looked at file_id.diz:\n"
                        << started_run::trace();
    // Made beside the old file, so that it is another inode, and renamed
    // onto the name.
    if (row.device) {
      if (mknod("put", S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "no device node can be made here: " << reason(errno);
      }
    } else {
      write_file("put", "");
    }
    ASSERT_EQ(rename("put", "file_id.diz"), 0) << reason(errno);
    struct stat put {};
    ASSERT_EQ(lstat("file_id.diz", &put), 0) << reason(errno);
    ASSERT_EQ(lines_after(started_run::trace(), held),
              std::vector<std::string> {})
        << "the run went on before the name was replaced: the row tests "
           "nothing";
    EXPECT_EQ(run.status(), 103);
    EXPECT_EQ(read_file("run.out"), "");
    EXPECT_EQ(run.err(), tool_path() + ": cannot write 'file_id.diz': " +
                             reason(row.error) + "\n");
    struct stat left {};
    ASSERT_EQ(lstat("file_id.diz", &left), 0)
        << "what was put in the name's place is gone; the run's calls:\n"
        << started_run::trace();
    EXPECT_EQ(left.st_ino, put.st_ino);
    EXPECT_EQ(left.st_rdev, put.st_rdev);
  }
}

// A run that made file_id.diz and fails for want of room takes its file
// back, but never a file renamed onto the name meanwhile: strace holds the
// run as it enters its first removal or rename of the name, while the test
// renames another file onto it, and the bytes of that file are at
// file_id.diz afterwards.
TEST_F(TakeBack, LeavesAFileRenamedOntoTheName) {
  if (const std::string why = injection_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string precious = "the bytes of another file, kept\n";
  write_file("x.sfv", list);
  write_file("precious", precious);
  started_run run(
      {"-e", traced_calls, "-e", no_room, "-e",
       "inject=/^(unlink|rename):delay_enter=" + until_detached + ":when=1"});
  if (!run.refused().empty()) {
    GTEST_SKIP() << run.refused();
  }
  const std::string held = started_run::await_line([](const std::string& line) {
    return (line.starts_with("unlink") || line.starts_with("rename")) &&
           line.find("\"file_id.diz\"") != std::string::npos;
  });
  ASSERT_NE(held, "") << "the run never removed nor renamed file_id.diz:\n"
                      << started_run::trace();
  const std::optional<seen_in> seen = look_at(run.pid());
  ASSERT_TRUE(seen && seen->state == 't')
      << "the run is not held at '" << held << "'";
  ASSERT_EQ(rename("precious", "file_id.diz"), 0) << reason(errno);
  run.detach();
  EXPECT_EQ(run.status(), 103);
  EXPECT_EQ(read_file("run.out"), "");
  EXPECT_EQ(read_file("run.err"), no_room_message());
  EXPECT_EQ(read_file("file_id.diz"), precious) << "the run's calls:\n"
                                                << started_run::trace();
  const std::string made = started_run::trace();
  EXPECT_TRUE(creates(made.substr(0, made.find('\n'))) &&
              made.find("O_EXCL") < made.find('\n'))
      << "the run did not make file_id.diz by its first open, so the row "
         "tests nothing:\n"
      << made;
}

// A run whose first open met another's file, which then lost its name to
// a second file, gone in turn before the run tries again, makes
// file_id.diz on that later round; a file renamed over it at once is not
// the run's, though the run's first open had met a file, and the run never
// opens it as one of its own: when its write fails for want of room, that
// file is left. strace holds the run as its second exclusive create
// enters (the test removes the second file) and as it returns (the test
// renames the other file over the new one).
TEST_F(TakeBack, LeavesAFileRenamedOverTheOneALaterRoundMade) {
  for (const std::string& why : {waits_unseen(), injection_refused()}) {
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  write_file("x.sfv", list);
  write_file("file_id.diz", "");  // another run's new file, locked
  holder lock;
  ASSERT_EQ(lock.take(), "");
  write_file("second", "");
  write_file("other", "");
  struct stat put {};
  ASSERT_EQ(stat("other", &put), 0) << reason(errno);
  started_run run({"-e", traced_calls, "-e",
                   "inject=openat:delay_enter=" + held_for_the_test +
                       ":delay_exit=" + held_for_the_test + ":when=3",
                   "-e", no_room});
  if (!run.refused().empty()) {
    GTEST_SKIP() << run.refused();
  }
  ASSERT_EQ(wait_in_call(run.pid(), {SYS_flock}, 'S'), "")
      << "the run never waited for the lock:\n"
      << started_run::trace();
  ASSERT_EQ(rename("second", "file_id.diz"), 0) << reason(errno);
  ASSERT_TRUE(lock.release());
  // The first round's create returned long before the lock was given up:
  // an exclusive create begun and not returned is the second one.
  const std::string entered =
      started_run::await_line([](const std::string& line) {
        return line.find("O_EXCL") != std::string::npos &&
               line.find(") = ") == std::string::npos;
      });
  ASSERT_NE(entered, "") << "the run never tried its exclusive create again:\n"
                         << started_run::trace();
  ASSERT_EQ(unlink("file_id.diz"), 0) << reason(errno);  // the second goes
  const std::string made = started_run::await_line([](const std::string& line) {
    return line.find("O_EXCL") != std::string::npos && creates(line) &&
           line.ends_with("(DELAYED)");
  });
  ASSERT_NE(made, "") << "the run's second exclusive create made nothing:\n"
                      << started_run::trace();
  ASSERT_EQ(rename("other", "file_id.diz"), 0) << reason(errno);
  ASSERT_EQ(lines_after(started_run::trace(), made),
            std::vector<std::string> {})
      << "the run went on before the other file was renamed over its own: "
         "the row tests nothing";
  EXPECT_EQ(run.status(), 103);
  EXPECT_EQ(read_file("run.out"), "");
  EXPECT_EQ(read_file("run.err"), no_room_message());
  struct stat left {};
  ASSERT_EQ(lstat("file_id.diz", &left), 0)
      << "the other file is gone; the run's calls:\n"
      << started_run::trace();
  EXPECT_EQ(left.st_ino, put.st_ino) << "the run's calls:\n"
                                     << started_run::trace();
}

// Takes a lease on file_id.diz in a child of the test, which, told that
// the lease breaks, does `on_break` (0 when done) and gives the lease up;
// its PID once the lease is held, else -1.
pid_t lessee_that(const std::function<int()>& on_break) {
  std::array<int, 2> held {-1, -1};
  if (pipe2(held.data(), O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t lessee = start_child([held, on_break] {
    sigset_t io {};
    (void)sigemptyset(&io);
    (void)sigaddset(&io, SIGIO);
    (void)sigprocmask(SIG_BLOCK, &io, nullptr);
    const int fd = open("file_id.diz", O_RDONLY | O_CLOEXEC);
    int got = 0;
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0 ||
        write(held[1], "l", 1) != 1 || sigwait(&io, &got) != 0 ||
        on_break() != 0 || fcntl(fd, F_SETLEASE, F_UNLCK) != 0) {
      return 1;
    }
    return close(fd) == 0 ? 0 : 2;
  });
  (void)close(held[1]);
  char byte = 0;
  const bool leased = read(held[0], &byte, 1) == 1;
  (void)close(held[0]);
  return leased ? lessee : -1;
}

// A run that waited in its open for another program's lease makes
// file_id.diz only by its exclusive create, signals held, and takes for its
// own only what that create made: the open that waits creates nothing, and
// its failure is the run's. strace holds the open that waits long enough
// for the lessee to do what the row says once its lease breaks (the third
// open of the name is that one).
TEST_F(TakeBack, AfterALeaseBreaks) {
  for (const std::string& why :
       {waits_unseen(), injection_refused(), lease_refused()}) {
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  const std::string other;  // another program's new file, still empty
  struct lease_row {
    const char* name;
    std::function<int()> on_break;
    std::string injection;  // besides the hold of the open that waits
    bool terminate;         // SIGTERM while the reservation is held
    int status;             // or the signal that ends the run
    std::string err;
    std::optional<std::string> diz;
  };
  const std::vector<lease_row> rows = {
      // The file the run then makes is made with signals held: a SIGTERM
      // leaves the whole text, never an empty file.
      {.name = "the lessee removes the file; SIGTERM as the run reserves",
       .on_break = [] { return unlink("file_id.diz"); },
       .injection = "inject=fallocate:delay_enter=" + until_detached,
       .terminate = true,
       .status = SIGTERM,
       .err = "",
       .diz = text},
      // A file the open that waits finds in the place of the leased one is
      // another's, though it is not the file the run saw, and empty.
      {.name = "the lessee renames another file over it; no room",
       .on_break = [] { return rename("other", "file_id.diz"); },
       .injection = no_room,
       .terminate = false,
       .status = 103,
       .err = no_room_message(),
       .diz = other},
      {.name = "the open that waits fails",
       .on_break = [] { return 0; },
       .injection = "inject=openat:error=EIO:when=3",
       .terminate = false,
       .status = 103,
       .err =
           tool_path() + ": cannot write 'file_id.diz': " + reason(EIO) + "\n",
       .diz = old_bytes},
  };
  for (const lease_row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = "row-" + std::to_string(&row - rows.data());
    std::filesystem::create_directory(dir);
    const entered_dir inside(dir);
    write_file("x.sfv", list);
    write_file("file_id.diz", old_bytes);
    write_file("other", other);
    const pid_t lessee = lessee_that(row.on_break);
    ASSERT_GT(lessee, 0) << "the lease was not taken";
    // A failure injected into the open that waits needs no hold of it.
    const bool fails = row.injection.starts_with("inject=openat");
    started_run run(
        {"-e", traced_calls, "-e",
         fails ? row.injection
               : "inject=openat:delay_enter=" + held_for_the_test + ":when=3",
         "-e", fails ? no_room : row.injection});
    if (!run.refused().empty()) {
      (void)kill(lessee, SIGKILL);
      (void)finish_child(lessee, "the lessee",
                         deadline_clock::now() + default_time_limit);
      GTEST_SKIP() << run.refused();
    }
    const int gave_up = finish_child(
        lessee, "the lessee", deadline_clock::now() + default_time_limit);
    EXPECT_TRUE(WIFEXITED(gave_up) && WEXITSTATUS(gave_up) == 0)
        << "the lessee did not do its part: " << gave_up;
    if (row.terminate) {
      const std::string reserving =
          started_run::await_line([](const std::string& line) {
            return line.starts_with("fallocate(") &&
                   line.find(") = ") == std::string::npos;
          });
      ASSERT_NE(reserving, "") << "the run never reserved:\n"
                               << started_run::trace();
      const std::optional<seen_in> seen = look_at(run.pid());
      ASSERT_TRUE(seen && seen->state == 't')
          << "the run is not held at '" << reserving << "'";
      ASSERT_EQ(kill(run.pid(), SIGTERM), 0) << reason(errno);
      run.detach();
      const std::optional<int> status = run.wait(default_time_limit);
      EXPECT_TRUE(status && WIFSIGNALED(*status) &&
                  WTERMSIG(*status) == row.status)
          << told(status);
    } else {
      EXPECT_EQ(run.status(), row.status);
    }
    EXPECT_EQ(read_file("run.out"), "");
    EXPECT_EQ(read_file("run.err"), row.err);
    EXPECT_EQ(read_file("file_id.diz"), row.diz) << "the run's calls:\n"
                                                 << started_run::trace();
  }
}
}  // namespace
}  // namespace dizdig::testing
