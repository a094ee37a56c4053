// Forks, waits with a time limit, and shows that a resource limit bites.
#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace dizdig::testing {
namespace {

// Exit statuses of a probe child.
constexpr int probe_bites = 0;
constexpr int probe_not_set = 3;      // getrlimit does not report the limit
constexpr int probe_not_applied = 4;  // the limit is reported, not applied
constexpr int probe_failed = 5;       // the probe itself could not be made

// Touches `bytes` of stack below the caller, a frame at a time. Each frame
// is handed to the next call, so that no compiler can fold them into one.
// Not instrumented by AddressSanitizer, whose fake stack (on by default with
// g++ 14) would otherwise put each frame on the heap, away from the stack
// that the limit bounds.
[[gnu::noinline, gnu::no_sanitize_address]] int touch_stack(
    std::size_t bytes, const volatile char* caller) {
  volatile char frame[1024];
  frame[0] = caller[0];
  frame[sizeof frame - 1] = 1;
  if (bytes <= sizeof frame) {
    return frame[0];
  }
  return touch_stack(bytes - sizeof frame, frame) + frame[sizeof frame - 1];
}

// How far the stack already reaches below the current frame, or 0 if the
// stack mapping cannot be found or the frame is not in it. The frame's
// address is the machine's own, not a local's, which AddressSanitizer may
// keep on its fake stack.
std::size_t stack_mapped_below_here() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.ends_with("[stack]")) {
      std::uintptr_t low = 0;
      std::uintptr_t high = 0;
      const char* const end = line.data() + line.size();
      const auto [dash, low_error] = std::from_chars(line.data(), end, low, 16);
      if (low_error != std::errc() || dash == end || *dash != '-' ||
          std::from_chars(dash + 1, end, high, 16).ec != std::errc()) {
        return 0;
      }
      const auto here =
          reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
      return here > low && here <= high ? here - low : 0;
    }
  }
  return 0;
}

// Whether the limit bites in this process, for the limits whose probe
// leaves the process alive.
int probe_in_place(const limit& lim) {
  switch (lim.resource) {
    case RLIMIT_NOFILE:
      return fcntl(STDIN_FILENO, F_DUPFD, static_cast<int>(lim.value)) < 0 &&
                     errno == EINVAL
                 ? probe_bites
                 : probe_not_applied;
    case RLIMIT_FSIZE: {
      (void)std::signal(SIGXFSZ, SIG_IGN);
      const int fd = open("rlimit-probe", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || unlink("rlimit-probe") != 0) {
        return probe_failed;
      }
      const std::string bytes(static_cast<std::size_t>(lim.value) + 1, 'p');
      const ssize_t done = write(fd, bytes.data(), bytes.size());
      const bool cut = done == static_cast<ssize_t>(lim.value) ||
                       (done < 0 && errno == EFBIG && lim.value == 0);
      return cut ? probe_bites : probe_not_applied;
    }
    case RLIMIT_AS: {
      // More than the whole space allowed: it cannot fit under the limit.
      const std::size_t size = static_cast<std::size_t>(lim.value) + 4096;
      void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      return mapped == MAP_FAILED ? probe_bites : probe_not_applied;
    }
    default:
      return probe_failed;
  }
}

// A child under the stack limit touches more stack than the limit allows,
// and more than is mapped already, and must die of it; a child without the
// limit touches as much and lives.
std::string stack_unenforced(const limit& lim) {
  const std::size_t depth =
      std::max(stack_mapped_below_here(), static_cast<std::size_t>(lim.value)) +
      std::size_t {256} * 1024;
  const auto touch = [&lim, depth](bool limited) {
    return [&lim, depth, limited]() -> int {
      (void)std::signal(SIGSEGV, SIG_DFL);  // no sanitizer's report
      if (limited && !apply_limits({lim})) {
        return probe_not_set;
      }
      const volatile char start = 1;
      return touch_stack(depth, &start) > 0 ? probe_bites : probe_failed;
    };
  };
  const int limited = run_child("a probe of RLIMIT_STACK", touch(true));
  if (WIFEXITED(limited) && WEXITSTATUS(limited) == probe_not_set) {
    return "RLIMIT_STACK is not enforced here: getrlimit does not report " +
           std::to_string(lim.value) + " after setrlimit";
  }
  if (!WIFSIGNALED(limited) || WTERMSIG(limited) != SIGSEGV) {
    return "RLIMIT_STACK is not enforced here: a child under " +
           std::to_string(lim.value) + " bytes of stack touched " +
           std::to_string(depth) + " bytes and lived";
  }
  const int control = run_child("a probe of the stack", touch(false));
  if (!WIFEXITED(control) || WEXITSTATUS(control) != probe_bites) {
    return "RLIMIT_STACK cannot be shown to take effect here: touching " +
           std::to_string(depth) + " bytes of stack fails even without it";
  }
  return "";
}

}  // namespace

pid_t start_child(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    std::abort();
  }
  if (child == 0) {
    _exit(body());
  }
  return child;
}

int finish_child(pid_t child, const std::string& what,
                 deadline_clock::time_point deadline) {
  int status = 0;
  while (true) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      return status;
    }
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid for " << what << ": " << std::strerror(errno);
      return -1;
    }
    if (deadline_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  (void)kill(child, SIGKILL);
  (void)waitpid(child, &status, 0);
  ADD_FAILURE() << what << " did not end within its time limit and was killed";
  return status;
}

int run_child(const std::string& what, const std::function<int()>& body,
              std::chrono::seconds time_limit) {
  const deadline_clock::time_point deadline =
      deadline_clock::now() + time_limit;
  return finish_child(start_child(body), what, deadline);
}

std::string resource_name(int resource) {
  switch (resource) {
    case RLIMIT_STACK:
      return "RLIMIT_STACK";
    case RLIMIT_AS:
      return "RLIMIT_AS";
    case RLIMIT_NOFILE:
      return "RLIMIT_NOFILE";
    case RLIMIT_FSIZE:
      return "RLIMIT_FSIZE";
    default:
      return "resource " + std::to_string(resource);
  }
}

bool apply_limits(const std::vector<limit>& limits) {
  for (const limit& lim : limits) {
    const rlimit wanted {
        .rlim_cur = lim.value,
        .rlim_max = lim.hard > lim.value ? lim.hard : lim.value};
    rlimit now {};
    if (setrlimit(lim.resource, &wanted) != 0 ||
        getrlimit(lim.resource, &now) != 0 || now.rlim_cur != wanted.rlim_cur ||
        now.rlim_max != wanted.rlim_max) {
      return false;
    }
  }
  return true;
}

std::string unenforced(const limit& lim) {
  const std::string name = resource_name(lim.resource);
  if (lim.resource == RLIMIT_STACK) {
    return stack_unenforced(lim);
  }
  const int status = run_child("a probe of " + name, [&lim] {
    return apply_limits({lim}) ? probe_in_place(lim) : probe_not_set;
  });
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (code) {
    case probe_bites:
      return "";
    case probe_not_set:
      return name + " is not enforced here: getrlimit does not report " +
             std::to_string(lim.value) + " after setrlimit";
    case probe_not_applied:
      return name + " is not enforced here: getrlimit reports " +
             std::to_string(lim.value) + ", and a probe went past it";
    default:
      return name + " cannot be shown to take effect here: its probe failed";
  }
}

}  // namespace dizdig::testing
