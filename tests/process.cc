// Starts the tool with the surroundings a test asks for and collects its
// status, output and error output.
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace

const std::string& tool_path() {
  static const std::string path = DIZDIG_BINARY;
  return path;
}

run_outcome run_tool(const run_options& options) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  std::array<int, 2> in{};
  must(pipe2(out.data(), O_CLOEXEC) == 0, "pipe");
  must(pipe2(err.data(), O_CLOEXEC) == 0, "pipe");
  must(pipe2(in.data(), O_CLOEXEC) == 0, "pipe");

  const std::string program = options.program.value_or(tool_path());
  std::vector<std::string> words;
  if (!options.no_argv0) {
    words.push_back(options.argv0.value_or(program));
    words.insert(words.end(), options.args.begin(), options.args.end());
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  if (options.stderr_without_reader) {
    (void)close(err[0]);
    err[0] = -1;
  }
  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child == 0) {
    if (options.input) {
      place(in[0], 0);
    } else {
      const int null = open("/dev/null", O_RDONLY);
      must(null >= 0, "/dev/null");
      place(null, 0);
    }
    place(out[1], 1);
    place(err[1], 2);
    if (options.close_stdin) {
      (void)close(0);
    }
    if (options.close_stdout) {
      (void)close(1);
    }
    if (options.close_stderr) {
      (void)close(2);
    }
    if (options.in_child) {
      options.in_child();
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  (void)close(out[1]);
  (void)close(err[1]);
  (void)close(in[0]);
  if (options.input) {
    // Small inputs only: the pipe takes them whole.
    must(write(in[1], options.input->data(), options.input->size()) ==
             static_cast<ssize_t>(options.input->size()),
         "write");
  }
  (void)close(in[1]);

  run_outcome outcome;
  std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0},
                               pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&outcome.out, &outcome.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    must(poll(fds.data(), fds.size(), -1) >= 0, "poll");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      std::array<char, 65536> chunk{};
      const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
      if (got <= 0) {
        (void)close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
      }
    }
  }
  int status = 0;
  must(waitpid(child, &status, 0) == child, "waitpid");
  outcome.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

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
  std::ifstream file(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool become_nobody() {
  constexpr gid_t nobody_group = 65534;
  constexpr uid_t nobody_user = 65534;
  return setgroups(0, nullptr) == 0 && setgid(nobody_group) == 0 &&
         setuid(nobody_user) == 0;
}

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
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace dizdig::testing
