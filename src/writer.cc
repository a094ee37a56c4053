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

// Writes all `size` bytes; returns 0 or the errno of the failing write.
int write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, bytes, size);
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (done == 0) {
      return ENOSPC;  // no progress and no reason: call it a full device
    }
    bytes += done;
    size -= static_cast<std::size_t>(done);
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

 private:
  sigset_t before_ {};
  bool held_ = false;
};

// file_id.diz, open for writing and not cut. Once open_output has returned
// no refusal:
// - fd is open for writing on what the kernel resolved the name to, in
//   blocking mode unless it is a regular file;
// - a regular file is locked against other runs, where the filesystem
//   gives locks, and still had a name when the lock was had;
// - made is true only if this run's exclusive create made the file and it
//   was still empty when locked: then it is a new, empty regular file, the
//   run's own, and never the list;
// - info is what fstat said of fd once it was open and locked.
struct output {
  int fd = -1;
  bool made = false;
  struct stat info {};
};

// Waits for the exclusive lock on the regular file at `out`, which every
// run holds from its open to its close, so that no run takes back a file
// that another is writing. false if the file has lost its last name
// (another run took back the file it had made): then it is to be opened
// again. Where the filesystem gives no lock, the run goes on
// without one.
bool lock(output& out) {
  while (flock(out.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return true;
    }
  }
  struct stat now {};
  if (fstat(out.fd, &now) != 0) {
    return true;  // as it was when opened
  }
  // A file with no name lost it while the run waited, or in the moment its
  // open raced another run's take-back, unless the name still leads to it
  // (a file reached through /proc that never had one).
  struct stat named {};
  if (now.st_nlink == 0 &&
      (stat(output_name, &named) != 0 || identity(named) != identity(now))) {
    return false;
  }
  // Another run opened the new file before the lock and wrote it: it is
  // that run's text now, not a file of this run's own.
  out.made = out.made && now.st_size == 0;
  out.info = now;
  return true;
}

// Opens file_id.diz once; with `create` false (the text cannot fit under the
// file-size limit) only what already stands there is opened, so that no
// file is made, even at the end of a chain of symlinks. An exclusive create
// comes first, so that the run knows a file that it made (O_EXCL never
// follows a symlink); signals are held from just before it, for a file the
// run makes, to the end of its write. An existing name is then opened
// without waiting: a FIFO without a reader (ENXIO) may be the list itself,
// read to its end, and is told apart by what the name leads to; otherwise
// it, like a file under another process's lease (EAGAIN), is opened again
// and waited for, as a plain open would be.
std::optional<write_result> open_once(const file_identity& list, bool create,
                                      signal_hold& signals, output& out) {
  const int creating = create ? O_CREAT : 0;
  if (create) {
    signals.hold();
  }
  out.fd = create ? open_file(output_name, write_flags | O_CREAT | O_EXCL) : -1;
  out.made = out.fd >= 0;
  if (!out.made && (!create || errno == EEXIST)) {
    signals.release();  // nothing of the run's own to keep whole yet
    out.fd = open_file(output_name, write_flags | creating | O_NONBLOCK);
    if (out.fd < 0 && errno == ENXIO) {
      struct stat info {};
      if (stat(output_name, &info) == 0 && identity(info) == list) {
        return is_the_list;
      }
      errno = ENXIO;
    }
    if (out.fd < 0 && (errno == ENXIO || errno == EAGAIN)) {
      out.fd = open_file(output_name, write_flags | creating);
    }
  }
  if (out.fd < 0) {
    // Nothing stands there to hold the text, and nothing may be made.
    return failed(!create && errno == ENOENT ? EFBIG : errno);
  }
  // O_NONBLOCK means nothing to a regular file's writes, and is taken off
  // anything else.
  int error = fstat(out.fd, &out.info) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(out.info.st_mode)) {
    const int flags = fcntl(out.fd, F_GETFL);
    if (flags == -1 || fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      error = errno;
    }
  }
  if (error != 0) {
    (void)close(out.fd);
    return failed(error);
  }
  return std::nullopt;
}

