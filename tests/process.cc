// Starts the tool with the surroundings a test asks for, collects its
// status, output and error output within a time limit, and checks a row.
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace dizdig::testing {
namespace {

void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// Moves `fd` onto `target` in the child.
void place(int fd, int target) {
  if (fd != target) {
    must(dup2(fd, target) == target, "dup2");
    (void)close(fd);
  }
}

// Closes every descriptor above 2, whatever the test runner left open.
void close_other_descriptors() {
  std::vector<int> open_fds;
  DIR* dir = opendir("/proc/self/fd");
  must(dir != nullptr, "/proc/self/fd");
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    (void)std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > STDERR_FILENO && fd != dirfd(dir)) {
      open_fds.push_back(fd);
    }
  }
  (void)closedir(dir);
  for (const int fd : open_fds) {
    (void)close(fd);
  }
}

// Sets up the child's descriptors and limits as asked, and runs the tool.
[[noreturn]] void start_tool(const run_options& options,
                             const std::string& program,
                             std::vector<char*>& argv,
                             const std::array<int, 2>& in,
                             const std::array<int, 2>& out,
                             const std::array<int, 2>& err) {
  if (options.input) {
    place(in[0], STDIN_FILENO);
  } else {
    const int null = open("/dev/null", O_RDONLY);
    must(null >= 0, "/dev/null");
    place(null, STDIN_FILENO);
  }
  place(out[1], STDOUT_FILENO);
  place(err[1], STDERR_FILENO);
  if (options.close_stdin) {
    (void)close(STDIN_FILENO);
  }
  if (options.close_stdout) {
    (void)close(STDOUT_FILENO);
  }
  if (options.close_stderr) {
    (void)close(STDERR_FILENO);
  }
  if (options.close_other_descriptors) {
    close_other_descriptors();
  }
  if (!apply_limits(options.limits)) {
    constexpr std::string_view note = "test: a limit did not take\n";
    (void)!write(STDERR_FILENO, note.data(), note.size());
    _exit(125);
  }
  if (options.in_child) {
    options.in_child();
  }
  execv(options.wrapper.empty() ? program.c_str() : options.wrapper[0].c_str(),
        argv.data());
  _exit(127);
}

// argv[0] and the words after it: the wrapper's, then the tool's.
std::vector<std::string> command_words(const run_options& options,
                                       const std::string& program) {
  if (!options.wrapper.empty()) {
    std::vector<std::string> words = options.wrapper;
    words.push_back(program);
    words.insert(words.end(), options.args.begin(), options.args.end());
    return words;
  }
  std::vector<std::string> words;
  if (!options.no_argv0) {
    words.push_back(options.argv0.value_or(program));
    words.insert(words.end(), options.args.begin(), options.args.end());
  }
  return words;
}

// Pointers to `words` for execv, ended by a null pointer.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// Fills the stderr pipe, whose write end is `fd`, up to the room asked for
// and makes it non-blocking if asked; returns the bytes put in.
std::string prepare_stderr(const run_options& options, int fd,
                           std::size_t capacity) {
  std::string filler;
  if (options.stderr_room) {
    filler.assign(capacity - *options.stderr_room, '.');
    must(write(fd, filler.data(), filler.size()) ==
             static_cast<ssize_t>(filler.size()),
         "fill stderr");
  }
  if (options.stderr_nonblocking) {
    must(fcntl(fd, F_SETFL, O_NONBLOCK) == 0, "fcntl");
  }
  return filler;
}

// "the run of PROGRAM 'ARG'...", each word cut short for the message.
std::string describe(const std::string& program,
                     const std::vector<std::string>& args) {
  constexpr std::size_t shown = 60;
  std::string text = "the run of " + program;
  for (const std::string& arg : args) {
    text += " '" + arg.substr(0, shown) + "'";
    if (arg.size() > shown) {
      text += "... (" + std::to_string(arg.size()) + " bytes)";
    }
  }
  return text;
}

