// dizdig: writes the description block of an SFV checksum list to
// file_id.diz in the current directory.
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "dizdig.h"

namespace {

// Writes the parts of one message to standard error in a single call. Its
// result is not examined: a message that cannot be printed changes nothing.
void print(std::initializer_list<std::string_view> parts) {
  std::array<iovec, 8> vectors{};
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (count == vectors.size()) {
      break;
    }
    vectors[count++] = {.iov_base = const_cast<char*>(part.data()),
                        .iov_len = part.size()};
  }
  [[maybe_unused]] const ssize_t written =
      writev(STDERR_FILENO, vectors.data(), static_cast<int>(count));
}

// A number written out in decimal, for a message.
class decimal {
 public:
  explicit decimal(std::size_t value)
      : end_(std::to_chars(digits_.data(), digits_.data() + digits_.size(),
                           value)
                 .ptr) {}
  std::string_view text() const {
    return {digits_.data(), static_cast<std::size_t>(end_ - digits_.data())};
  }

 private:
  std::array<char, 24> digits_{};
  const char* end_;
};

// The one format of the tool's failure messages.
void report_failure(std::string_view name, std::string_view action,
                    std::string_view path, int error) {
  print({name, ": cannot ", action, " '", path, "': ", std::strerror(error),
         "\n"});
}

dizdig::exit_status print_usage(std::string_view name) {
  // "Syntax;" with a semicolon is the tool's usage as scripts know it.
  print({"Syntax; ", name,
         " <sfv-file>\n\n  Writes file_id.diz to current folder if found in "
         "the .sfv file\n\n"});
  return dizdig::exit_status::usage;
}

dizdig::exit_status run(std::string_view name, const char* path) {
  dizdig::description desc;
  const dizdig::scan_result scan = dizdig::extract_description(path, desc);
  if (scan.error != 0) {
    report_failure(name, "read", path, scan.error);
    return dizdig::exit_status::read_failed;
  }
  // Told before file_id.diz is opened, which may take descriptor 2.
  if (scan.truncated) {
    const decimal most(dizdig::description_max);
    const decimal kept(desc.length);
    print({name, ": warning: description longer than ", most.text(),
           " bytes; kept the first ", kept.text(), " bytes\n"});
  }
  const dizdig::write_result written = dizdig::write_description(desc);
  if (written.status == dizdig::exit_status::write_failed) {
    report_failure(name, "write", dizdig::output_name, written.error);
  }
  return written.status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A stderr without a reader must not kill a run, and a file-size limit
  // must fail the write rather than end the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  const std::string_view name =
      argc > 0 && argv[0][0] != '\0' ? argv[0] : "dizdig";
  const dizdig::exit_status status =
      argc < 2 ? print_usage(name) : run(name, argv[1]);
  return static_cast<int>(status);
}
