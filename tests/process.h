// Runs the built tool as a process, in a fresh temporary directory, with a
// time limit, and checks what it did against a row of a table.
#ifndef DIZDIG_TESTS_PROCESS_H
#define DIZDIG_TESTS_PROCESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "lists.h"

namespace dizdig::testing {

/// How to start the tool.
struct run_options {
  std::optional<std::string> program {};  ///< the binary; the tool if unset
  std::vector<std::string> args {};       ///< the words after argv[0]
  std::optional<std::string> argv0 {};    ///< argv[0]; the program if unset
  /// A program and its words that run the tool, as `strace -o x` does: the
  /// first word is a path, and the tool's path and `args` follow the last.
  /// The tool's argv[0] is then its path: `argv0` and `no_argv0` are unused.
  std::vector<std::string> wrapper {};
  bool no_argv0 = false;  ///< start with argc 0
  std::optional<std::string>
      input {};  ///< fed to standard input, else /dev/null
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool stderr_without_reader = false;  ///< stderr a pipe whose reader is gone
  bool stderr_nonblocking = false;     ///< stderr a non-blocking pipe
  /// stderr a non-blocking stream socket with a small send buffer, read
  /// a little at a time: a long write to it comes back short.
  bool stderr_socket = false;
  /// Bytes left free in the stderr pipe when the tool starts: the rest is
  /// filled beforehand, and stderr is read only once the pipe is full.
  std::optional<std::size_t> stderr_room {};
  /// Read stderr only once the pipe is full, and stop and continue the tool
  /// while its write waits for room.
  bool stop_when_stderr_full = false;
  /// Once stderr is full, wait this long before reading it.
  std::chrono::milliseconds hold_full_stderr {0};
  bool close_other_descriptors = false;  ///< close all above 2 before exec
  std::vector<limit> limits {};  ///< set in the child, which checks them
  std::chrono::seconds time_limit = default_time_limit;
  std::function<void()> in_child {};  ///< runs in the child just before exec
};

/// What the tool did.
struct run_outcome {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out;
  std::string err;
  bool killed = false;  ///< it outlived its time limit
};

/// The path of the tool under test.
const std::string& tool_path();

/// Runs the tool and waits for it, within its time limit: past it, the
/// tool is killed and the test fails, naming the run.
run_outcome run_tool(const run_options& options);

/// How much of a file a run must leave as it was.
enum class keep : std::uint8_t {
  identity,  ///< the same file: device, inode, owner and mode
  bytes,     ///< and its bytes
  all,       ///< and its modification time
};

/// A file that a run must not change.
struct kept_file {
  std::string name;
  keep what = keep::all;
};

/// A row of a table of runs: what to lay out, how to start the tool, and
/// what it must print and leave behind. Rows name their fields; a row
/// always gives `status`, `err` and `diz`.
struct tool_case {
  std::string name;
  std::function<void()> setup {};  ///< lays out the row's own directory
  run_options options {};
  int status;                         ///< exit status
  std::string err;                    ///< exact stderr; "%" stands for argv[0]
  std::optional<std::string> diz;     ///< file_id.diz afterwards, or none
  std::vector<kept_file> kept {};     ///< files the run must not change
  std::optional<mode_t> diz_mode {};  ///< permission bits of file_id.diz
  std::function<void()> after {};     ///< further checks, and cleaning up
  /// Why the row cannot run here, or "" (limits are checked besides).
  std::function<std::string()> cannot_run {};
};

/// Why a write of `bytes` to the socket of `stderr_socket`, after one as
/// long, does not come back short here, or "" once one has.
std::string short_socket_writes_refused(std::size_t bytes);

/// Runs each row in a directory of its own and checks its status, stderr,
/// empty stdout, file_id.diz and kept files. Rows that cannot run here are
/// named, and the test is then marked skipped; after a run that outlived its
/// time limit, the rest are left out.
void check_rows(const std::vector<tool_case>& rows);

/// Marks the test skipped, with `heading` and a line for each of
/// `left_out` (what was not run, and why), unless that is empty.
void skip_naming(const std::string& heading,
                 const std::vector<std::string>& left_out);

/// Starts a child that writes `bytes` into the FIFO `name` and ends: with
/// 0 if it wrote them all.
pid_t start_fifo_writer(const std::string& name, const std::string& bytes);

/// The two steps of a row whose list is a FIFO fed by a child.
struct fifo_list {
  std::function<void()> setup;  ///< makes the FIFO and starts its writer
  std::function<void()> after;  ///< sees that the writer wrote it all
};

/// A FIFO `name` into which a child writes `bytes`. The writer is waited
/// for within the time limit, and killed past it: the tool never opened
/// the FIFO, or never read it.
fifo_list fifo_list_of(const std::string& name, const std::string& bytes);

/// The bytes of the old file_id.diz that `old_diz` lays out.
inline const std::string old_text = "old text";

/// Lays out file_id.diz holding `old_text`, for a row that must leave it.
void old_diz();

/// The old file_id.diz a row must leave alone: bytes, inode and time.
inline const std::vector<kept_file> old_diz_kept = {{.name = "file_id.diz"}};

/// The tool's message of a list it cannot read, with the path as the
/// message shows it.
std::string cannot_read(const std::string& shown, int error);

/// The tool's message of a file_id.diz it cannot write, and why.
std::string cannot_write(const std::string& why);
std::string cannot_write(int error);

/// Writes `bytes` to the file `name`, replacing it.
void write_file(const std::string& name, std::string_view bytes);

/// The bytes of the regular file `name`, or nothing if there is none.
std::optional<std::string> read_file(const std::string& name);

/// A row's after-check: file_id.diz is still a symlink, and nothing stands
/// at `target`, where it leads.
std::function<void()> no_file_at(const std::string& target);

/// The user nobody and its group, if the system has them.
struct user {
  uid_t uid;
  gid_t gid;
};
std::optional<user> nobody();

/// Drops to the user and group nobody in a child; false if it cannot.
bool become_nobody();

/// Why this test process cannot have mounts of its own, or "" once it has
/// moved into a private mount namespace (as root).
std::string private_mounts_refused();

/// Why a file cannot be bind-mounted onto another here, or "".
std::string bind_mounts_refused();

/// The message of errno `error`, as the C library words it.
std::string reason(int error);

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