// Waits until `fd`, the read end of the tool's stderr, holds `capacity`
// bytes, or the tool has ended (then `status` is set), or the deadline.
void wait_until_full(pid_t child, int fd, std::size_t capacity,
                     deadline_clock::time_point deadline,
                     std::optional<int>& status) {
  while (deadline_clock::now() < deadline) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 &&
        static_cast<std::size_t>(queued) >= capacity) {
      return;
    }
    int ended = 0;
    if (waitpid(child, &ended, WNOHANG) == child) {
      status = ended;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stops the tool, sees it stopped, and lets it go on.
void stop_and_continue(pid_t child, std::optional<int>& status) {
  must(kill(child, SIGSTOP) == 0, "kill");
  int seen = 0;
  must(waitpid(child, &seen, WUNTRACED) == child, "waitpid");
  if (WIFSTOPPED(seen)) {
    must(kill(child, SIGCONT) == 0, "kill");
  } else {
    status = seen;
  }
}

// Collects stdout and stderr until both end or the deadline passes; with
// `slow`, stderr a little at a time, with a pause after each read.
void collect(std::array<pollfd, 2>& fds, run_outcome& outcome,
             deadline_clock::time_point deadline, bool slow) {
  constexpr std::size_t slow_read = 256;
  std::array<std::string*, 2> sinks = {&outcome.out, &outcome.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - deadline_clock::now());
    if (left.count() <= 0) {
      return;
    }
    const int ready =
        poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    must(ready >= 0, "poll");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      std::array<char, 65536> chunk {};
      const bool held = slow && i == 1;
      const ssize_t got =
          read(fds[i].fd, chunk.data(), held ? slow_read : chunk.size());
      if (held) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (got <= 0) {
        (void)close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
      }
    }
  }
}

// The tool's standard input, output and error, each a close-on-exec pipe:
// [0] is the end that reads, [1] the end that writes.
struct tool_pipes {
  std::array<int, 2> in {};
  std::array<int, 2> out {};
  std::array<int, 2> err {};
};

// A connected pair of stream sockets, [1] non-blocking with a send buffer
// of two PIPE_BUF writes, so that a write of PIPE_BUF bytes after another
// comes back short. (With the smallest buffer the kernel gives, each write
// is taken whole or not at all.)
std::array<int, 2> slow_socket() {
  std::array<int, 2> ends {};
  must(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0,
       "socketpair");
  const int room = PIPE_BUF;  // the kernel doubles it
  must(setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room) == 0,
       "SO_SNDBUF");
  must(fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  return ends;
}

tool_pipes open_pipes(const run_options& options) {
  tool_pipes pipes;
  for (std::array<int, 2>* ends : {&pipes.in, &pipes.out, &pipes.err}) {
    if (ends == &pipes.err && options.stderr_socket) {
      *ends = slow_socket();
    } else {
      must(pipe2(ends->data(), O_CLOEXEC) == 0, "pipe");
    }
  }
  return pipes;
}

// How many bytes the pipe of `fd` holds.
std::size_t pipe_capacity(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : 65536;
}

// Closes the pipe end `fd`, if it is open, and marks it closed.
void close_end(int& fd) {
  if (fd >= 0) {
    (void)close(fd);
    fd = -1;
  }
}

// Writes the tool's input, if any, into `fd` and closes it, so that the
// tool reads its end.
void feed(int& fd, const std::optional<std::string>& input) {
  if (input) {
    // Small inputs only: the pipe takes them whole.
    must(write(fd, input->data(), input->size()) ==
             static_cast<ssize_t>(input->size()),
         "write");
  }
  close_end(fd);
}

// Holds back the reading of stderr, whose read end is `fd`, as the options
// ask: until the pipe is full, and then stops and continues the tool.
// Returns the tool's wait status if it ended meanwhile.
std::optional<int> hold_stderr(pid_t child, const run_options& options, int fd,
                               std::size_t capacity,
                               deadline_clock::time_point deadline) {
  std::optional<int> status;
  if (fd < 0 || (!options.stderr_room && !options.stop_when_stderr_full)) {
    return status;
  }
  wait_until_full(child, fd, capacity, deadline, status);
  if (!status && options.hold_full_stderr.count() > 0) {
    std::this_thread::sleep_for(options.hold_full_stderr);
  }
  if (!status && options.stop_when_stderr_full &&
      deadline_clock::now() < deadline) {
    stop_and_continue(child, status);
  }
  return status;
}

// The exit status of a wait status, or 128 + the signal that ended it.
int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                : 128 + WTERMSIG(wait_status);
}

// Takes the bytes put into stderr before the run off the front of `err`,
// checking that they came out as they went in.
void take_filler(std::string& err, const std::string& filler) {
  if (filler.empty()) {
    return;
  }
  EXPECT_EQ(err.substr(0, filler.size()), filler)
      << "the bytes put into stderr before the run";
  err.erase(0, filler.size());
}

