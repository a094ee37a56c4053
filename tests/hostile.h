// Surroundings that a careful writer must survive: failures injected into
// its system calls, full and copy-on-write filesystems, kernel settings put
// in place for one test and back afterwards.
#ifndef DIZDIG_TESTS_HOSTILE_H
#define DIZDIG_TESTS_HOSTILE_H

#include <sys/types.h>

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

/// In a child, before exec: turns off LeakSanitizer, which stops the
/// process with ptrace to look for leaks, as a process that strace traces
/// cannot be. The leak check is left to the runs without strace.
void without_leak_check();

/// The complaint of strace's own in `err`, the stderr of a run under it
/// (a line that begins "strace: "), or "".
std::string strace_complaint(const std::string& err);

/// Whether the tests run under qemu-user, whose QEMU_LD_PREFIX tells where
/// the target's loader is: there a run of the tool costs the emulator's
/// start-up, a hundred times a native one, and the emulator says on stderr
/// when a signal dumps core.
bool under_qemu();

/// Why failures cannot be injected into the tool's calls with strace here
/// (strace missing, tracing refused), or "" once a probe has shown an
/// injected failure to reach the tool. A tool that misbehaves in the probe
/// (a wrong status or message) fails the test that asks.
std::string injection_refused();

/// The words that run the tool under strace, its output discarded, tracing
/// the calls of `trace` (strace's trace= set) made on the files at `paths`
/// and answering each as one of `injections` says ("write:error=EIO"), with
/// `environment` ("NAME=VALUE") for the tool alone; `args` are the tool's
/// words after argv[0].
std::vector<std::string> strace_words(
    const std::vector<std::string>& paths, const std::string& trace,
    const std::vector<std::string>& injections,
    const std::vector<std::string>& args,
    const std::vector<std::string>& environment = {});

/// Replaces the calling child with the tool, run under strace with `call`
/// (one system call or several, comma-separated) failing with `error` (as
/// "EIO") whenever it is made on `path`, an absolute path without symlinks;
/// `args` are the tool's words after argv[0]. `error` may go on with more
/// of strace's injection, as "EIO:delay_exit=500000" (microseconds), and
/// may be "delay_enter=500000" alone, for a call held but not failed, or
/// "retval=0", for a call that seems to succeed having done nothing.
[[noreturn]] void exec_injected(const std::string& call,
                                const std::string& error,
                                const std::string& path,
                                const std::vector<std::string>& args);

/// Writes the file `name` until the filesystem of the current directory is
/// full, then gives back `pages` of its pages; fails the test unless the
/// filesystem then has exactly `pages` free blocks.
void fill_leaving(const char* name, std::size_t pages);

/// Mounts a tmpfs of `kilobytes` on `dir`, in the test's private mounts.
void mount_small_tmpfs(const char* dir, std::size_t kilobytes = 64);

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
/// loop device over the image `image` of `megabytes`, at `dir`, with the
/// mount options `options` (as "compress=zstd") if any; returns why it
/// cannot, or "".
std::string mount_image(const std::string& type,
                        const std::vector<std::string>& mkfs,
                        const std::string& image, std::size_t megabytes,
                        const std::string& dir,
                        const std::string& options = "");

/// A new image file `image` of `megabytes`, made into a filesystem by
/// `mkfs` (with its options); returns why it cannot be, or "".
std::string make_image(const std::vector<std::string>& mkfs,
                       const std::string& image, std::size_t megabytes);

/// A loop device over an image file, held open by the object and set to
/// detach itself once nothing holds it open any more.
class loop_device {
 public:
  loop_device() = default;
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  ~loop_device();

  /// Sets up a free loop device over `image`; returns why it cannot, or "".
  std::string attach(const std::string& image);
  /// The device's path, as "/dev/loop3".
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

/// A FUSE filesystem's program, run in the foreground as a child of the
/// test and mounted at a folder; the object unmounts it and waits for the
/// program to end, within the default time limit (past it, the program is
/// killed and the test fails).
class fuse_mount {
 public:
  fuse_mount() = default;
  fuse_mount(const fuse_mount&) = delete;
  fuse_mount& operator=(const fuse_mount&) = delete;
  ~fuse_mount();

  /// Starts the program `words[0]` with its words, which name `dir` as its
  /// mount point, its output going to the file `log`, and waits until
  /// `dir` is a FUSE mount; returns why it is not (the program missing, or
  /// ended early: its log then follows), or "".
  std::string start(const std::vector<std::string>& words,
                    const std::string& dir, const std::string& log);

 private:
  std::string dir_;
  pid_t program_ = -1;
  bool mounted_ = false;
};

/// Why no FUSE filesystem can be mounted here (no private mounts, no
/// /dev/fuse), or "".
std::string fuse_refused();

/// A mount the test made at `dir`, unmounted when the object leaves its
/// scope, however it leaves; a loop device that mount(8) set up for it goes
/// with it once nothing is left inside.
class mounted {
 public:
  explicit mounted(std::string dir) : dir_(std::move(dir)) {}
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;
  ~mounted();

