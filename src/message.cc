// The tool's messages: one write each where it fits, paths escaped by the
// rule of well-formed UTF-8.
#include "message.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace dizdig {
namespace {

// Writes `bytes` to `fd` whole: it goes on after a short write, an
// interruption or a full non-blocking pipe or socket, and gives up on an
// error. What happens to a message changes nothing else about the run.
bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done < 0 && errno == EAGAIN) {
      pollfd room {.fd = fd, .events = POLLOUT, .revents = 0};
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

}  // namespace

message& message::add(std::string_view text) {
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

message& message::add_path(std::string_view path) {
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

void message::add_octal(unsigned char byte) {
  constexpr unsigned bits = 3;
  constexpr unsigned digit = 07;
  const std::array<char, 4> escape = {
      '\\', static_cast<char>('0' + (byte >> (2 * bits))),
      static_cast<char>('0' + ((byte >> bits) & digit)),
      static_cast<char>('0' + (byte & digit))};
  add({escape.data(), escape.size()});
}

void message::flush() {
  if (used_ > 0 && !failed_) {
    failed_ = !write_whole(fd_, {buffer_.data(), used_});
  }
  used_ = 0;
}

decimal::decimal(std::size_t value)
    : length_(static_cast<std::size_t>(
          std::to_chars(digits_.data(), digits_.data() + digits_.size(), value)
              .ptr -
          digits_.data())) {}

}  // namespace dizdig