// A file as a run may leave it or change it.
struct file_state {
  struct stat info;
  std::optional<std::string> bytes;
};

std::optional<file_state> state_of(const std::string& name) {
  file_state state {};
  if (stat(name.c_str(), &state.info) != 0) {
    return std::nullopt;
  }
  state.bytes = read_file(name);
  return state;
}

void expect_kept(const kept_file& kept, const std::optional<file_state>& was,
                 const std::optional<file_state>& now) {
  SCOPED_TRACE("kept file " + kept.name);
  // A plain return: clang-tidy's optional check cannot see through ASSERT.
  if (!was.has_value() || !now.has_value()) {
    ADD_FAILURE() << (was.has_value() ? "missing after the run"
                                      : "missing before the run");
    return;
  }
  EXPECT_EQ(now->info.st_dev, was->info.st_dev);
  EXPECT_EQ(now->info.st_ino, was->info.st_ino);
  EXPECT_EQ(now->info.st_uid, was->info.st_uid);
  EXPECT_EQ(now->info.st_gid, was->info.st_gid);
  EXPECT_EQ(now->info.st_mode, was->info.st_mode);
  if (kept.what == keep::identity) {
    return;
  }
  EXPECT_EQ(now->info.st_size, was->info.st_size);
  EXPECT_EQ(now->bytes, was->bytes);
  if (kept.what == keep::all) {
    EXPECT_EQ(now->info.st_mtim.tv_sec, was->info.st_mtim.tv_sec);
    EXPECT_EQ(now->info.st_mtim.tv_nsec, was->info.st_mtim.tv_nsec);
  }
}

// The name the tool gives itself in messages.
std::string name_in_messages(const run_options& options) {
  std::string program = options.program.value_or(tool_path());
  if (!options.wrapper.empty()) {
    return program;
  }
  if (options.no_argv0) {
    return "dizdig";
  }
  const std::string name = options.argv0.value_or(program);
  return name.empty() ? "dizdig" : name;
}

std::string with_name(std::string text, const std::string& name) {
  for (std::size_t at = text.find('%'); at != std::string::npos;
       at = text.find('%', at + name.size())) {
    text.replace(at, 1, name);
  }
  return text;
}

// Runs `step`; true if it failed an ASSERT, and so may have stopped half
// way. Only the failures it adds count, not those of earlier rows.
bool fails_fatally(const std::function<void()>& step) {
  const ::testing::TestResult& result =
      *::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int before = result.total_part_count();
  step();
  for (int i = before; i < result.total_part_count(); ++i) {
    if (result.GetTestPartResult(i).fatally_failed()) {
      return true;
    }
  }
  return false;
}

// Checks one row; false if its run outlived its time limit. A row whose
// setup failed is not run: its directory is not what the row says.
bool check_row(const tool_case& row) {
  if (row.setup && fails_fatally(row.setup)) {
    ADD_FAILURE() << "the setup failed; the tool was not run";
    return true;
  }
  // A time long past, so that a rewrite within the same clock tick shows.
  const std::array<timespec, 2> past = {
      timespec {.tv_sec = 1000000000, .tv_nsec = 0},
      timespec {.tv_sec = 1000000000, .tv_nsec = 0}};
  std::vector<std::optional<file_state>> before;
  for (const kept_file& kept : row.kept) {
    if (kept.what == keep::all) {
      EXPECT_EQ(utimensat(AT_FDCWD, kept.name.c_str(), past.data(), 0), 0)
          << kept.name;
    }
    before.push_back(state_of(kept.name));
  }
  const run_outcome outcome = run_tool(row.options);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.err, with_name(row.err, name_in_messages(row.options)));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(read_file("file_id.diz"), row.diz);
  if (row.diz_mode) {
    struct stat made {};
    EXPECT_EQ(stat("file_id.diz", &made), 0);
    EXPECT_EQ(made.st_mode & 07777, *row.diz_mode) << "mode of file_id.diz";
  }
  for (std::size_t i = 0; i < row.kept.size(); ++i) {
    expect_kept(row.kept[i], before[i], state_of(row.kept[i].name));
  }
  if (row.after) {
    row.after();
  }
  return !outcome.killed;
}

}  // namespace

