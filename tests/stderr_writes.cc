// A library preloaded into a run of the tool: the first writes to standard
// error get the answers that DIZDIG_STDERR_WRITES lists, comma-separated,
// instead of going through: "EINTR" or "EAGAIN" (the write fails so), or
// "0" (it returns 0 and leaves errno as it was), as a FUSE server under
// standard error may answer. Later writes go through. Each answer given
// makes the file that DIZDIG_STDERR_WRITES_MARK names, so that a test sees
// that the library took effect and was not left out (a static tool). A
// run that has written more than 64 KiB to stderr is ended with status 99:
// no message of the rows that preload it is that long, so it writes one
// again and again.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

std::size_t answered = 0;  // how many writes to stderr have been answered
std::size_t passed = 0;    // the bytes let through to stderr
constexpr std::size_t most_passed = std::size_t {64} << 10;

void mark_answered() {
  if (const char* mark = std::getenv("DIZDIG_STDERR_WRITES_MARK")) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)close(fd);
    }
  }
}

// The answer for the write after `count` answered ones, or nullptr once
// the list is used up: a pointer into the list, up to a comma or its end.
const char* answer_after(std::size_t count) {
  const char* answers = std::getenv("DIZDIG_STDERR_WRITES");
  for (std::size_t at = 0; answers != nullptr && at < count; ++at) {
    answers = std::strchr(answers, ',');
    answers = answers == nullptr ? nullptr : answers + 1;
  }
  return answers == nullptr || *answers == '\0' ? nullptr : answers;
}

bool is(const char* answer, const char* word) {
  const std::size_t length = std::strlen(word);
  return std::strncmp(answer, word, length) == 0 &&
         (answer[length] == ',' || answer[length] == '\0');
}

}  // namespace

// Takes the place of the C library's write(2), which it calls as the
// system call itself.
extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  if (fd == STDERR_FILENO) {
    if (const char* answer = answer_after(answered)) {
      ++answered;
      mark_answered();
      if (is(answer, "0")) {
        return 0;
      }
      errno = is(answer, "EAGAIN") ? EAGAIN : EINTR;
      return -1;
    }
    passed += size;
    if (passed > most_passed) {
      _exit(99);
    }
  }
  return static_cast<ssize_t>(syscall(SYS_write, fd, bytes, size));
}
