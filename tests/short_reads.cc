// A library preloaded into a run of the tool: each pread(2) reads at most
// one byte and returns that short count, as a FUSE filesystem in
// direct-I/O mode may when its server answers so. Each read it shortens
// makes the file that DIZDIG_SHORT_READS names, so that a test sees that
// the library took effect and was not left out (a static tool).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace {

void mark_shortened() {
  if (const char* mark = std::getenv("DIZDIG_SHORT_READS")) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)close(fd);
    }
  }
}

ssize_t one_byte_at(int fd, void* bytes, std::size_t size, off_t offset) {
  if (size > 1) {
    size = 1;
    mark_shortened();
  }
  return static_cast<ssize_t>(syscall(SYS_pread64, fd, bytes, size, offset));
}

}  // namespace

// Take the place of the C library's pread(2), under both its names, and
// call the system call itself. Where off_t has 64 bits by the build's
// choice, the headers name pread64 for pread.
#ifndef __USE_FILE_OFFSET64
extern "C" ssize_t pread(int fd, void* bytes, std::size_t size, off_t offset) {
  return one_byte_at(fd, bytes, size, offset);
}
#endif
extern "C" ssize_t pread64(int fd, void* bytes, std::size_t size,
                           off64_t offset) {
  return one_byte_at(fd, bytes, size, static_cast<off_t>(offset));
}