const std::string& tool_path() {
  static const std::string path = DIZDIG_BINARY;
  return path;
}

run_outcome run_tool(const run_options& options) {
  tool_pipes pipes = open_pipes(options);
  const std::size_t capacity = pipe_capacity(pipes.err[0]);
  const std::string filler = prepare_stderr(options, pipes.err[1], capacity);
  const std::string program = options.program.value_or(tool_path());
  std::vector<std::string> words = command_words(options, program);
  std::vector<char*> argv = argv_of(words);
  if (options.stderr_without_reader) {
    close_end(pipes.err[0]);
  }

  const deadline_clock::time_point deadline =
      deadline_clock::now() + options.time_limit;
  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child == 0) {
    start_tool(options, program, argv, pipes.in, pipes.out, pipes.err);
  }
  close_end(pipes.out[1]);
  close_end(pipes.err[1]);
  close_end(pipes.in[0]);
  feed(pipes.in[1], options.input);

  std::optional<int> status =
      hold_stderr(child, options, pipes.err[0], capacity, deadline);
  run_outcome outcome;
  std::array<pollfd, 2> fds = {pollfd {pipes.out[0], POLLIN, 0},
                               pollfd {pipes.err[0], POLLIN, 0}};
  collect(fds, outcome, deadline, options.stderr_socket);
  if (!status) {
    outcome.killed = deadline_clock::now() >= deadline;
    status = finish_child(child, describe(program, options.args), deadline);
  }
  for (pollfd& fd : fds) {
    close_end(fd.fd);
  }
  outcome.status = exit_status_of(*status);
  take_filler(outcome.err, filler);
  return outcome;
}

std::string short_socket_writes_refused(std::size_t bytes) {
  std::array<int, 2> ends = slow_socket();
  const std::string text(bytes, 'w');
  const ssize_t first = write(ends[1], text.data(), text.size());
  const ssize_t second = write(ends[1], text.data(), text.size());
  (void)close(ends[0]);
  (void)close(ends[1]);
  if (first > 0 && second > 0 && static_cast<std::size_t>(second) < bytes) {
    return "";
  }
  return "two writes of " + std::to_string(bytes) +
         " bytes to a stream socket with a small send buffer came back " +
         std::to_string(first) + " and " + std::to_string(second) +
         " here: the second not short";
}

void check_rows(const std::vector<tool_case>& rows) {
  const std::filesystem::path home = std::filesystem::current_path();
  std::vector<std::string> skipped;
  int count = 0;
  for (const tool_case& row : rows) {
    SCOPED_TRACE(row.name);
    std::string why = row.cannot_run ? row.cannot_run() : "";
    for (const limit& lim : row.options.limits) {
      if (why.empty()) {
        why = unenforced(lim);
      }
    }
    if (!why.empty()) {
      skipped.push_back(row.name + ": " + why);
      continue;
    }
    std::filesystem::path dir;
    do {
      dir = home / ("row-" + std::to_string(count++));
    } while (!std::filesystem::create_directory(dir));
    // Whatever the umask, so that a row that runs the tool as another user
    // (nobody) can enter its directory.
    using std::filesystem::perms;
    std::filesystem::permissions(
        dir, perms::owner_all | perms::group_read | perms::group_exec |
                 perms::others_read | perms::others_exec);
    std::filesystem::current_path(dir);
    const bool ended = check_row(row);
    std::filesystem::current_path(home);
    if (!ended) {
      ADD_FAILURE() << "the rows after one whose run was killed are left out";
      return;
    }
  }
  skip_naming("rows not run here:", skipped);
}

void skip_naming(const std::string& heading,
                 const std::vector<std::string>& left_out) {
  if (!left_out.empty()) {
    std::string message = heading;
    for (const std::string& text : left_out) {
      message += "\n  " + text;
    }
    GTEST_SKIP() << message;
  }
}

