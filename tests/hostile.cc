// Fault injection through strace, filled and loop-mounted filesystems, and
// kernel settings changed for one test.
#include "hostile.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "process.h"

namespace dizdig::testing {
namespace {

// Makes system calls fail, disks run full and kernel settings differ for one test. A failing call
// comes from exec'ing the tool under strace in a child process; a full disk from taking blocks
// until a write is refused, then giving an exact number back. Helpers that depend on the machine
// return the reason they cannot work as text, with "" for success, so a caller can tell an unfit
// machine from a broken tool. Kernel settings go through a fixed order: lock, put back a killed
// run's journal, write a new journal, change, restore, remove the journal, unlock.
constexpr const char* strace_path = "/usr/bin/strace";
constexpr const char* mount_path = "/usr/bin/mount";
// statfs's f_type of a FUSE filesystem, on a block device or not.
constexpr std::int64_t fuse_magic = 0x65735546;
// How long a test waits for another to give the lock up.
constexpr std::chrono::seconds sysctl_lock_wait(60);

// The name takes slashes, not the dots of sysctl(8): "fs/protected_fifos" gives
// "/proc/sys/fs/protected_fifos".
std::string proc_sys(const std::string& name) { return "/proc/sys/" + name; }

// The kernel ends a setting with a newline, which is stripped so that the result compares equal to
// a value as a test writes it. Tabs inside a value stay. An empty setting gives "", while one that
// cannot be opened gives nothing.
std::optional<std::string> read_setting(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    return std::nullopt;
  }
  std::string value(std::istreambuf_iterator<char>(file), {});
  while (!value.empty() && value.back() == '\n') {
    value.pop_back();
  }
  return value;
}

// Binds a new socket to the abstract name `name`, waiting while another
// socket holds it; returns the socket, or -1 with `why` set.
int bind_abstract(std::string_view name, std::string& why) {
  // The bound socket is the lock: the kernel frees an abstract name when its last descriptor
  // closes, so a killed test leaves no stale lock behind. Close-on-exec keeps a program that a
  // test starts from holding it on.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "no UNIX socket: " + reason(errno);
    return -1;
  }
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the name is abstract, with no file behind it.
  std::copy(name.begin(), name.end(), std::begin(address.sun_path) + 1);
  // The length is part of an abstract name, so it must stop at the last character: "abc" takes the
  // two bytes of sun_family, the leading NUL and three letters, 6 in all. Passing the full
  // structure's size would name a different socket. A name may have at most 107 bytes, as sun_path
  // holds 108.
  const auto size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto deadline = deadline_clock::now() + sysctl_lock_wait;
  while (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    // Only a name in use is worth waiting for; another error ends the wait at once. The bind is
    // tried again every 10 ms until the deadline.
    if (errno != EADDRINUSE || deadline_clock::now() > deadline) {
      why = "cannot take the lock @" + std::string(name) + ": " + reason(errno);
      (void)close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// The value goes out in one write, since the kernel parses a setting per write and a second piece
// would count as a value of its own. A short write is a failure.
bool write_setting(const std::string& path, const std::string& value) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, value.data(), value.size()) ==
                  static_cast<ssize_t>(value.size());
  // The close comes first in the condition so that it also runs after a failed write.
  return close(fd) == 0 && ok;
}

// A journal's first line; its last is "end N", N the count of settings.
constexpr std::string_view journal_heading = "dizdig test sysctl journal\n";

// A journal's lines in its order: a setting's path, a tab, its old value.
std::string journal_text(
    const std::vector<std::pair<std::string, std::string>>& old) {
  std::string text(journal_heading);
  for (const auto& [path, value] : old) {
    text.append(path).append("\t").append(value).append("\n");
  }
  return text + "end " + std::to_string(old.size()) + "\n";
}

// The settings of a whole journal, or nothing: cut short, with a line after
// its end, or naming a file outside /proc/sys.
std::optional<std::vector<std::pair<std::string, std::string>>> journal_lines(
    std::string_view text) {
  if (!text.starts_with(journal_heading)) {
    return std::nullopt;
  }
  text.remove_prefix(journal_heading.size());
  std::vector<std::pair<std::string, std::string>> old;
  while (true) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The count must match the settings read so far. After one setting "end 1" ends the journal,
    // while "end 2" falls through to the search for a tab, has none and refuses the whole text.
    if (line == "end " + std::to_string(old.size())) {
      if (!text.empty()) {
        return std::nullopt;
      }
      return old;
    }
    // Only the first tab splits the line, so a value with tabs of its own survives: a path
    // followed by "32768", a tab and "60999" gives both numbers as one value.
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view path = line.substr(0, tab);
    // The paths are later written to as root, so one that climbs out by "/.." is refused even
    // though it starts rightly.
    if (!path.starts_with("/proc/sys/") ||
        path.find("/..") != std::string_view::npos) {
      return std::nullopt;
    }
    old.emplace_back(path, line.substr(tab + 1));
  }
}

