// dizdig: the tool's messages, each gathered and written in one call, with
// the controls in paths escaped.
#ifndef DIZDIG_MESSAGE_H
#define DIZDIG_MESSAGE_H

#include <unistd.h>

#include <array>
#include <climits>
#include <cstddef>
#include <string_view>

namespace dizdig {

/// One message on a descriptor, standard error unless told. It is gathered
/// in a buffer of PIPE_BUF bytes and written in one call when it fits, since
/// a pipe keeps such a write whole among those of other processes sharing
/// it; a longer message goes out a full buffer at a time, and once a write
/// fails the rest is not tried. Text is copied in as it is added, so
/// nothing passed to `add` need outlive the call.
class message {
 public:
  explicit message(int fd = STDERR_FILENO) : fd_(fd) {}
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  ~message() { flush(); }

  /// Appends `text` as it is.
  message& add(std::string_view text);

  /// Appends a path as one line of plain text: each byte of a control (C0,
  /// DEL, C1 as a lone byte or as well-formed UTF-8) as a backslash and
  /// three octal digits; every other byte, a backslash or UTF-8 or not, as
  /// it is.
  message& add_path(std::string_view path);

 private:
  void add_octal(unsigned char byte);
  void flush();

  std::array<char, PIPE_BUF> buffer_ {};
  std::size_t used_ = 0;  // bytes of buffer_ not yet written
  int fd_;
  bool failed_ = false;  // a write failed: the rest is not tried
};

/// A number written out in decimal, for a message. It keeps its digits and
/// their count, and no pointer, so that a copy holds them too.
class decimal {
 public:
  explicit decimal(std::size_t value);
  /// The digits.
  std::string_view text() const { return {digits_.data(), length_}; }

 private:
  std::array<char, 24> digits_ {};  // first: length_ is worked out into it
  std::size_t length_;
};

}  // namespace dizdig

#endif  // DIZDIG_MESSAGE_H