pid_t start_fifo_writer(const std::string& name, const std::string& bytes) {
  return start_child([name, bytes] {
    const int fd = open(name.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                   static_cast<ssize_t>(bytes.size());
    return ok ? 0 : 1;
  });
}

fifo_list fifo_list_of(const std::string& name, const std::string& bytes) {
  auto writer = std::make_shared<pid_t>(-1);
  return {.setup =
              [writer, name, bytes] {
                ASSERT_EQ(mkfifo(name.c_str(), 0600), 0) << reason(errno);
                *writer = start_fifo_writer(name, bytes);
              },
          .after =
              [writer] {
                EXPECT_EQ(
                    finish_child(*writer, "the writer of the FIFO list",
                                 deadline_clock::now() + default_time_limit),
                    0);
              }};
}

void old_diz() { write_file("file_id.diz", old_text); }

std::string cannot_read(const std::string& shown, int error) {
  return "%: cannot read '" + shown + "': " + reason(error) + "\n";
}

std::string cannot_write(const std::string& why) {
  return "%: cannot write 'file_id.diz': " + why + "\n";
}

std::string cannot_write(int error) { return cannot_write(reason(error)); }

void write_file(const std::string& name, std::string_view bytes) {
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  must(file.good(), "write_file");
}

std::optional<std::string> read_file(const std::string& name) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(name, ignored)) {
    return std::nullopt;
  }
  // A file far larger than any row lays out (an old file left at its
  // filesystem's largest size) is named by its size rather than read.
  constexpr std::uintmax_t most = std::uintmax_t {64} << 20;
  if (const std::uintmax_t size = std::filesystem::file_size(name, ignored);
      !ignored && size > most) {
    return "(" + std::to_string(size) + " bytes, not read)";
  }
  std::ifstream file(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::function<void()> no_file_at(const std::string& target) {
  return [target] {
    EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
    EXPECT_FALSE(std::filesystem::exists(target)) << target;
  };
}

std::optional<user> nobody() {
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr) {
    return std::nullopt;
  }
  return user {.uid = entry->pw_uid, .gid = entry->pw_gid};
}

bool become_nobody() {
  const std::optional<user> who = nobody();
  return who && setgroups(0, nullptr) == 0 && setgid(who->gid) == 0 &&
         setuid(who->uid) == 0;
}

std::string private_mounts_refused() {
  // Once for the process: its mounts then vanish with it.
  static const std::string why = []() -> std::string {
    if (geteuid() != 0) {
      return "needs root, for a private mount namespace";
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return "unshare(CLONE_NEWNS): " + reason(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "making the mounts private: " + reason(errno);
    }
    return "";
  }();
  return why;
}

std::string bind_mounts_refused() {
  if (std::string why = private_mounts_refused(); !why.empty()) {
    return why;
  }
  write_file("bind-probe-from", "");
  write_file("bind-probe-onto", "");
  std::string why;
  if (mount("bind-probe-from", "bind-probe-onto", nullptr, MS_BIND, nullptr) !=
      0) {
    why = "a bind mount was refused: " + reason(errno);
  } else if (umount2("bind-probe-onto", MNT_DETACH) != 0) {
    why = "a bind mount could not be undone: " + reason(errno);
  }
  (void)unlink("bind-probe-from");
  (void)unlink("bind-probe-onto");
  return why;
}

std::string reason(int error) { return std::strerror(error); }

void in_temp_dir::SetUp() {
  previous_ = std::filesystem::current_path();
  std::string pattern =
      (std::filesystem::temp_directory_path() / "dizdig-test-XXXXXX").string();
  must(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  dir_ = pattern;
  std::filesystem::current_path(dir_);
}

void in_temp_dir::TearDown() {
  std::filesystem::current_path(previous_);
  // A row may leave a folder without write or search access (mode 0555,
  // say), which an ordinary user cannot empty; its owner can give it back.
  std::error_code error;
  if (chmod(dir_.c_str(), S_IRWXU) != 0) {
    ADD_FAILURE() << "giving " << dir_
                  << " back to its owner: " << reason(errno);
  }
  for (auto entry = std::filesystem::recursive_directory_iterator(dir_, error);
       !error && entry != std::filesystem::recursive_directory_iterator();
       entry.increment(error)) {
    // Before the iterator goes into it; a symlink is never followed.
    if (entry->symlink_status().type() ==
            std::filesystem::file_type::directory &&
        chmod(entry->path().c_str(), S_IRWXU) != 0) {
      ADD_FAILURE() << "giving " << entry->path()
                    << " back to its owner: " << reason(errno);
    }
  }
  EXPECT_FALSE(error) << "going through " << dir_ << ": " << error.message();
  std::filesystem::remove_all(dir_, error);
  EXPECT_FALSE(error) << "removing " << dir_ << ": " << error.message();
}

}  // namespace dizdig::testing
