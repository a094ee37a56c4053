// dizdig: writes the description block of an SFV checksum list to
// file_id.diz in the current directory.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <string_view>

#include "dizdig.h"

namespace {

// Writes `bytes` to standard error whole: it goes on after a short write,
// an interruption or a full non-blocking pipe, and gives up on an error.
// What happens to a message changes nothing else about the run.
bool write_whole(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = write(STDERR_FILENO, bytes.data(), bytes.size());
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
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
  return true;
}

// The well-formed UTF-8 sequences of more than one byte, by their first
// byte, from `first` to `last` (Unicode's table 3-7): the second byte lies
// from `low` to `high`, narrower after a few first bytes, and every later
// byte is a continuation byte.
struct utf8_lead {
  unsigned char first;
  unsigned char last;
  unsigned char low;
  unsigned char high;
  std::size_t length;
};
constexpr unsigned char continuation_min = 0x80;
constexpr unsigned char continuation_max = 0xbf;
constexpr std::array<utf8_lead, 8> utf8_leads = {{
    {.first = 0xc2, .last = 0xdf, .low = 0x80, .high = 0xbf, .length = 2},
    {.first = 0xe0, .last = 0xe0, .low = 0xa0, .high = 0xbf, .length = 3},
    {.first = 0xe1, .last = 0xec, .low = 0x80, .high = 0xbf, .length = 3},
    {.first = 0xed, .last = 0xed, .low = 0x80, .high = 0x9f, .length = 3},
    {.first = 0xee, .last = 0xef, .low = 0x80, .high = 0xbf, .length = 3},
    {.first = 0xf0, .last = 0xf0, .low = 0x90, .high = 0xbf, .length = 4},
    {.first = 0xf1, .last = 0xf3, .low = 0x80, .high = 0xbf, .length = 4},
    {.first = 0xf4, .last = 0xf4, .low = 0x80, .high = 0x8f, .length = 4},
}};

// The length of the well-formed UTF-8 sequence of more than one byte at
// the front of `bytes`, or 0 if none starts there.
std::size_t utf8_length(std::string_view bytes) {
  const auto byte = [bytes](std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
  };
  for (const utf8_lead& lead : utf8_leads) {
    if (byte(0) < lead.first || byte(0) > lead.last) {
      continue;
    }
    if (bytes.size() < lead.length || byte(1) < lead.low ||
        byte(1) > lead.high) {
      return 0;
    }
    for (std::size_t at = 2; at < lead.length; ++at) {
      if (byte(at) < continuation_min || byte(at) > continuation_max) {
        return 0;
      }
    }
    return lead.length;
  }
  return 0;
}

// Whether the character `text` (one byte, or one UTF-8 sequence) is a
// control: C0, DEL, or C1 as a byte of its own or as UTF-8 (U+0080 to
// U+009F, 0xc2 then 0x80 to 0x9f). An 8-bit terminal obeys a lone C1 byte
// as it does ESC and the byte after it.
bool is_control(std::string_view text) {
  constexpr unsigned char first_printable = 0x20;
  constexpr unsigned char delete_byte = 0x7f;
  constexpr unsigned char c1_first = 0x80;
  constexpr unsigned char c1_last = 0x9f;
  constexpr unsigned char c1_utf8_lead = 0xc2;
  const auto first = static_cast<unsigned char>(text[0]);
  if (text.size() == 2) {
    return first == c1_utf8_lead &&
           static_cast<unsigned char>(text[1]) <= c1_last;
  }
  return text.size() == 1 && (first < first_printable || first == delete_byte ||
                              (first >= c1_first && first <= c1_last));
}

// One message on standard error. It is gathered in a buffer of PIPE_BUF
// bytes and written in one call when it fits, since a pipe keeps such a
// write whole among those of other processes sharing it; a longer message
// goes out a full buffer at a time. Text is copied in as it is added, so
// nothing passed to `add` need outlive the call.
class message {
 public:
  message() = default;
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  ~message() { flush(); }

  message& add(std::string_view text) {
    while (!text.empty()) {
      if (used_ == buffer_.size()) {
        flush();
      }
      const std::size_t size = std::min(text.size(), buffer_.size() - used_);
      std::copy_n(text.begin(), size, buffer_.begin() + used_);
      used_ += size;
      text.remove_prefix(size);
    }
    return *this;
  }

  // A path as one line of plain text: each byte of a control is written as
  // a backslash and three octal digits; every other byte, a backslash or
  // UTF-8 or not, as it is.
  message& add_path(std::string_view path) {
    // Not substr: its range check would link in libstdc++ for the throw.
    const auto part = [path](std::size_t at, std::size_t size) {
      return std::string_view(path.data() + at, size);
    };
    std::size_t plain = 0;  // where the bytes not yet added begin
    for (std::size_t at = 0; at < path.size();) {
      const std::size_t length =
          std::max<std::size_t>(utf8_length(part(at, path.size() - at)), 1);
      const std::string_view character = part(at, length);
      if (is_control(character)) {
        add(part(plain, at - plain));
        for (const char byte : character) {
          add_octal(static_cast<unsigned char>(byte));
        }
        plain = at + character.size();
      }
      at += character.size();
    }
    return add(part(plain, path.size() - plain));
  }

 private:
  void add_octal(unsigned char byte) {
    constexpr unsigned bits = 3;
    constexpr unsigned digit = 07;
    const std::array<char, 4> escape = {
        '\\', static_cast<char>('0' + (byte >> (2 * bits))),
        static_cast<char>('0' + ((byte >> bits) & digit)),
        static_cast<char>('0' + (byte & digit))};
    add({escape.data(), escape.size()});
  }

  void flush() {
    if (used_ > 0 && !failed_) {
      failed_ = !write_whole({buffer_.data(), used_});
    }
    used_ = 0;
  }

  std::array<char, PIPE_BUF> buffer_ {};
  std::size_t used_ = 0;  // bytes of buffer_ not yet written
  bool failed_ = false;   // standard error failed: the rest is not tried
};

// A number written out in decimal, for a message. It keeps its digits and
// their count, and no pointer, so that a copy holds them too.
class decimal {
 public:
  explicit decimal(std::size_t value)
      : length_(static_cast<std::size_t>(
            std::to_chars(digits_.data(), digits_.data() + digits_.size(),
                          value)
                .ptr -
            digits_.data())) {}
  std::string_view text() const { return {digits_.data(), length_}; }

 private:
  std::array<char, 24> digits_ {};  // first: length_ is worked out into it
  std::size_t length_;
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
  // write_description opens file_id.diz and closes it again before it
  // returns, so no message here can go into it, even when descriptor 2 was
  // closed and file_id.diz took it. The warning comes first because the
  // reading it tells of came first.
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
