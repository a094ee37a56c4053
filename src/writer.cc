// The description writer: puts the gathered text into file_id.diz when it is
// long enough to count, checking every write and the close.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dizdig.h"

namespace dizdig {
namespace {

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

}  // namespace

write_result write_description(const description& desc) {
  if (desc.length < minimum_length) {
    return {.status = exit_status::no_description, .error = 0};
  }
  // Never exclusive: an existing file is truncated in place and keeps its
  // inode, owner and mode; a symlink is followed.
  const int fd = open(
      output_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return {.status = exit_status::write_failed, .error = errno};
  }
  int error = write_all(fd, desc.text.data(), desc.length);
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    return {.status = exit_status::write_failed, .error = error};
  }
  return {.status = exit_status::written, .error = 0};
}

}  // namespace dizdig
