// dizdig: writes the description block of an SFV checksum list to
// file_id.diz in the current directory.
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <span>
#include <string_view>

#include "dizdig.h"

namespace {

// Writes `parts` to standard error whole: it goes on after a short write,
// an interruption or a full non-blocking pipe, and gives up on an error.
// What happens to a message changes nothing else about the run.
bool write_whole(std::span<iovec> parts) {
  while (!parts.empty()) {
    const ssize_t done =
        writev(STDERR_FILENO, parts.data(), static_cast<int>(parts.size()));
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done < 0 && errno == EAGAIN) {
      pollfd room {.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
      (void)poll(&room, 1, -1);
      continue;
    }
    if (done <= 0) {
      return false;
    }
    auto left = static_cast<std::size_t>(done);
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base =
          static_cast<char*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return true;
}

// One message on standard error, gathered as pieces of text and written
// with as few calls as it takes: one, unless the message has more pieces
// than fit at once.
class message {
 public:
  message() = default;
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  ~message() { flush(); }

  message& add(std::string_view text) {
    if (text.empty()) {
      return *this;
    }
    if (count_ == parts_.size()) {
      flush();
    }
    parts_[count_++] = {.iov_base = const_cast<char*>(text.data()),
                        .iov_len = text.size()};
    return *this;
  }

  // A path as one line of plain text: each control byte is written as a
  // backslash and three octal digits, every other byte as it is.
  message& add_path(std::string_view path) {
    std::size_t run = 0;
    for (std::size_t at = 0; at < path.size(); ++at) {
      const auto byte = static_cast<unsigned char>(path[at]);
      if (byte < first_printable || byte == delete_byte) {
        add({path.data() + run, at - run});
        add(escape(byte));
        run = at + 1;
      }
    }
    return add({path.data() + run, path.size() - run});
  }

 private:
  static constexpr unsigned char first_printable = 0x20;
  static constexpr unsigned char delete_byte = 0x7f;
  static constexpr std::size_t escape_size = 4;
  static constexpr std::string_view control_escapes =
      "\\000\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014\\015"
      "\\016\\017\\020\\021\\022\\023\\024\\025\\026\\027\\030\\031\\032\\033"
      "\\034\\035\\036\\037";
  static constexpr std::string_view delete_escape = "\\177";

  static std::string_view escape(unsigned char byte) {
    return byte == delete_byte
               ? delete_escape
               : std::string_view(control_escapes.data() + byte * escape_size,
                                  escape_size);
  }

  void flush() {
    if (count_ > 0 && !failed_) {
      failed_ = !write_whole(std::span(parts_.data(), count_));
    }
    count_ = 0;
  }

  std::array<iovec, 32> parts_ {};
  std::size_t count_ = 0;
  bool failed_ = false;  // standard error failed: the rest is not tried
};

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
  std::array<char, 24> digits_ {};
  const char* end_;
};

// The one format of the tool's failure messages.
void report_failure(std::string_view name, std::string_view action,
                    std::string_view path, std::string_view reason) {
  message()
      .add(name)
      .add(": cannot ")
      .add(action)
      .add(" '")
      .add_path(path)
      .add("': ")
      .add(reason)
      .add("\n");
}

dizdig::exit_status print_usage(std::string_view name) {
  // "Syntax;" with a semicolon is the tool's usage as scripts know it.
  message()
      .add("Syntax; ")
      .add(name)
      .add(
          " <sfv-file>\n\n  Writes file_id.diz to current folder if found "
          "in the .sfv file\n\n");
  return dizdig::exit_status::usage;
}

dizdig::exit_status run(std::string_view name, const char* path) {
  dizdig::description desc;
  const dizdig::scan_result scan = dizdig::extract_description(path, desc);
  if (scan.error != 0) {
    report_failure(name, "read", path, std::strerror(scan.error));
    return dizdig::exit_status::read_failed;
  }
  // Told before file_id.diz is opened: with standard error closed, the
  // file may take descriptor 2, and the warning must not go into it.
  if (scan.truncated) {
    const decimal most(dizdig::description_max);
    const decimal kept(desc.length);
    message()
        .add(name)
        .add(": warning: description longer than ")
        .add(most.text())
        .add(" bytes; kept the first ")
        .add(kept.text())
        .add(" bytes\n");
  }
  const dizdig::write_result written =
      dizdig::write_description(desc, scan.list);
  if (written.status == dizdig::exit_status::write_failed) {
    report_failure(name, "write", dizdig::output_name,
                   written.is_the_list ? "it is the list being read"
                                       : std::strerror(written.error));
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