// The folder of `path`, synced, so that a rename or unlink in it lasts.
void sync_folder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    (void)close(fd);
  }
}

// Writes `text` whole at `path`: into a new file beside it, synced, then
// renamed over it, so that a kill at any moment leaves the old journal or
// the new one. Returns why it could not, or "".
std::string write_journal(const std::string& path, const std::string& text) {
  const std::string part = path + ".new";
  // One a killed writer left: under the lock, nobody else writes it.
  if (unlink(part.c_str()) != 0 && errno != ENOENT) {
    return "removing " + part + ": " + reason(errno);
  }
  // O_EXCL and O_NOFOLLOW make the open fail if something took the name after the unlink above, so
  // the journal is never written through somebody else's file or link.
  const int fd = open(
      part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Readable by all, so that a suite run as another user finds it; fchmod,
  // as a umask would take the bits away.
  if (fd < 0 || fchmod(fd, 0644) != 0) {
    // The close may overwrite errno, so the reason is kept first.
    const int error = errno;
    if (fd >= 0) {
      (void)close(fd);
    }
    return "making " + part + ": " + reason(error);
  }
  std::string_view left = text;
  // A write may take only part of the text, so the rest is offered again until nothing is left.
  while (!left.empty()) {
    const ssize_t done = write(fd, left.data(), left.size());
    if (done < 0) {
      const int error = errno;
      (void)close(fd);
      return "writing " + part + ": " + reason(error);
    }
    left.remove_prefix(static_cast<std::size_t>(done));
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the journal's name
  // on a file without its contents.
  if (fsync(fd) != 0 || close(fd) != 0) {
    return "syncing " + part + ": " + reason(errno);
  }
  if (rename(part.c_str(), path.c_str()) != 0) {
    return "renaming " + part + ": " + reason(errno);
  }
  sync_folder(path);
  return "";
}

}  // namespace

// Replaces the process and does not return. The first word must be a path, as execv does not
// search PATH. The words are copied because execv wants writable strings, and the copy is not
// touched once argv points into it. A failed exec ends with 127 through _exit, which skips the
// exit handlers and buffered output inherited from the parent.
void exec_words(const std::vector<std::string>& words) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (std::string& word : copy) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Returns the exit status, or -1 if a signal ended the command. Two values come from the child
// before the command runs: 126 if its output could not be sent to /dev/null, and 127 from
// exec_words if the exec failed.
int run_command(const std::vector<std::string>& words) {
  const int status = run_child(words.front(), [&words] {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0) {
      return 126;
    }
    exec_words(words);
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Finds the first line that starts with the mark and returns it without its newline; the same
// words further along a line do not count. A last line with no newline ends at the text's size,
// and the step past it ends the loop.
std::string strace_complaint(const std::string& err) {
  constexpr std::string_view mark = "strace: ";
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    if (err.compare(at, mark.size(), mark) == 0) {
      return err.substr(at, end - at);
    }
    at = end + 1;
  }
  return "";
}

bool under_qemu() { return std::getenv("QEMU_LD_PREFIX") != nullptr; }

std::string injection_refused() {
  struct probe {
    std::string refused;  // failures cannot be injected here
    std::string fault;    // the tool misbehaved in the probe
  };
  // A static local, so the probe runs once per process and later calls reuse its answer.
  static const probe seen = []() -> probe {
    if (access(strace_path, X_OK) != 0) {
      return {
          .refused = std::string(strace_path) + " is missing (Debian's strace)",
          .fault = ""};
    }
    // The tool's open of its list made to fail, which no change to the
    // writer alters: it reports the injected reason as its own.
    const std::string list =
        std::filesystem::current_path() / "injection-probe.sfv";
    write_file(list, example_list);
    const run_outcome outcome = run_tool({.in_child = [list] {
      exec_injected("openat", "EACCES", list, {list});
    }});
    (void)unlink(list.c_str());
    (void)unlink("file_id.diz");
    // This comes before the status is looked at: when strace itself fails, the status is strace's
    // and says nothing about the tool.
    if (const std::string why = strace_complaint(outcome.err); !why.empty()) {
      return {.refused = "strace cannot trace the tool here: " + why,
              .fault = ""};
    }
    const std::string expected =
        tool_path() + ": cannot read '" + list + "': " + reason(EACCES) + "\n";
    if (outcome.status == 102 && outcome.err == expected) {
      return {};
    }
    // The open went through untouched: the tool was traced, but the
    // failure never reached it (an emulator's own calls were traced).
    if (outcome.status == 0 && outcome.err.empty()) {
      return {.refused =
                  "strace ran the tool, but an injected failure did "
                  "not reach it here",
              .fault = ""};
    }
    return {.refused = "",
            .fault =
                "under strace, with its list's open failing with "
                "EACCES, the tool ended with " +
                std::to_string(outcome.status) + " and printed '" +
                outcome.err.substr(0, 300) + "', not '" + expected + "'"};
  }();
  // A fault is reported on each call, not only on the one that ran the probe, so every test that
  // asks fails. A refusal is only returned, for the caller to act on.
  if (!seen.fault.empty()) {
    ADD_FAILURE() << seen.fault;
    return seen.fault;
  }
  return seen.refused;
}

// LeakSanitizer cannot work in a process that is already being traced. The option goes last
// because a later one overrides an earlier: "a=1" becomes "a=1:detect_leaks=0". It changes the
// caller's own environment, so it belongs in a child about to exec.
void without_leak_check() {
  std::string options = "detect_leaks=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) {
    options = std::string(given) + ":" + options;
  }
  (void)setenv("ASAN_OPTIONS", options.c_str(), 1);
}

std::vector<std::string> strace_words(
    const std::vector<std::string>& paths, const std::string& trace,
    const std::vector<std::string>& injections,
    const std::vector<std::string>& args,
    const std::vector<std::string>& environment) {
  // The trace goes to /dev/null so that stderr holds the tool's own messages, plus any complaint
  // of strace's, which strace_complaint looks for. -f follows child processes too.
  std::vector<std::string> words = {strace_path, "-f", "-qq", "-o",
                                    "/dev/null"};
  for (const std::string& path : paths) {
    words.insert(words.end(), {"-P", path});
  }
  words.insert(words.end(), {"-e", "trace=" + trace});
  for (const std::string& injection : injections) {
    words.insert(words.end(), {"-e", "inject=" + injection});
  }
  for (const std::string& assignment : environment) {
    words.insert(words.end(), {"-E", assignment});
  }
  // "--" ends strace's options, so that arguments of the tool starting with a dash are not taken
  // for them.
  words.insert(words.end(), {"--", tool_path()});
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Runs in a child and does not return. A plain error name gets its keyword, so "openat" with
// "EACCES" injects "openat:error=EACCES", while "delay_enter=1000" or "retval=0" passes as it
// stands. Only calls that touch the given path are affected.
void exec_injected(const std::string& call, const std::string& error,
                   const std::string& path,
                   const std::vector<std::string>& args) {
  without_leak_check();
  const std::string how =
      error.starts_with("delay_") || error.starts_with("retval=")
          ? error
          : "error=" + error;
  exec_words(strace_words({path}, call, {call + ":" + how}, args));
}

// Fills the current filesystem with one file, then cuts pages off its end. With 4096-byte pages, a
// file that reached 40960 bytes and 3 pages to leave is cut to 28672. The count is checked at the
// end, as a test that relies on an exact number of free blocks would otherwise mislead.
void fill_leaving(const char* name, std::size_t pages) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << reason(errno);
  struct statvfs room {};
  ASSERT_EQ(statvfs(".", &room), 0);
  const std::string page(room.f_frsize, 'f');
  off_t size = 0;
  ssize_t done = 0;
  while ((done = write(fd, page.data(), page.size())) > 0) {
    size += done;
  }
  EXPECT_EQ(errno, ENOSPC);
  // Cutting whole pages frees whole blocks only if the file ends on a page boundary.
  EXPECT_EQ(size % static_cast<off_t>(page.size()), 0);
  EXPECT_EQ(ftruncate(fd, size - static_cast<off_t>(pages * page.size())), 0);
  (void)close(fd);
  ASSERT_EQ(statvfs(".", &room), 0);
  ASSERT_EQ(room.f_bfree, pages) << "free blocks left";
}

void mount_small_tmpfs(const char* dir, std::size_t kilobytes) {
  std::filesystem::create_directory(dir);
  const std::string size = "size=" + std::to_string(kilobytes) + "k";
  ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, size.c_str()), 0) << reason(errno);
}