// Opens file_id.diz and, if it is a regular file, locks it; opens it again
// for as long as it loses its name before the lock is had.
std::optional<write_result> open_output(const file_identity& list, bool create,
                                        signal_hold& signals, output& out) {
  for (;;) {
    if (const std::optional<write_result> refused =
            open_once(list, create, signals, out)) {
      return refused;
    }
    if (!S_ISREG(out.info.st_mode) || lock(out)) {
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
// map can be had, the whole file is asked for.
int unshare(const output& out) {
  constexpr int mode = FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE;
  constexpr std::size_t asked = 8;
  const auto size = static_cast<std::uint64_t>(out.info.st_size);
  std::uint64_t start = 0;
  while (start < size) {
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
    put(offsetof(fiemap, fm_length), size - start);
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
      if (logical >= size || length == 0) {
        return 0;
      }
      if ((flags & FIEMAP_EXTENT_SHARED) != 0) {
        const int error =
            allocate(out.fd, mode, static_cast<off_t>(logical),
                     static_cast<off_t>(std::min(length, size - logical)));
        if (error != 0) {
          return unsupported(error) ? 0 : error;
        }
      }
      if ((flags & FIEMAP_EXTENT_LAST) != 0) {
        return 0;
      }
      start = logical + length;
    }
  }
  return 0;
}

// fallocate(2) past the old file's end. tmpfs holds such a reservation to
// the file-size limit as if the file grew there, though its size stays; the
// text itself is within the limit (checked before), so the soft limit is
// raised to the hard one for the call.
int allocate_past_end(const output& out, off_t from, off_t size) {
  int error = allocate(out.fd, FALLOC_FL_KEEP_SIZE, from, size);
  rlimit limit {};
  if (error != EFBIG || getrlimit(RLIMIT_FSIZE, &limit) != 0) {
    return error;
  }
  const rlimit raised = {.rlim_cur = limit.rlim_max,
                         .rlim_max = limit.rlim_max};
  if (setrlimit(RLIMIT_FSIZE, &raised) == 0) {
    error = allocate(out.fd, FALLOC_FL_KEEP_SIZE, from, size);
    (void)setrlimit(RLIMIT_FSIZE, &limit);  // lowered again: cannot fail
  }
  return error;
}

// 0, or the errno of what dooms the write of `length` bytes into the old
// regular file, found before anything is cut:
// - An old memory file sealed against writes could be cut but not written.
// - Blocks that the old file shares with another are made its own first.
// - Blocks for the whole text are then reserved past the old file's end,
//   which changes neither its size nor its bytes, so that only new blocks
//   count. An old file so large that no reservation past its end can be
//   named is too large to be cut safely.
// - A filesystem that takes no write(2) (hugetlbfs) refuses one of nothing
//   before an old file is cut; a new one is taken back if the write fails.
// A filesystem that can reserve nothing leaves it to the write to tell.
int reserve(const output& out, std::size_t length) {
  if (!out.made) {
    const int seals = fcntl(out.fd, F_GET_SEALS);
    if (seals > 0 && (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
      return EPERM;
    }
    if (const int error = unshare(out); error != 0) {
      return error;
    }
  }
  const off_t block = out.info.st_blksize > 0 ? out.info.st_blksize : 4096;
  const auto size = static_cast<off_t>(length);
  if (out.info.st_size > std::numeric_limits<off_t>::max() - block - size) {
    return EFBIG;
  }
  const int error =
      allocate_past_end(out, block_from(out.info.st_size, block), size);
  if (error != 0 && !unsupported(error)) {
    return error;
  }
  while (!out.made && write(out.fd, "", 0) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Removes file_id.diz if this run made it, but only while it is still
// empty and locked, so that another run that opened it meanwhile waits and
// then opens it anew, and only while the name in the current directory
// still stands for it.
void take_back(const output& out) {
  struct stat held {};
  struct stat now {};
  if (out.made && fstat(out.fd, &held) == 0 && held.st_size == 0 &&
      fstatat(AT_FDCWD, output_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      identity(now) == identity(out.info)) {
    (void)unlink(output_name);  // empty, and the run's own
  }
}

// Ends the run before anything is cut or written: takes back a file that
// the run made, and closes file_id.diz.
write_result leave(const output& out, write_result why) {
  take_back(out);
  (void)close(out.fd);
  return why;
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
    if (const int error = fits ? reserve(out, desc.length) : EFBIG;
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
  if (error == 0) {
    error = write_all(out.fd, desc.text.data(), desc.length);
  }
  if (error == 0 && regular) {
    error = still_named(out);
  }
  if (error != 0) {
    take_back(out);  // if the write put nothing in it
  }
  if (close(out.fd) != 0 && error == 0) {
    error = errno;
  }
  return error == 0 ? written : failed(error);
}

}  // namespace dizdig
