// dizdig: writes the description block of an SFV checksum list to
// file_id.diz in the current directory.
#include <csignal>
#include <cstring>
#include <string_view>

#include "dizdig.h"
#include "message.h"

namespace {

// The one format of the tool's failure messages.
void report_failure(std::string_view name, std::string_view action,
                    std::string_view path, std::string_view reason) {
  dizdig::message()
      .add(name)
      .add(": cannot ")
      .add(action)
      .add(" '")
      .add_path(path)
      .add("': ")
      .add(reason)
      .add("\n");
}

// The warning of a description cut short, naming the list as it was given.
void report_truncation(std::string_view name, std::string_view path,
                       std::size_t kept) {
  const dizdig::decimal most(dizdig::description_max);
  const dizdig::decimal length(kept);
  dizdig::message()
      .add(name)
      .add(": warning: description in '")
      .add_path(path)
      .add("' longer than ")
      .add(most.text())
      .add(" bytes; kept the first ")
      .add(length.text())
      .add(" bytes\n");
}

dizdig::exit_status print_usage(std::string_view name) {
  // "Syntax;" with a semicolon is the tool's usage as scripts know it.
  dizdig::message()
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
    report_truncation(name, path, desc.length);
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