std::function<void()> on_small_tmpfs(const std::string& list,
                                     const std::optional<std::string>& old,
                                     std::size_t pages) {
  // The arguments are captured by value, as the function may run after they are gone. The test's
  // files are written before the filler: afterwards only the promised pages are free, and these
  // files would use them up.
  return [list, old, pages] {
    mount_small_tmpfs("small");
    std::filesystem::current_path("small");
    write_file("x.sfv", list);
    if (old) {
      write_file("file_id.diz", *old);
    }
    fill_leaving("filler", pages);
  };
}

// Expects the current folder to be the mount's root, one level below where dir is named. Stepping
// out first makes the relative name resolve again, and the lazy unmount succeeds even while a file
// there is still open.
void leave_mount(const char* dir) {
  std::filesystem::current_path("..");
  EXPECT_EQ(umount2(dir, MNT_DETACH), 0) << reason(errno);
}

// A trial mount gives the answer, since the kernel's own refusal is the surest test. The probe is
// unmounted again at once, but its empty folder stays.
std::string tmpfs_refused() {
  if (std::string why = private_mounts_refused(); !why.empty()) {
    return "no tmpfs of its own: " + why;
  }
  std::filesystem::create_directory("tmpfs-probe");
  if (mount("tmpfs", "tmpfs-probe", "tmpfs", 0, "size=64k") != 0) {
    return "mounting a tmpfs was refused: " + reason(errno);
  }
  (void)umount2("tmpfs-probe", MNT_DETACH);
  return "";
}

