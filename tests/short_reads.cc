// A library preloaded into a run of the tool: each pread(2) reads at most
// one byte and returns that short count, as a FUSE filesystem in
// direct-I/O mode may when its server answers so. Each read it shortens
// makes the file that DIZDIG_SHORT_READS names, so that a test sees that
// the library took effect and was not left out (a static tool).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// The C library's own pread64, which passes a 64-bit offset to the kernel
// as each target wants it (in two registers, after a pad on 32-bit ARM).
using pread64_call = ssize_t (*)(int, void*, std::size_t, off64_t);

ssize_t one_byte_at(int fd, void* bytes, std::size_t size, off64_t offset) {
  static const auto next =
      reinterpret_cast<pread64_call>(dlsym(RTLD_NEXT, "pread64"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (size > 1) {
    size = 1;
    mark_shortened();
  }
  return next(fd, bytes, size, offset);
}

}  // namespace

// Take the place of the C library's pread(2), under both its names. Where
// off_t has 64 bits by the build's choice, the headers name pread64 for
// pread.
#ifndef __USE_FILE_OFFSET64
extern "C" ssize_t pread(int fd, void* bytes, std::size_t size, off_t offset) {
  return one_byte_at(fd, bytes, size, offset);
}
#endif
extern "C" ssize_t pread64(int fd, void* bytes, std::size_t size,
                           off64_t offset) {
  return one_byte_at(fd, bytes, size, offset);
}
