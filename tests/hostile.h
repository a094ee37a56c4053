// Surroundings that a careful writer must survive: failures injected into
// its system calls, full and copy-on-write filesystems, kernel settings put
// in place for one test and back afterwards.
#ifndef DIZDIG_TESTS_HOSTILE_H
#define DIZDIG_TESTS_HOSTILE_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dizdig::testing {

/// Replaces the calling child with the program `words[0]`, given `words`
/// as its argv; ends the child with 127 if it cannot.
[[noreturn]] void exec_words(const std::vector<std::string>& words);

/// Runs the program `words[0]` with its arguments, its output thrown away,
/// within the default time limit; returns its exit status, or -1.
int run_command(const std::vector<std::string>& words);

/// The complaint of strace's own in `err`, the stderr of a run under it
/// (a line that begins "strace: "), or "".
std::string strace_complaint(const std::string& err);

/// Why failures cannot be injected into the tool's calls with strace here
/// (strace missing, tracing refused), or "" once a probe has shown an
/// injected failure to reach the tool. A tool that misbehaves in the probe
/// (a wrong status or message) fails the test that asks.
std::string injection_refused();

/// Replaces the calling child with the tool, run under strace with `call`
/// (one system call or several, comma-separated) failing with `error` (as
/// "EIO") whenever it is made on `path`, an absolute path without symlinks;
/// `args` are the tool's words after argv[0].
[[noreturn]] void exec_injected(const std::string& call,
                                const std::string& error,
                                const std::string& path,
                                const std::vector<std::string>& args);

/// Writes the file `name` until the filesystem of the current directory is
/// full, then gives back `pages` of its pages; fails the test unless the
/// filesystem then has exactly `pages` free blocks.
void fill_leaving(const char* name, std::size_t pages);

/// Mounts a tmpfs of 64 KiB on `dir`, in the test's private mounts.
void mount_small_tmpfs(const char* dir);

/// A row's setup: enters a new small tmpfs at "small", lays out x.sfv
/// holding `list` and, if given, file_id.diz holding `old`, and fills the
/// rest but `pages`.
std::function<void()> on_small_tmpfs(const std::string& list,
                                     const std::optional<std::string>& old,
                                     std::size_t pages);

/// A row's after-step: leaves the mount `dir`, entered from its parent,
/// and unmounts it.
void leave_mount(const char* dir);

/// Why no tmpfs of the test's own can be mounted here, or "".
std::string tmpfs_refused();

/// Mounts a new filesystem of `type` made by `mkfs` (with its options) on a
/// loop device over the image `image` of `megabytes`, at `dir`; returns why
/// it cannot, or "".
std::string mount_image(const std::string& type,
                        const std::vector<std::string>& mkfs,
                        const std::string& image, std::size_t megabytes,
                        const std::string& dir);

/// Settings under /proc/sys (as "fs/protected_symlinks") put in place for
/// the life of the object and back as they were afterwards, whatever
/// happens in between. Every test process on the kernel that changes one,
/// in any root, holds a lock, so that two tests never save each other's
/// values; a setting found changed at the end, by a process outside the
/// lock, fails the test with that reason.
class sysctl_settings {
 public:
  explicit sysctl_settings(
      const std::vector<std::pair<std::string, std::string>>& wanted);
  sysctl_settings(const sysctl_settings&) = delete;
  sysctl_settings& operator=(const sysctl_settings&) = delete;
  ~sysctl_settings();

  /// Why the settings could not be put in place, or "" when each was
  /// written and read back.
  const std::string& refused() const { return refused_; }

 private:
  /// A setting changed: its path, the value it had, the one put in place.
  struct setting {
    std::string path;
    std::string old;
    std::string wanted;
  };
  int lock_ = -1;       ///< the socket bound to the lock's name, held
  int lock_file_ = -1;  ///< the lock file, held
  std::vector<setting> saved_;
  std::string refused_;
};

}  // namespace dizdig::testing

#endif  // DIZDIG_TESTS_HOSTILE_H
