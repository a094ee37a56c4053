// dizdig: writes the description block of an SFV checksum list to
// file_id.diz in the current directory.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "dizdig.h"

namespace {

// The one format of the tool's failure messages.
void report_failure(const char* name, const char* action, const char* path,
                    int error) {
  (void)std::fprintf(stderr, "%s: cannot %s '%s': %s\n", name, action, path,
                     std::strerror(error));
}

dizdig::exit_status print_usage(const char* name) {
  // "Syntax;" with a semicolon is the tool's usage as scripts know it.
  (void)std::fprintf(stderr,
                     "Syntax; %s <sfv-file>\n\n  Writes file_id.diz to "
                     "current folder if found in the .sfv file\n\n",
                     name);
  return dizdig::exit_status::usage;
}

dizdig::exit_status run(const char* name, const char* path) {
  dizdig::description desc;
  const dizdig::scan_result scan = dizdig::extract_description(path, desc);
  if (scan.error != 0) {
    report_failure(name, "read", path, scan.error);
    return dizdig::exit_status::read_failed;
  }
  // Told before file_id.diz is opened, which may take descriptor 2.
  if (scan.truncated) {
    (void)std::fprintf(stderr,
                       "%s: warning: description longer than %zu bytes; kept "
                       "the first %zu bytes\n",
                       name, dizdig::description_max, desc.length);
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
  const char* name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "dizdig";
  const dizdig::exit_status status =
      argc < 2 ? print_usage(name) : run(name, argv[1]);
  return static_cast<int>(status);
}
