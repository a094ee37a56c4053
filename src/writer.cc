// The description writer: puts the gathered text into file_id.diz when it is
// long enough to count, never into the list itself, and never cuts the old
// file for a write that is sure to fail.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include "dizdig.h"

namespace dizdig {
namespace {

constexpr int write_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

write_result failed(int error) {
  return {.status = exit_status::write_failed,
          .error = error,
          .is_the_list = false};
}

constexpr write_result is_the_list = {
    .status = exit_status::write_failed, .error = 0, .is_the_list = true};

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

// file_id.diz, open for writing and not cut.
struct output {
  int fd = -1;
  bool regular = false;
  /// The file that this run created, empty or null: removed again if the
  /// write is refused. Not set up until it is needed.
  std::array<char, PATH_MAX> made;
  const char* made_name = nullptr;
};

// Creates the missing file that file_id.diz names, exclusively, so that the
// run knows the file is its own: file_id.diz itself or, where file_id.diz
// is a symlink to a missing file, the link's target.
int create(output& out) {
  int fd = open_file(output_name, write_flags | O_CREAT | O_EXCL);
  if (fd >= 0) {
    out.made_name = output_name;
    return fd;
  }
  if (errno != EEXIST) {
    return fd;
  }
  const ssize_t size = readlink(output_name, out.made.data(), out.made.size());
  if (size > 0 && static_cast<std::size_t>(size) < out.made.size()) {
    out.made[static_cast<std::size_t>(size)] = '\0';
    fd = open_file(out.made.data(), write_flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      out.made_name = out.made.data();
      return fd;
    }
  }
  // A chain of links, or a file made meanwhile: as a plain create would.
  return open_file(output_name, write_flags | O_CREAT);
}

// Opens file_id.diz without cutting it and without waiting for the reader
// of a FIFO, which the list itself, read to its end, no longer has. Never
// exclusive: an existing file keeps its inode, owner and mode, and a
// symlink is followed.
std::optional<write_result> open_output(const file_identity& list,
                                        output& out) {
  out.fd = open_file(output_name, write_flags | O_NONBLOCK);
  if (out.fd < 0 && errno == ENXIO) {  // a FIFO without a reader
    struct stat info {};
    if (stat(output_name, &info) == 0 && identity(info) == list) {
      return is_the_list;
    }
    out.fd = open_file(output_name, write_flags);
  } else if (out.fd < 0 && errno == ENOENT) {
    out.fd = create(out);
  }
  if (out.fd < 0) {
    return failed(errno);
  }
  return std::nullopt;
}

// 0, or the errno of a lack of room that dooms the write of `length` bytes
// into a regular file: the file-size limit, then a reservation of the
// blocks, which changes neither the file's size nor its bytes. A
// filesystem that cannot reserve leaves it to the write to tell.
int reserve(int fd, std::size_t length) {
  rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      length > limit.rlim_cur) {
    return EFBIG;
  }
  while (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) !=
         0) {
    if (errno != EINTR) {
      return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
    }
  }
  return 0;
}

// Why the open file must be left as it is, if it must: it is the list, or
// the description cannot fit. Anything but a regular file gets its
// blocking writes back.
std::optional<write_result> refusal(output& out, std::size_t length,
                                    const file_identity& list) {
  struct stat info {};
  if (fstat(out.fd, &info) != 0) {
    return failed(errno);
  }
  if (identity(info) == list) {
    return is_the_list;
  }
  out.regular = S_ISREG(info.st_mode);
  if (!out.regular) {
    const int flags = fcntl(out.fd, F_GETFL);
    if (flags == -1 || fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      return failed(errno);
    }
    return std::nullopt;
  }
  if (const int error = reserve(out.fd, length); error != 0) {
    return failed(error);
  }
  return std::nullopt;
}

}  // namespace

write_result write_description(const description& desc,
                               const file_identity& list) {
  if (desc.length < minimum_length) {
    return {.status = exit_status::no_description,
            .error = 0,
            .is_the_list = false};
  }
  output out;
  if (const std::optional<write_result> refused = open_output(list, out)) {
    return *refused;
  }
  if (const std::optional<write_result> refused =
          refusal(out, desc.length, list)) {
    (void)close(out.fd);
    if (out.made_name != nullptr) {
      (void)unlink(out.made_name);  // it is empty, and nobody's but ours
    }
    return *refused;
  }
  // Only an old regular file is cut: a FIFO or a device is written as it is.
  const bool old = out.regular && out.made_name == nullptr;
  int error = old && ftruncate(out.fd, 0) != 0 ? errno : 0;
  if (error == 0) {
    error = write_all(out.fd, desc.text.data(), desc.length);
  }
  if (close(out.fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    return failed(error);
  }
  return {.status = exit_status::written, .error = 0, .is_the_list = false};
}

}  // namespace dizdig
