// A library preloaded into a run of the tool: each write(2) to a regular
// file writes at most a few bytes and returns that short count, as a write
// cut short by a signal or by a filesystem may. Each write it shortens
// makes the file that DIZDIG_SHORT_WRITES names, so that a test sees that
// the library took effect and was not left out (a static tool).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace {

constexpr std::size_t most_per_write = 7;

void mark_shortened() {
  if (const char* mark = std::getenv("DIZDIG_SHORT_WRITES")) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)close(fd);
    }
  }
}

}  // namespace

// Takes the place of the C library's write(2), which it calls as the
// system call itself.
extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  struct stat info {};
  if (size > most_per_write && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    size = most_per_write;
    mark_shortened();
  }
  return static_cast<ssize_t>(syscall(SYS_write, fd, bytes, size));
}
