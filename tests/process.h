// Runs the built tool as a process, in a fresh temporary directory, and
// captures what it does.
#ifndef DIZDIG_TESTS_PROCESS_H
#define DIZDIG_TESTS_PROCESS_H

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dizdig::testing {

/// A small list with a description block, and the description it yields.
inline const std::string example_list =
    "; made by hand\n;\n; @BEGIN_FILE_ID.DIZ\n; First line\n;\n;Second "
    "line\n; @END_FILE_ID.DIZ\nfile.rar 0123abcd\n";
inline const std::string example_text = "First line\n\nSecond line\n";

/// How to start the tool.
struct run_options {
  std::optional<std::string> program{};  ///< the binary; the tool if unset
  std::vector<std::string> args{};       ///< the words after argv[0]
  std::optional<std::string> argv0{};    ///< argv[0]; the program if unset
  bool no_argv0 = false;                 ///< start with argc 0
  std::optional<std::string>
      input{};  ///< fed to standard input, else /dev/null
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool stderr_without_reader = false;  ///< stderr a pipe whose reader is gone
  std::function<void()> in_child{};    ///< runs in the child just before exec
};

/// What the tool did.
struct run_outcome {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// The path of the tool under test.
const std::string& tool_path();

/// A row of a table of runs: how to start the tool and what it must leave.
struct run_case {
  const char* name;
  run_options options;
  int status;
  std::optional<std::string> diz;  ///< file_id.diz afterwards, or none
};

/// Runs the tool and waits for it.
run_outcome run_tool(const run_options& options);

/// Writes `bytes` to the file `name`, replacing it.
void write_file(const std::string& name, std::string_view bytes);

/// The bytes of the regular file `name`, or nothing if there is none.
std::optional<std::string> read_file(const std::string& name);

/// Drops to the user and group nobody in a child; false if it cannot.
bool become_nobody();

/// A test that runs in a fresh temporary directory of its own.
class in_temp_dir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string dir_;  ///< the temporary directory, the current one

 private:
  std::string previous_;
};

}  // namespace dizdig::testing

#endif  // DIZDIG_TESTS_PROCESS_H