// Takes the formatting command without its last argument, the image, which is added here. The file
// is created empty and then stretched, so it is sparse: 64 megabytes makes it 67108864 bytes long,
// yet it takes disk space only where something writes.
std::string make_image(const std::vector<std::string>& mkfs,
                       const std::string& image, std::size_t megabytes) {
  if (access(mkfs.front().c_str(), X_OK) != 0) {
    return mkfs.front() + " is missing";
  }
  write_file(image, "");
  std::filesystem::resize_file(image, megabytes << 20U);
  std::vector<std::string> words = mkfs;
  words.push_back(image);
  if (const int status = run_command(words); status != 0) {
    return mkfs.front() + " failed with status " + std::to_string(status);
  }
  return "";
}

// Each step runs only if the one before it worked, and the first reason found is returned. On
// success the filesystem stays mounted, and unmounting it is left to the caller. Options are added
// after "loop", so "compress=zstd" gives "loop,compress=zstd".
std::string mount_image(const std::string& type,
                        const std::vector<std::string>& mkfs,
                        const std::string& image, std::size_t megabytes,
                        const std::string& dir, const std::string& options) {
  if (std::string why = private_mounts_refused(); !why.empty()) {
    return why;
  }
  if (std::string why = make_image(mkfs, image, megabytes); !why.empty()) {
    return why;
  }
  if (access(mount_path, X_OK) != 0) {
    return std::string(mount_path) + " is missing";
  }
  std::filesystem::create_directories(dir);
  // mount(8) finds a free loop device and frees it again at the unmount.
  const std::string how = options.empty() ? "loop" : "loop," + options;
  if (run_command({mount_path, "-t", type, "-o", how, image, dir}) != 0) {
    return "a loop mount of " + type + " with " + how +
           " was refused (no loop devices, or no " + type +
           " in the kernel, or not with those options)";
  }
  return "";
}