 private:
  std::string dir_;
};

/// The current directory changed to `dir` for the life of the object, and
/// back to the one before afterwards.
class entered_dir {
 public:
  explicit entered_dir(const std::string& dir);
  entered_dir(const entered_dir&) = delete;
  entered_dir& operator=(const entered_dir&) = delete;
  ~entered_dir();

 private:
  std::string previous_;
};

/// The filesystem of the current directory filled again and again, each
/// time but for a given number of pages. One file takes all but `slack`
/// pages at the start; files of one page each take the rest at every fill,
/// and are given back whole: btrfs frees no block of an extent that a file
/// still partly holds. They are made empty beforehand, since XFS can refuse
/// a new inode on a full disk before it refuses a data block.
class full_disk {
 public:
  explicit full_disk(std::size_t slack);
  full_disk(const full_disk&) = delete;
  full_disk& operator=(const full_disk&) = delete;
  ~full_disk();

  /// Gives back every page the one-page files hold, for a new layout.
  void empty();

  /// Writes pages until the filesystem refuses a one-page write, even
  /// once all is synced, then gives back `pages` of them and syncs; fails
  /// the test unless statvfs then shows exactly `pages` blocks more
  /// available than when it was full.
  void leave(std::size_t pages);

  /// The blocks statvfs showed available when the disk was full at the
  /// last fill: XFS holds some back for the maps of delayed allocations.
  std::size_t held_back() const { return held_back_; }

 private:
  void take(std::size_t slack);
  std::string page_name(std::size_t index) const;

  int dir_ = -1;             ///< the filesystem's directory of the files
  std::size_t page_ = 0;     ///< the filesystem's block size
  std::string page_bytes_;   ///< what each one-page file holds
  std::size_t files_ = 0;    ///< how many one-page files there are
  std::size_t holding_ = 0;  ///< files [0, holding_) hold a page each
  std::size_t held_back_ = 0;
};

/// Where every test process on the kernel that changes a setting under
/// /proc/sys takes its lock and keeps its journal. A test of the journal
/// itself, which holds the suite's lock throughout, passes names of its own
/// and a step to stop at.
struct sysctl_places {
  /// A name in the abstract namespace of UNIX sockets, which every root on
  /// the kernel shares (a chroot's too), and which the kernel frees when
  /// the socket closes, however its holder ends.
  std::string lock = "dizdig-test-sysctl";
  /// The values found before a change, written down (whole, by a rename)
  /// before anything is changed and removed once they are back. /dev/shm
  /// is a tmpfs on Debian, which a reboot empties as it resets the
  /// settings, and which a chroot shares once it is bound in.
  std::string journal = "/dev/shm/dizdig-test-sysctl.journal";
  /// Called at each step that a kill may follow: "journal written",
  /// "changed N" and "put back N", N counted from 1.
  std::function<void(const std::string&)> at;
};

/// Settings under /proc/sys (as "fs/protected_symlinks") put in place for
/// the life of the object and back as they were afterwards, whatever
/// happens in between. Every test process on the kernel that changes one,
/// in any root, holds a lock, so that two tests never save each other's
/// values; a setting found changed at the end, by a process outside the
/// lock, fails the test with that reason. A process killed before it puts
/// its settings back leaves their old values in the journal: whoever takes
/// the lock next puts them back first (so does the suite's last step), and
/// removes it. A journal that is not whole, or that root did not write
/// alone, is left as it is and fails the test that finds it. Only root
/// changes settings, so only root takes the lock or writes a journal.
class sysctl_settings {
 public:
  explicit sysctl_settings(
      const std::vector<std::pair<std::string, std::string>>& wanted,
      sysctl_places places = {});
  sysctl_settings(const sysctl_settings&) = delete;
  sysctl_settings& operator=(const sysctl_settings&) = delete;
  ~sysctl_settings();

  /// Why the settings could not be put in place, or "" when each was
  /// written and read back.
  const std::string& refused() const { return refused_; }

  /// Writes down the settings `names` as they are now, for a holder of the
  /// lock that will change them by other means: a kill from then on leaves
  /// the journal, and the values are put back at the end as for a change
  /// of this object's own. "" once written, else why not.
  std::string journal_as_found(const std::vector<std::string>& names);

 private:
  /// A setting changed: its path, the value it had, the one put in place.
  struct setting {
    std::string path;
    std::string old;
    std::string wanted;
  };
  /// Puts back the settings of a journal left by a killed process and
  /// removes it; false, with `refused_` set, if it cannot.
  bool put_back_journal();
  void step(const std::string& name) const;

  sysctl_places places_;
  int lock_ = -1;  ///< the socket bound to the lock's name, held
  bool journaled_ = false;
  std::vector<setting> saved_;
  std::string refused_;
};

}  // namespace dizdig::testing

#endif  // DIZDIG_TESTS_HOSTILE_H
