// The description writer: puts the gathered text into file_id.diz when it is
// long enough to count, never into the list itself, and never cuts the old
// file for a write that is sure to fail.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "dizdig.h"

namespace dizdig {
namespace {

write_result failed(int error) {
  return {.status = exit_status::write_failed,
          .error = error,
          .is_the_list = false};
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

// Opens file_id.diz for writing without cutting it. Never exclusive: an
// existing file is kept, with its inode, owner and mode, and a symlink is
// followed; `created` tells whether this call made the file.
int open_output(bool& created) {
  constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  const int fd = open(output_name, flags);
  if (fd >= 0 || errno != ENOENT) {
    return fd;
  }
  const int made = open(output_name, flags | O_CREAT | O_EXCL, 0666);
  if (made >= 0) {
    created = true;
    return made;
  }
  if (errno != EEXIST) {
    return made;
  }
  // A symlink to a missing file, or a file made meanwhile: open it as a
  // plain create would.
  return open(output_name, flags | O_CREAT, 0666);
}

// 0, or the errno of a lack of room that dooms the write of `length` bytes
// into a regular file: the file-size limit, then a reservation of the
// blocks, which changes neither the file's size nor its bytes. A
// filesystem that cannot reserve leaves it to the write to tell.
int reserve(int fd, std::size_t length) {
  rlimit limit{};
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
// the description cannot fit. `regular` tells whether it is a regular file.
std::optional<write_result> refusal(int fd, std::size_t length,
                                    const file_identity& list, bool& regular) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return failed(errno);
  }
  if (file_identity{.device = info.st_dev, .inode = info.st_ino} == list) {
    return write_result{
        .status = exit_status::write_failed, .error = 0, .is_the_list = true};
  }
  regular = S_ISREG(info.st_mode);
  if (regular) {
    if (const int error = reserve(fd, length); error != 0) {
      return failed(error);
    }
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
  bool created = false;
  const int fd = open_output(created);
  if (fd < 0) {
    return failed(errno);
  }
  bool regular = false;
  if (const std::optional<write_result> refused =
          refusal(fd, desc.length, list, regular)) {
    (void)close(fd);
    if (created) {
      (void)unlink(output_name);  // it is empty, and nobody's but ours
    }
    return *refused;
  }
  // Only a regular file is cut: a FIFO or a device is written as it is.
  int error = regular && ftruncate(fd, 0) != 0 ? errno : 0;
  if (error == 0) {
    error = write_all(fd, desc.text.data(), desc.length);
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    return failed(error);
  }
  return {.status = exit_status::written, .error = 0, .is_the_list = false};
}

}  // namespace dizdig