loop_device::~loop_device() {
  // The last close detaches it.
  if (fd_ >= 0) {
    (void)close(fd_);
  }
}

std::string loop_device::attach(const std::string& image) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    return "/dev/loop-control cannot be opened: " + reason(errno);
  }
  const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    (void)close(control);
    return image + ": " + reason(errno);
  }
  std::string why;
  // Another process may take the free device first: then another is asked.
  for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
    // This only names a free device and does not reserve it, so the setup below can still fail
    // when another process is quicker.
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      why = "no free loop device: " + reason(errno);
      break;
    }
    path_ = "/dev/loop" + std::to_string(number);
    const int device = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0) {
      why = path_ + ": " + reason(errno);
      continue;
    }
    loop_config config {};
    config.fd = static_cast<std::uint32_t>(file);
    // Set in the same call that attaches the file, so there is no moment when the device is set up
    // but would outlive its last descriptor. The kernel keeps its own hold on the image, which is
    // why the descriptor for it can be closed below.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(device, LOOP_CONFIGURE, &config) == 0) {
      fd_ = device;
      // An earlier try may have left its reason here, and a text that is not empty would read as
      // failure.
      why.clear();
    } else {
      why = "setting up " + path_ + ": " + reason(errno);
      (void)close(device);
    }
  }
  (void)close(file);
  (void)close(control);
  return why;
}

std::string fuse_refused() {
  if (std::string why = private_mounts_refused(); !why.empty()) {
    return why;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return "/dev/fuse cannot be opened: " + reason(errno);
  }
  return "";
}

// Starts the program and waits until dir shows a FUSE filesystem. The program must stay in the
// foreground: one that puts itself in the background ends its first process, which counts here as
// ending too early.
std::string fuse_mount::start(const std::vector<std::string>& words,
                              const std::string& dir, const std::string& log) {
  if (access(words.front().c_str(), X_OK) != 0) {
    return words.front() + " is missing";
  }
  dir_ = dir;
  std::filesystem::create_directories(dir);
  program_ = start_child([&words, &log] {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(out, STDERR_FILENO) < 0) {
      return 126;
    }
    exec_words(words);
  });
  const auto deadline = deadline_clock::now() + default_time_limit;
  struct statfs info {};
  // Until the mount is made, statfs answers for the filesystem that dir lies on, so its success
  // alone proves nothing and the type must be compared.
  while (statfs(dir.c_str(), &info) != 0 ||
         static_cast<std::int64_t>(info.f_type) != fuse_magic) {
    int status = 0;
    if (waitpid(program_, &status, WNOHANG) == program_) {
      // The child has been waited for, so its number may go to another process. With -1 the
      // destructor leaves it alone.
      program_ = -1;
      return words.front() + " ended with wait status " +
             std::to_string(status) + " before it mounted " + dir + ": " +
             read_file(log).value_or("").substr(0, 2000);
    }
    if (deadline_clock::now() > deadline) {
      (void)finish_child(program_, words.front() + ", mounting " + dir,
                         deadline);
      program_ = -1;
      return words.front() + " did not mount " + dir;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mounted_ = true;
  return "";
}

// The unmount has to come before the wait, since the program serves the mount for as long as it
// lasts. A start that failed leaves mounted_ unset and program_ at -1 once the child is dealt
// with, so neither step runs.
fuse_mount::~fuse_mount() {
  if (mounted_) {
    EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0)
        << "unmounting " << dir_ << ": " << reason(errno);
  }
  if (program_ > 0) {
    // Unmounted, it ends of itself.
    const int status = finish_child(program_, "the FUSE program of " + dir_,
                                    deadline_clock::now() + default_time_limit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the FUSE program of " << dir_ << " ended with wait status "
        << status;
  }
}

// A relative dir_ is looked up from the folder current at this moment. An entered_dir inside the
// mount should therefore be declared after this object, so that it is destroyed first.
mounted::~mounted() {
  EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0)
      << "unmounting " << dir_ << ": " << reason(errno);
}

