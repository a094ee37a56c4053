// The description writer: puts the gathered text into file_id.diz when it is
// long enough to count. file_id.diz is opened as a shell's `>` opens it, by
// an open(2) of that name with O_CREAT, so that the kernel follows symlinks
// and applies its protections; the list itself is never written, and an old
// file is cut only once blocks for the new text are held for it.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "dizdig.h"

namespace dizdig {
namespace {

constexpr int write_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

constexpr write_result written = {
    .status = exit_status::written, .error = 0, .is_the_list = false};
constexpr write_result is_the_list = {
    .status = exit_status::write_failed, .error = 0, .is_the_list = true};

write_result failed(int error) {
  return {.status = exit_status::write_failed,
          .error = error,
          .is_the_list = false};
}

file_identity identity(const struct stat& info) {
  return {.device = info.st_dev, .inode = info.st_ino};
}

int open_file(const char* name, int flags) {
  int fd = -1;
  do {
    fd = open(name, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all `size` bytes, at the descriptor's offset or, from `at` on,
// with pwrite(2); returns 0 or the errno of the failing write, and counts
// the bytes written in `done`.
int write_all(int fd, const char* bytes, std::size_t size, off_t at,
              std::size_t& done) {
  while (done < size) {
    const std::size_t left = size - done;
    const ssize_t put =
        at < 0 ? write(fd, bytes + done, left)
               : pwrite(fd, bytes + done, left, at + static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (put == 0) {
      return ENOSPC;  // no progress and no reason: call it a full device
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

// Whether the file-size limit (`ulimit -f`) lets a file hold `length` bytes.
bool within_size_limit(std::size_t length) {
  rlimit limit {};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
         limit.rlim_cur == RLIM_INFINITY || length <= limit.rlim_cur;
}

// The catchable signals, held from hold() to release() or the end of the
// run's write: one that ended the run in between would leave a file that
// holds neither the old text nor the new one. A termination signal that
// arrives meanwhile takes effect once they are let through again, so that
// the run still ends by it.
class signal_hold {
 public:
  signal_hold() = default;
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;
  ~signal_hold() { release(); }

  bool held() const { return held_; }
  void hold() {
    sigset_t all {};
    held_ = held_ || (sigfillset(&all) == 0 &&
                      sigprocmask(SIG_BLOCK, &all, &before_) == 0);
  }
  void release() {
    if (held_) {
      (void)sigprocmask(SIG_SETMASK, &before_, nullptr);  // cannot fail
      held_ = false;
    }
  }

  // Waits up to `wait` for a held signal, and lets one that would stop the
  // run (Ctrl-Z) do so at once. Returns a signal that would end the run,
  // which is taken from the held ones and is to be raised again once the
  // run has undone what it holds; 0 when none came, or one the run ignores.
  int await(const timespec& wait) const {
    // Only the signals that hold() held: one that the caller blocked stays
    // pending for it.
    sigset_t held {};
    (void)sigfillset(&held);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
      if (sigismember(&before_, sig) == 1) {
        (void)sigdelset(&held, sig);
      }
    }
    const int got = sigtimedwait(&held, nullptr, &wait);
    if (!acts(got)) {  // -1 when none came, which sigaction refuses
      return 0;
    }
    if (got != SIGTSTP && got != SIGTTIN && got != SIGTTOU) {
      return got;
    }
    sigset_t one {};
    (void)sigemptyset(&one);
    (void)sigaddset(&one, got);
    (void)raise(got);
    (void)sigprocmask(SIG_UNBLOCK, &one, nullptr);  // stops here
    (void)sigprocmask(SIG_BLOCK, &one, nullptr);
    return 0;
  }

 private:
  // Whether `sig`, let through, would do anything: it is not ignored, by
  // the run's caller or by default. A run installs no handler, so its
  // only dispositions are SIG_DFL and SIG_IGN.
  static bool acts(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN &&
           sig != SIGCHLD && sig != SIGCONT && sig != SIGURG && sig != SIGWINCH;
  }

  sigset_t before_ {};
  bool held_ = false;
};

// file_id.diz, open for writing and not cut. Once open_output has returned
// no refusal:
// - fd is open for writing on what the kernel resolved the name to, in
//   blocking mode unless it is a regular file;
// - a regular file is locked against other runs, where the filesystem
//   gives locks, and still had a name when the lock was had;
// - made is true only if this run made the file, by its exclusive create
//   or by its open of a name that was gone by then, and it was still empty
//   when locked: then it is a new, empty regular file, the run's own, and
//   never the list;
// - info is what fstat said of fd once it was open and locked.
struct output {
  int fd = -1;
  bool made = false;
  struct stat info {};
};

// What waiting for the lock on file_id.diz came to.
struct lock_result {
  bool reopen = false;  ///< the file lost its last name: open it again
  int signal = 0;       ///< a held signal that is to end the run
};

// Takes the exclusive lock on `fd`, waiting for it. A run that holds its
// signals (it made the file) cannot wait in flock(2), which would make
// Ctrl-C wait as long as another process holds the lock: it tries the lock
// and, between tries, waits for a held signal that is to end the run.
int take_lock(const output& out, const signal_hold& signals) {
  if (!signals.held()) {
    while (flock(out.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return 0;
  }
  constexpr decltype(timespec::tv_nsec) longest = 64'000'000;
  timespec wait {.tv_sec = 0, .tv_nsec = 1'000'000};
  while (flock(out.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    if (const int signal = signals.await(wait); signal != 0) {
      return signal;
    }
    wait.tv_nsec = std::min(wait.tv_nsec * 2, longest);
  }
  return 0;
}

// Waits for the exclusive lock on the regular file at `out`, which every
// run holds from its open to its close, so that no run takes back a file
// that another is writing. Where the filesystem gives no lock, the run
// goes on without one.
lock_result lock(output& out, const signal_hold& signals) {
  if (const int signal = take_lock(out, signals); signal != 0) {
    return {.reopen = false, .signal = signal};
  }
  struct stat now {};
  if (fstat(out.fd, &now) != 0) {
    return {};  // as it was when opened
  }
  // A file with no name lost it while the run waited, or in the moment its
  // open raced another run's take-back, unless the name still leads to it
  // (a file reached through /proc that never had one).
  struct stat named {};
  if (now.st_nlink == 0 &&
      (stat(output_name, &named) != 0 || identity(named) != identity(now))) {
    return {.reopen = true, .signal = 0};
  }
  // Another run opened the new file before the lock and wrote it: it is
  // that run's text now, not a file of this run's own.
  out.made = out.made && now.st_size == 0;
  out.info = now;
  return {};
}

// Removes file_id.diz if this run made it and it holds no more than the
// `wrote` bytes that the run wrote into it.
void take_back(const output& out, std::size_t wrote = 0);

// Ends the run before anything is cut or written: takes back a file that
// the run made, and closes file_id.diz.
write_result leave(const output& out, write_result why);

// Opens file_id.diz once; with `create` false (the text cannot fit under the
// file-size limit) only what already stands there is opened, so that no
// file is made, even at the end of a chain of symlinks. An exclusive create
// comes first, so that the run knows a file that it made (O_EXCL never
// follows a symlink); signals are held from just before it, for a file the
// run makes, to the end of its write. An existing name is then opened, as
// a shell's `>` opens it, without waiting: a FIFO without a reader (ENXIO)
// may be the list itself, read to its end, and is told apart by what the
// name leads to; otherwise it, like a file under another process's lease
// (EAGAIN), is opened again and waited for, as a plain open would be, with
// signals let through. That open makes nothing, as no signal is held for
// it: where the name is gone by its end, `again` is set, for the exclusive
// create to be tried again.
std::optional<write_result> open_once(const file_identity& list, bool create,
                                      signal_hold& signals, output& out,
                                      bool& again) {
  const int creating = create ? O_CREAT : 0;
  if (create) {
    signals.hold();
  }
  out.fd = create ? open_file(output_name, write_flags | O_CREAT | O_EXCL) : -1;
  out.made = out.fd >= 0;
  // What the name stands for just before it is opened as it stands, so as
  // to know a file that this open makes, when what the exclusive create met
  // is gone by then (another run took back the file it had made).
  struct stat named {};
  bool looked = false;
  bool gone = false;
  bool nonblocking = false;  // opened by the open that does not wait
  bool waited = false;       // opened by the open that waits
  if (!out.made && (!create || errno == EEXIST)) {
    looked = fstatat(AT_FDCWD, output_name, &named, AT_SYMLINK_NOFOLLOW) == 0;
    gone = !looked && errno == ENOENT;
    out.fd = open_file(output_name, write_flags | creating | O_NONBLOCK);
    nonblocking = out.fd >= 0;
    if (out.fd < 0 && errno == ENXIO) {
      struct stat info {};
      if (stat(output_name, &info) == 0 && identity(info) == list) {
        return is_the_list;
      }
      errno = ENXIO;
    }
    if (out.fd < 0 && (errno == ENXIO || errno == EAGAIN)) {
      signals.release();  // a wait, with nothing of the run's own yet
      waited = true;
      out.fd = open_file(output_name, write_flags);
      if (out.fd < 0 && errno == ENOENT) {
        again = true;
        return std::nullopt;
      }
    }
  }
  if (out.fd < 0) {
    // Nothing stands there to hold the text, and nothing may be made.
    return failed(!create && errno == ENOENT ? EFBIG : errno);
  }
  if (fstat(out.fd, &out.info) != 0) {
    return leave(out, failed(errno));  // a file the exclusive create made
  }
  // A regular file that stands where nothing stood, or where another file
  // stood, is one this open made: the run's own, as if the exclusive create
  // had made it, while it is still empty once locked. Through a symlink
  // that leads nowhere, a file is made as `>` makes it, and is not known as
  // the run's.
  out.made = out.made || (create && !waited && S_ISREG(out.info.st_mode) &&
                          (gone || (looked && !S_ISLNK(named.st_mode) &&
                                    identity(out.info) != identity(named))));
  if (!out.made) {
    signals.release();  // nothing of the run's own to keep whole yet
  }
  // O_NONBLOCK comes off again: a FIFO's or a device's writes would not
  // wait, nor would a FUSE server's that heeds it, which may answer EAGAIN.
  if (nonblocking) {
    const int flags = fcntl(out.fd, F_GETFL);
    if (flags == -1 || fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      return leave(out, failed(errno));
    }
  }
  return std::nullopt;
}

// Ends a run that a signal came to while it waited for the lock on the
// file it made: takes the file back, if it is still empty, and lets the
// signal end the run.
write_result interrupted(const output& out, signal_hold& signals, int signal);

// Opens file_id.diz and, if it is a regular file, locks it; opens it again
// for as long as it loses its name before the lock is had.
std::optional<write_result> open_output(const file_identity& list, bool create,
                                        signal_hold& signals, output& out) {
  for (;;) {
    bool again = false;
    if (const std::optional<write_result> refused =
            open_once(list, create, signals, out, again)) {
      return refused;
    }
    if (again) {
      continue;
    }
    if (!S_ISREG(out.info.st_mode)) {
      return std::nullopt;
    }
    const lock_result locked = lock(out, signals);
    if (locked.signal != 0) {
      return interrupted(out, signals, locked.signal);
    }
    if (!locked.reopen) {
      return std::nullopt;
    }
    (void)close(out.fd);
  }
}

// Whether the old regular file already holds exactly `desc`. file_id.diz
// is open for writing only, so its bytes are read through a second
// descriptor on the same open file, had from /proc and checked to be that
// file; where none can be had, the file counts as different.
bool holds(const output& out, const description& desc) {
  if (out.info.st_size != static_cast<off_t>(desc.length)) {
    return false;
  }
  constexpr std::string_view prefix = "/proc/self/fd/";
  std::array<char, prefix.size() + 24> path {};
  std::memcpy(path.data(), prefix.data(), prefix.size());
  char* const last = path.data() + path.size() - 1;  // keeps a NUL
  if (std::to_chars(path.data() + prefix.size(), last, out.fd).ec !=
      std::errc()) {
    return false;
  }
  const int fd = open_file(path.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool same = fstat(fd, &info) == 0 && identity(info) == identity(out.info);
  std::array<char, description_max> old {};
  std::size_t have = 0;
  while (same && have < desc.length) {
    const ssize_t got = pread(fd, old.data() + have, desc.length - have,
                              static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    same = got > 0;
    have += same ? static_cast<std::size_t>(got) : 0;
  }
  (void)close(fd);  // read-only
  return same && std::memcmp(old.data(), desc.text.data(), desc.length) == 0;
}

// Whether `error`, from fallocate(2), says only that the filesystem cannot
// do what was asked: then the write is left to tell. Any other failure (no
// room, a quota, no memory for a tmpfs in a memory cgroup, an I/O error)
// dooms the write as well, and is told before anything is cut.
bool unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// fallocate(2) of `mode` over `length` bytes from `from`; 0 or its errno.
int allocate(int fd, int mode, off_t from, off_t length) {
  while (fallocate(fd, mode, from, length) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// The first block boundary at or after `offset`, found without a 64-bit
// division, which a 32-bit target would take from libgcc. A block size that
// is no power of two is rare: a whole block further on, the reservation
// then takes at most one block more than it needs.
off_t block_from(off_t offset, off_t block) {
  return (block & (block - 1)) == 0 ? (offset + block - 1) & ~(block - 1)
                                    : offset + block;
}

// 0, or the errno that refuses making the old file's shared blocks (a
// reflinked or snapshotted copy's) its own, so that the cut frees them for
// the write. Only the extents that its map marks as shared are unshared,
// the map read a few extents at a time: XFS would fill any hole in a range
// it unshares, and take room even for blocks of the file's own. Where no
// map can be had, the whole file is asked for. The map runs on past the
// old end, where blocks allocated beforehand may be shared with a
// snapshot: `shared_end` is where the last shared extent ends, so that a
// reservation past it takes blocks that the cut can free.
int unshare(const output& out, std::uint64_t& shared_end) {
  constexpr int mode = FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE;
  constexpr std::size_t asked = 8;
  const auto size = static_cast<std::uint64_t>(out.info.st_size);
  std::uint64_t start = 0;
  bool can_unshare = true;  // until the filesystem says it cannot (btrfs)
  for (;;) {
    // The map's header is laid out field by field, by its offsets: its
    // extents follow it as an array of no declared size.
    alignas(fiemap_extent)
        std::array<unsigned char,
                   sizeof(fiemap) + asked * sizeof(fiemap_extent)>
            bytes {};
    const auto put = [&bytes](std::size_t at, auto value) {
      std::memcpy(bytes.data() + at, &value, sizeof value);
    };
    const auto get = [&bytes](std::size_t at, auto& value) {
      std::memcpy(&value, bytes.data() + at, sizeof value);
    };
    put(offsetof(fiemap, fm_start), start);
    put(offsetof(fiemap, fm_length), FIEMAP_MAX_OFFSET - start);
    put(offsetof(fiemap, fm_extent_count), std::uint32_t {asked});
    if (ioctl(out.fd, FS_IOC_FIEMAP, bytes.data()) != 0) {
      const int error = allocate(out.fd, mode, 0, out.info.st_size);
      return unsupported(error) ? 0 : error;
    }
    std::uint32_t mapped = 0;
    get(offsetof(fiemap, fm_mapped_extents), mapped);
    if (mapped == 0 || mapped > asked) {
      return 0;
    }
    for (std::size_t at = 0; at < mapped; ++at) {
      const std::size_t extent = sizeof(fiemap) + at * sizeof(fiemap_extent);
      std::uint64_t logical = 0;
      std::uint64_t length = 0;
      std::uint32_t flags = 0;
      get(extent + offsetof(fiemap_extent, fe_logical), logical);
      get(extent + offsetof(fiemap_extent, fe_length), length);
      get(extent + offsetof(fiemap_extent, fe_flags), flags);
      if (length == 0 || logical + length <= start) {
        return 0;
      }
      if ((flags & FIEMAP_EXTENT_SHARED) != 0) {
        const int error =
            can_unshare && logical < size
                ? allocate(out.fd, mode, static_cast<off_t>(logical),
                           static_cast<off_t>(std::min(length, size - logical)))
                : 0;
        if (error != 0) {
          if (!unsupported(error)) {
            return error;
          }
          can_unshare = false;
        }
        shared_end = std::max(shared_end, logical + length);
      }
      if ((flags & FIEMAP_EXTENT_LAST) != 0) {
        return 0;
      }
      start = logical + length;
    }
  }
}

// `call`'s errno or 0; where it is EFBIG, `call` again with the soft
// file-size limit raised to the hard one. A reservation past the old end
// reaches past the text's own length, which is within the limit (checked
// before): tmpfs holds a reservation to the limit as if the file grew
// there, and the room written past the end grows the file for a while.
template <typename Call>
int past_the_soft_limit(const Call& call) {
  int error = call();
  rlimit limit {};
  if (error != EFBIG || getrlimit(RLIMIT_FSIZE, &limit) != 0) {
    return error;
  }
  const rlimit raised = {.rlim_cur = limit.rlim_max,
                         .rlim_max = limit.rlim_max};
  if (setrlimit(RLIMIT_FSIZE, &raised) == 0) {
    error = call();
    (void)setrlimit(RLIMIT_FSIZE, &limit);  // lowered again: cannot fail
  }
  return error;
}

// fallocate(2) past the old file's end.
int allocate_past_end(const output& out, off_t from, off_t size) {
  return past_the_soft_limit(
      [&] { return allocate(out.fd, FALLOC_FL_KEEP_SIZE, from, size); });
}

// Puts the old file's size back after room was written past its end, and
// its times, where the run may set them (as the owner or root), both of
// them: a FUSE server may leave out one given as UTIME_OMIT (exfat-fuse).
void shrink_back(const output& out) {
  (void)ftruncate(out.fd, out.info.st_size);  // what it was: cannot grow
  const std::array<timespec, 2> times = {out.info.st_atim, out.info.st_mtim};
  (void)futimens(out.fd, times.data());
}

// Reserves the room for the text where fallocate(2) cannot: the text is
// written past the old end, at `from`, and made to stand with fsync(2),
// the old bytes untouched. A write refused in whole or in part is undone,
// so that the old file stands as it was found.
int reserve_by_writing(const output& out, off_t from, const description& desc) {
  int error = past_the_soft_limit([&] {
    std::size_t done = 0;
    return write_all(out.fd, desc.text.data(), desc.length, from, done);
  });
  if (error == 0 && fsync(out.fd) != 0) {
    error = errno;
  }
  if (error != 0) {
    shrink_back(out);
  }
  return error;
}

// 0, or the errno of what dooms the write of `desc` into the old regular
// file, found before anything is cut:
// - An old memory file sealed against writes could be cut but not written.
// - Blocks that the old file shares with another are made its own first.
// - Blocks for the whole text are then reserved past the old file's end,
//   and past any shared blocks allocated there, which changes neither its
//   size nor its bytes, so that only new blocks count. An old file so large
//   that no reservation past its end can be named is too large to be cut
//   safely.
// - Where the filesystem can reserve nothing, an old file gets its room by
//   a write past its end, with signals held until it stands whole again.
// - A filesystem that takes no write(2) (hugetlbfs) refuses one of nothing
//   before an old file is cut; a new one is taken back if the write fails.
int reserve(const output& out, const description& desc, signal_hold& signals) {
  std::uint64_t shared_end = 0;
  if (!out.made) {
    const int seals = fcntl(out.fd, F_GET_SEALS);
    if (seals > 0 && (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
      return EPERM;
    }
    if (const int error = unshare(out, shared_end); error != 0) {
      return error;
    }
  }
  const off_t block = out.info.st_blksize > 0 ? out.info.st_blksize : 4096;
  const auto size = static_cast<off_t>(desc.length);
  // Where the reservation starts: past the old end and any shared blocks.
  const std::uint64_t end =
      std::max(static_cast<std::uint64_t>(out.info.st_size), shared_end);
  if (end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() -
                                       block - size)) {
    return EFBIG;
  }
  const off_t from = block_from(static_cast<off_t>(end), block);
  const int error = allocate_past_end(out, from, size);
  if (error != 0 && !unsupported(error)) {
    return error;
  }
  if (error != 0 && !out.made) {
    signals.hold();
    return reserve_by_writing(out, from, desc);
  }
  while (!out.made && write(out.fd, "", 0) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Renames `from` to `to` in the current directory, never over a file that
// stands there, where the filesystem can tell (FUSE before protocol 7.23
// cannot: the kernel refuses a name it sees taken, and a plain rename is
// made where the server takes no flags).
bool move(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ||
         (errno == EINVAL && renameat(AT_FDCWD, from, AT_FDCWD, to) == 0);
}

// Removes file_id.diz if this run made it, but only while it holds no
// more than the `wrote` bytes that this run wrote into it, and is locked,
// so that another run that opened it meanwhile waits and then opens it
// anew. The name is first moved aside to one of the run's own,
// ".file_id.diz.PID", which no other file takes meanwhile, and removed
// there only if it is still the run's file; whatever else took the name is
// put back.
void take_back(const output& out, std::size_t wrote) {
  struct stat held {};
  if (!out.made || fstat(out.fd, &held) != 0 ||
      held.st_size != static_cast<off_t>(wrote)) {
    return;
  }
  constexpr std::string_view prefix = ".file_id.diz.";
  std::array<char, prefix.size() + 24> aside {};
  std::memcpy(aside.data(), prefix.data(), prefix.size());
  char* const last = aside.data() + aside.size() - 1;  // keeps a NUL
  if (std::to_chars(aside.data() + prefix.size(), last, getpid()).ec !=
          std::errc() ||
      !move(output_name, aside.data())) {
    return;  // nothing moved: nothing is removed
  }
  struct stat now {};
  if (fstatat(AT_FDCWD, aside.data(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      identity(now) == identity(held)) {
    (void)unlink(aside.data());  // the run's own, and only its text
  } else {
    (void)move(aside.data(), output_name);  // not the run's: put back
  }
}

write_result leave(const output& out, write_result why) {
  take_back(out);
  (void)close(out.fd);
  return why;
}

write_result interrupted(const output& out, signal_hold& signals, int signal) {
  take_back(out);
  (void)close(out.fd);
  (void)raise(signal);
  signals.release();  // ends the run here
  return failed(EINTR);
}

// 0, or ENOENT when the regular file that was written has lost its last
// name meanwhile (another run took back the file it had made), so that the
// text is in no file_id.diz.
int still_named(const output& out) {
  struct stat now {};
  return out.info.st_nlink > 0 && fstat(out.fd, &now) == 0 && now.st_nlink == 0
             ? ENOENT
             : 0;
}

}  // namespace

write_result write_description(const description& desc,
                               const file_identity& list) {
  if (desc.length < minimum_length) {
    return {.status = exit_status::no_description,
            .error = 0,
            .is_the_list = false};
  }
  // Under a file-size limit that the text cannot fit in, no file is made.
  const bool fits = within_size_limit(desc.length);
  signal_hold signals;  // let through again only once the file is closed
  output out;
  if (const std::optional<write_result> refused =
          open_output(list, fits, signals, out)) {
    return *refused;
  }
  if (!out.made && identity(out.info) == list) {
    return leave(out, is_the_list);
  }
  const bool regular = S_ISREG(out.info.st_mode);
  if (regular) {
    if (!out.made && holds(out, desc)) {
      return leave(out, written);  // as it is, its time kept
    }
    if (const int error = fits ? reserve(out, desc, signals) : EFBIG;
        error != 0) {
      return leave(out, failed(error));
    }
  }
  // An old regular file is cut; a new one is empty and keeps the blocks
  // reserved for it, and a FIFO or a device is written as it is.
  const bool cut = regular && !out.made;
  if (cut) {
    signals.hold();
  }
  int error = cut && ftruncate(out.fd, 0) != 0 ? errno : 0;
  if (error != 0) {
    shrink_back(out);  // the cut refused: the room written past the end goes
  }
  std::size_t wrote = 0;
  if (error == 0) {
    error = write_all(out.fd, desc.text.data(), desc.length, -1, wrote);
  }
  if (error == 0 && regular) {
    error = still_named(out);
  }
  if (error != 0) {
    take_back(out, wrote);  // none but a part of this run's text
  }
  if (close(out.fd) != 0 && error == 0) {
    error = errno;
  }
  return error == 0 ? written : failed(error);
}

}  // namespace dizdig
