// Child processes of a test: each one is waited for with a time limit and
// killed past it, and the resource limits put on a child are first shown to
// take effect.
#ifndef DIZDIG_TESTS_CHILD_H
#define DIZDIG_TESTS_CHILD_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dizdig::testing {

using deadline_clock = std::chrono::steady_clock;

/// How long a run of the tool, or any other child, may take.
inline constexpr std::chrono::seconds default_time_limit {10};

/// Forks a child that runs `body` and exits with what it returns.
pid_t start_child(const std::function<int()>& body);

/// Waits for `child` until `deadline` and returns its wait status. Past the
/// deadline the child is killed, the test fails with a message naming
/// `what`, and the status of the killed child is returned.
int finish_child(pid_t child, const std::string& what,
                 deadline_clock::time_point deadline);

/// Runs `body` in a child within `time_limit` and returns its wait status.
int run_child(const std::string& what, const std::function<int()>& body,
              std::chrono::seconds time_limit = default_time_limit);

/// A resource limit put on a child.
struct limit {
  int resource;     ///< RLIMIT_STACK, RLIMIT_AS, RLIMIT_NOFILE or RLIMIT_FSIZE
  rlim_t value;     ///< the soft limit, and the hard one unless `hard` is set
  rlim_t hard = 0;  ///< the hard limit, when above `value`; 0: `value`
};

/// The name of a limit's resource, as in "RLIMIT_STACK".
std::string resource_name(int resource);

/// Sets `limits` in the calling child; false unless getrlimit then reports
/// each of them, soft and hard.
bool apply_limits(const std::vector<limit>& limits);

/// Why `lim` cannot be relied on here (the system accepts it and does not
/// apply it: qemu-user with RLIMIT_AS and RLIMIT_STACK), or "" when a probe
/// child shows that it takes effect.
std::string unenforced(const limit& lim);

}  // namespace dizdig::testing

#endif  // DIZDIG_TESTS_CHILD_H