// The old folder is recorded before the change. If the change throws, the object was never made
// and there is nothing to undo.
entered_dir::entered_dir(const std::string& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

entered_dir::~entered_dir() { std::filesystem::current_path(previous_); }

// The work is in a method of its own because gtest's ASSERT macros return from the function they
// are in, which a constructor does not allow.
full_disk::full_disk(std::size_t slack) { take(slack); }

// Leaves slack pages free beside 2 * slack empty files that leave() fills one by one. With a slack
// of 64 and 1000 blocks available after 128 files are made, the filler takes 936. Files are opened
// relative to dir_, so a later change of the current folder does no harm.
void full_disk::take(std::size_t slack) {
  dir_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_, 0) << reason(errno);
  struct statvfs room {};
  ASSERT_EQ(fstatvfs(dir_, &room), 0) << reason(errno);
  page_ = room.f_frsize;
  // Bytes that do not compress, so that each page takes a block on a
  // filesystem that compresses (btrfs with compress=zstd) too.
  std::mt19937_64 noise(page_);
  page_bytes_.resize(page_);
  for (char& byte : page_bytes_) {
    byte = static_cast<char>(noise() & 0xffU);
  }
  // Twice the slack, since a cell may free pages besides; made first, as
  // XFS may not make an inode once the rest is taken.
  files_ = 2 * slack;
  for (std::size_t i = 0; i < files_; ++i) {
    const int fd = openat(dir_, page_name(i).c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << page_name(i) << ": " << reason(errno);
    (void)close(fd);
  }
  ASSERT_EQ(fstatvfs(dir_, &room), 0) << reason(errno);
  if (room.f_bavail > slack) {
    const int fd = openat(dir_, "filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << reason(errno);
    const auto length = static_cast<off_t>((room.f_bavail - slack) * page_);
    // Reserves the blocks without writing them, which is quick on a large disk. The error is the
    // return value, not errno.
    const int error = posix_fallocate(fd, 0, length);
    (void)close(fd);
    ASSERT_EQ(error, 0) << "taking all but " << slack
                        << " pages: " << reason(error);
  }
}

full_disk::~full_disk() {
  if (dir_ >= 0) {
    (void)close(dir_);
  }
}

std::string full_disk::page_name(std::size_t index) const {
  return "page-" + std::to_string(index);
}

// Truncates the full files from the last to the first but keeps them, so that filling them again
// needs no new inodes. The count drops only after a file is emptied, so it stays right if an open
// fails.
void full_disk::empty() {
  for (; holding_ > 0; --holding_) {
    const int fd = openat(dir_, page_name(holding_ - 1).c_str(),
                          O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << reason(errno);
    (void)close(fd);
  }
}

// Fills pages until the disk refuses, then empties exactly the number asked for. With 70 files
// full and 3 pages to leave, page-69, page-68 and page-67 are emptied and 67 stay full. It starts
// from the files already full, so it can be called again after something has used or freed blocks.
void full_disk::leave(std::size_t pages) {
  const std::string& page = page_bytes_;
  // A refused write counts only right after a sync: until then the
  // filesystem may hold blocks for writes it has not placed yet.
  bool synced = false;
  while (true) {
    ASSERT_LT(holding_, files_) << "the one-page files did not fill the disk";
    const int fd =
        openat(dir_, page_name(holding_).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << reason(errno);
    const ssize_t done = pwrite(fd, page.data(), page.size(), 0);
    const int error = errno;
    if (done == static_cast<ssize_t>(page.size())) {
      (void)close(fd);
      ++holding_;
      synced = false;
      continue;
    }
    // A write cut short may have taken a block; emptying the file gives it back, so files from
    // holding_ on hold nothing.
    EXPECT_EQ(ftruncate(fd, 0), 0) << reason(errno);
    (void)close(fd);
    ASSERT_TRUE(done >= 0 || error == ENOSPC) << reason(error);
    if (synced) {
      break;
    }
    // The sync may free blocks held for pending writes, so the same file is tried once more. A
    // page that then fits clears the flag and the filling goes on.
    ASSERT_EQ(syncfs(dir_), 0) << reason(errno);
    synced = true;
  }
  struct statvfs room {};
  ASSERT_EQ(fstatvfs(dir_, &room), 0) << reason(errno);
  // A filesystem may still count blocks as available when it refuses a write. The final check
  // allows for them: with 2 held back and 3 given up, 5 must be available.
  held_back_ = static_cast<std::size_t>(room.f_bavail);  // a few pages
  ASSERT_GE(holding_, pages) << "too few pages to give back";
  for (std::size_t i = 0; i < pages; ++i, --holding_) {
    const int fd = openat(dir_, page_name(holding_ - 1).c_str(),
                          O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << reason(errno);
    (void)close(fd);
  }
  ASSERT_EQ(syncfs(dir_), 0) << reason(errno);
  ASSERT_EQ(fstatvfs(dir_, &room), 0) << reason(errno);
  ASSERT_EQ(room.f_bavail, held_back_ + pages) << "blocks available";
}

sysctl_settings::sysctl_settings(
    const std::vector<std::pair<std::string, std::string>>& wanted,
    sysctl_places places)
    : places_(std::move(places)) {
  // Only root changes the settings, and only a journal of root's is
  // trusted: another user's lock or journal would stand in root's way.
  if (geteuid() != 0) {
    refused_ = "only root changes the settings under /proc/sys";
    return;
  }
  lock_ = bind_abstract(places_.lock, refused_);
  // A killed test's values go back before the current ones are read. Otherwise its changes would
  // be recorded as the old values and kept for good.
  if (lock_ < 0 || !put_back_journal()) {
    return;
  }
  // Every setting is read and checked before the first is changed, so one that is missing or not
  // writable refuses the whole set with nothing touched.
  std::vector<std::pair<std::string, std::string>> old;
  for (const auto& [name, value] : wanted) {
    const std::string path = proc_sys(name);
    const std::optional<std::string> found = read_setting(path);
    if (!found) {
      refused_ = path + " cannot be read";
      return;
    }
    if (access(path.c_str(), W_OK) != 0) {
      refused_ = path + " is not writable: " + reason(errno);
      return;
    }
    old.emplace_back(path, *found);
  }
  // With no settings wanted, the lock is still held and an old journal has been put back, but no
  // new journal is written.
  if (old.empty()) {
    return;
  }
  if (const std::string why = write_journal(places_.journal, journal_text(old));
      !why.empty()) {
    refused_ = "the journal of the old values: " + why;
    return;
  }
  journaled_ = true;
  step("journal written");
  for (std::size_t i = 0; i < old.size(); ++i) {
    const std::string& path = old[i].first;
    // Both lists have the same order and length here, as an unreadable setting has already ended
    // the constructor.
    const std::string& value = wanted[i].second;
    if (!write_setting(path, value)) {
      refused_ = path + " is not writable: " + reason(errno);
      return;
    }
    // Saved before the value is read back, so the destructor also restores a setting that the
    // kernel took but did not keep as written.
    saved_.push_back({.path = path, .old = old[i].second, .wanted = value});
    step("changed " + std::to_string(i + 1));
    // The kernel may adjust a value or print it differently. A wanted value must therefore be
    // spelled as the kernel prints it, with tabs between several numbers: "01" would read back as
    // "1" and be refused.
    if (read_setting(path) != value) {
      refused_ = path;
      refused_ += " does not keep " + value;
      return;
    }
  }
}

// Needs the lock held and refused_ empty, since the loop takes a text in it as its own failure.
// Returns true if there was no journal, or if all its values are back and it is removed. On
// failure it also fails the test and leaves the journal for another try.
bool sysctl_settings::put_back_journal() {
  const std::string& path = places_.journal;
  // Neither a symlink nor a FIFO that another user left there is followed
  // or waited on.
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    return true;
  }
  if (fd < 0) {
    refused_ = "the journal " + path + " cannot be opened: " + reason(errno);
    ADD_FAILURE() << refused_;
    return false;
  }
  struct stat file {};
  // Asked of the open descriptor and not of the path, so that the file judged is the one whose
  // text is read.
  const bool seen = fstat(fd, &file) == 0;
  std::string text;
  std::array<char, 4096> piece {};
  ssize_t done = 0;
  while ((done = read(fd, piece.data(), piece.size())) > 0) {
    text.append(piece.data(), static_cast<std::size_t>(done));
  }
  (void)close(fd);
  // In a folder every user may write, only a file that root alone could
  // have written is a journal of the suite's.
  if (!seen || !S_ISREG(file.st_mode) || file.st_uid != 0 ||
      (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused_ = path +
               " is no journal that root alone wrote (another owner, or "
               "writable by others): nothing put back from it, left as it is";
    ADD_FAILURE() << refused_;
    return false;
  }
  // The text is parsed to its end before anything is written, so a damaged journal changes no
  // setting at all.
  const auto old = journal_lines(text);
  if (!old) {
    refused_ = path +
               " is not a whole journal of settings under /proc/sys: nothing "
               "put back from it, left as it is";
    ADD_FAILURE() << refused_;
    return false;
  }
  for (const auto& [name, value] : *old) {
    if (!write_setting(name, value)) {
      refused_ = "putting back " + name;
      refused_.append(" from ").append(path).append(": ").append(reason(errno));
    } else if (read_setting(name) != value) {
      refused_ = name;
      refused_.append(" does not keep ")
          .append(value)
          .append(", from ")
          .append(path);
    }
    if (!refused_.empty()) {
      ADD_FAILURE() << refused_;
      return false;
    }
    std::printf("put back %s as %s, from the journal of a killed test\n",
                name.c_str(), value.c_str());
  }
  // Removed only after the last value is back. A kill before this point leaves the journal, and
  // the next holder writes the same values again, which does no harm.
  if (unlink(path.c_str()) != 0) {
    refused_ = "removing " + path + ": " + reason(errno);
    ADD_FAILURE() << refused_;
    return false;
  }
  sync_folder(path);
  return true;
}

// Lets a test act at a named moment, such as "journal written", "changed 1" or "put back 1". The
// check is needed because calling an empty std::function throws.
void sysctl_settings::step(const std::string& name) const {
  if (places_.at) {
    places_.at(name);
  }
}

// Journals the present values without changing them. Each is saved as both old and wanted, so the
// destructor reports a setting that no longer has its value and puts it back. The journal replaces
// one at the same path, so this suits an object made with no settings wanted.
std::string sysctl_settings::journal_as_found(
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& name : names) {
    const std::string path = proc_sys(name);
    const std::optional<std::string> value = read_setting(path);
    if (!value) {
      return path + " cannot be read";
    }
    found.emplace_back(path, *value);
  }
  if (std::string why = write_journal(places_.journal, journal_text(found));
      !why.empty()) {
    return "the journal of the values found: " + why;
  }
  journaled_ = true;
  for (const auto& [path, value] : found) {
    saved_.push_back({.path = path, .old = value, .wanted = value});
  }
  return "";
}

// Undoes the constructor in reverse: values first, then the journal, then the lock. If the lock
// went first, another test could record the changed values as the old ones; if the journal did, a
// kill would leave nothing to restore from.
sysctl_settings::~sysctl_settings() {
  bool back = true;
  for (std::size_t i = 0; i < saved_.size(); ++i) {
    const setting& each = saved_[i];
    // Read back first: a value other than the one put in place was set by
    // a process outside the lock, and the test's failures may be its.
    const std::optional<std::string> now = read_setting(each.path);
    // After a refusal the comparison is skipped, as the kernel may never have kept the wanted
    // value and another process would be blamed wrongly.
    if (refused_.empty() && now != each.wanted) {
      ADD_FAILURE() << each.path << " was " << now.value_or("unreadable")
                    << " after the test, not " << each.wanted
                    << ": another process on this kernel changed it during "
                       "the test, so the failures above may be that "
                       "process's doing and not the tool's";
    }
    const bool written = write_setting(each.path, each.old);
    EXPECT_TRUE(written) << "putting back " << each.path;
    // One failed write keeps the journal, but the loop goes on so that the other settings are
    // still restored.
    back = back && written;
    step("put back " + std::to_string(i + 1));
  }
  // A journal whose values are not all back stays for the next holder.
  if (journaled_ && back) {
    EXPECT_EQ(unlink(places_.journal.c_str()), 0)
        << "removing " << places_.journal << ": " << reason(errno);
    sync_folder(places_.journal);
  }
  // Closing the socket lets the lock go.
  if (lock_ >= 0) {
    (void)close(lock_);
  }
}

}  // namespace dizdig::testing
