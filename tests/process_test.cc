// The tool as a process: statuses, messages and the bytes of file_id.diz.
#include "process.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dizdig::testing {
namespace {

std::string block(const std::string& body) {
  return "; @BEGIN_FILE_ID.DIZ\n" + body + "; @END_FILE_ID.DIZ\n";
}

std::string usage(const std::string& name) {
  return "Syntax; " + name +
         " <sfv-file>\n\n  Writes file_id.diz to current folder if found in "
         "the .sfv file\n\n";
}

// 51 lines of 98 bytes of text, and the text they yield: 4998 bytes.
std::string long_lines() {
  std::string lines;
  for (int i = 0; i < 51; ++i) {
    lines += "; " + std::string(97, 'L') + "\n";
  }
  return lines;
}
std::string long_text() {
  std::string text;
  for (int i = 0; i < 51; ++i) {
    text += std::string(97, 'L') + "\n";
  }
  return text;
}

struct process_case {
  const char* name;
  std::function<void()> setup;  // lays out the directory
  std::vector<std::string> args;
  int status;
  std::string err;                 // "%" stands for argv[0]
  std::optional<std::string> diz;  // file_id.diz afterwards, or none
};

std::string with_name(std::string text, const std::string& name) {
  for (std::size_t at = text.find('%'); at != std::string::npos;
       at = text.find('%', at + name.size())) {
    text.replace(at, 1, name);
  }
  return text;
}

void check(const process_case& row, const run_options& options) {
  SCOPED_TRACE(row.name);
  if (row.setup) {
    row.setup();
  }
  const run_outcome outcome = run_tool(options);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.err,
            with_name(row.err, options.argv0.value_or(tool_path())));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(read_file("file_id.diz"), row.diz);
}

using Tool = in_temp_dir;

// Each row runs in a directory of its own.
void run_rows(const std::vector<process_case>& rows) {
  for (const process_case& row : rows) {
    const std::string dir = "case-" + std::to_string(&row - rows.data());
    std::filesystem::create_directory(dir);
    std::filesystem::current_path(dir);
    check(row, {.args = row.args});
    std::filesystem::current_path("..");
  }
}

// Lays out x.sfv holding `bytes`, and an old file_id.diz if one is given.
std::function<void()> list_and_diz(const std::string& bytes,
                                   const std::optional<std::string>& old) {
  return [bytes, old] {
    write_file("x.sfv", bytes);
    if (old) {
      write_file("file_id.diz", *old);
    }
  };
}

std::function<void()> list(const std::string& bytes) {
  return list_and_diz(bytes, std::nullopt);
}

TEST_F(Tool, WritesTheDescription) {
  run_rows({
      {"worked example_list",
       list(example_list),
       {"x.sfv"},
       0,
       "",
       example_text},
      {"further arguments ignored",
       list(example_list),
       {"x.sfv", "missing.sfv", "--help"},
       0,
       "",
       example_text},
      {"exactly 11 bytes",
       list(block("; 1234567890\n")),
       {"x.sfv"},
       0,
       "",
       "1234567890\n"},
      {"eleven lone comment marks",
       list(block(";\n;\n;\n;\n;\n;\n;\n;\n;\n;\n;\n")),
       {"x.sfv"},
       0,
       "",
       std::string(11, '\n')},
      {"replaces a longer file whole",
       list_and_diz(example_list, std::string(10000, 'o')),
       {"x.sfv"},
       0,
       "",
       example_text},
      {"CRLF and CP437 bytes kept",
       list("; @BEGIN_FILE_ID.DIZ\r\n; \xdb\xb2\xb1 Cool \x1a\r\n; "
            "@END_FILE_ID.DIZ\r\n"),
       {"x.sfv"},
       0,
       "",
       "\xdb\xb2\xb1 Cool \x1a\r\n"},
      {"list in another directory",
       [] {
         std::filesystem::create_directory("sub");
         write_file("sub/x.sfv", example_list);
       },
       {"sub/x.sfv"},
       0,
       "",
       example_text},
      {"a file named '-' is a list",
       [] { write_file("-", example_list); },
       {"-"},
       0,
       "",
       example_text},
      {"a file named '--help' is a list",
       [] { write_file("--help", example_list); },
       {"--help"},
       0,
       "",
       example_text},
      {"exactly 4999 bytes, no warning",
       list(block(long_lines() + ";\n")),
       {"x.sfv"},
       0,
       "",
       long_text() + "\n"},
      {"longer than 4999 bytes: warned and kept",
       list(block(long_lines() + "; two\n; more\n")),
       {"x.sfv"},
       0,
       "%: warning: description longer than 4999 bytes; kept the first 4998 "
       "bytes\n",
       long_text()},
  });
}

TEST_F(Tool, MatchesTheBundledExample) {
  const std::string examples = DIZDIG_EXAMPLES;
  const run_outcome outcome = run_tool({.args = {examples + "/harbour.sfv"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const std::optional<std::string> expected =
      read_file(examples + "/file_id.diz");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(read_file("file_id.diz"), expected);
}

TEST_F(Tool, WritesNothingWithoutADescription) {
  run_rows({
      {"exactly 10 bytes",
       list_and_diz(block("; 123456789\n"), "old text"),
       {"x.sfv"},
       100,
       "",
       "old text"},
      {"no block",
       list_and_diz("file.rar 0123abcd\n", "old text"),
       {"x.sfv"},
       100,
       "",
       "old text"},
      {"empty list", list(""), {"x.sfv"}, 100, "", std::nullopt},
      {"lower-case markers",
       list("; @begin_file_id.diz\n; a long enough text\n"),
       {"x.sfv"},
       100,
       "",
       std::nullopt},
  });
}

TEST_F(Tool, ReportsListsItCannotRead) {
  const auto old_diz = [] { write_file("file_id.diz", "old text"); };
  run_rows({
      {"missing list",
       old_diz,
       {"missing.sfv"},
       102,
       "%: cannot read 'missing.sfv': No such file or directory\n",
       "old text"},
      {"empty path",
       nullptr,
       {""},
       102,
       "%: cannot read '': No such file or directory\n",
       std::nullopt},
      {"a directory",
       [] {
         std::filesystem::create_directory("dir.sfv");
         write_file("file_id.diz", "old text");
       },
       {"dir.sfv"},
       102,
       "%: cannot read 'dir.sfv': Is a directory\n",
       "old text"},
      {"'-' is a path, not standard input",
       nullptr,
       {"-"},
       102,
       "%: cannot read '-': No such file or directory\n",
       std::nullopt},
      {"'--' is a path",
       nullptr,
       {"--"},
       102,
       "%: cannot read '--': No such file or directory\n",
       std::nullopt},
      {"'-x.sfv' is a path",
       nullptr,
       {"-x.sfv", "y"},
       102,
       "%: cannot read '-x.sfv': No such file or directory\n",
       std::nullopt},
  });
}

TEST_F(Tool, ReportsAFileItCannotWrite) {
  run_rows({
      {"a directory of that name",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_directory("file_id.diz");
       },
       {"x.sfv"},
       103,
       "%: cannot write 'file_id.diz': Is a directory\n",
       std::nullopt},
      {"a full disk",
       [] {
         write_file("x.sfv", example_list);
         std::filesystem::create_symlink("/dev/full", "file_id.diz");
       },
       {"x.sfv"},
       103,
       "%: cannot write 'file_id.diz': No space left on device\n",
       std::nullopt},
  });
}

TEST_F(Tool, ReportsAFileSizeLimit) {
  write_file("x.sfv", example_list);
  const run_outcome outcome =
      run_tool({.args = {"x.sfv"}, .in_child = [] {
                  const rlimit limit{.rlim_cur = 5, .rlim_max = 5};
                  (void)setrlimit(RLIMIT_FSIZE, &limit);
                }});
  EXPECT_EQ(outcome.status, 103);
  EXPECT_EQ(outcome.err,
            tool_path() + ": cannot write 'file_id.diz': File too large\n");
  EXPECT_EQ(read_file("file_id.diz"), example_text.substr(0, 5));
}

TEST_F(Tool, PrintsItsUsageWithoutAPath) {
  write_file("file_id.diz", "old text");
  struct usage_case {
    const char* name;
    run_options options;
    std::string expected_name;
  };
  const std::vector<usage_case> rows = {
      {"its own path", {}, tool_path()},
      {"a name with a folder", {.argv0 = "/opt/bin/dizdig"}, "/opt/bin/dizdig"},
      {"an empty name", {.argv0 = ""}, "dizdig"},
      {"no words at all", {.no_argv0 = true}, "dizdig"},
      {"a name holding conversions", {.argv0 = "%n%s%d"}, "%n%s%d"},
  };
  for (const usage_case& row : rows) {
    SCOPED_TRACE(row.name);
    const run_outcome outcome = run_tool(row.options);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.err, usage(row.expected_name));
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(read_file("file_id.diz"), "old text");
}

TEST_F(Tool, NameInMessagesIsArgvZero) {
  const run_outcome outcome = run_tool({.args = {"missing.sfv"}, .argv0 = ""});
  EXPECT_EQ(outcome.status, 102);
  EXPECT_EQ(outcome.err,
            "dizdig: cannot read 'missing.sfv': No such file or directory\n");
}

TEST_F(Tool, ReplacesTheFileInPlace) {
  write_file("x.sfv", example_list);
  write_file("file_id.diz", std::string(100, 'o'));
  ASSERT_EQ(chmod("file_id.diz", 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat("file_id.diz", &before), 0);
  EXPECT_EQ(run_tool({.args = {"x.sfv"}}).status, 0);
  struct stat after {};
  ASSERT_EQ(stat("file_id.diz", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  EXPECT_EQ(read_file("file_id.diz"), example_text);
}

TEST_F(Tool, FollowsASymlinkOfThatName) {
  write_file("x.sfv", example_list);
  write_file("target.txt", "old");
  std::filesystem::create_symlink("target.txt", "file_id.diz");
  EXPECT_EQ(run_tool({.args = {"x.sfv"}}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink("file_id.diz"));
  EXPECT_EQ(read_file("target.txt"), example_text);
}

TEST_F(Tool, NewFileTakesTheUmask) {
  write_file("x.sfv", example_list);
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove("file_id.diz");
    EXPECT_EQ(run_tool({.args = {"x.sfv"}, .in_child = [mask] { umask(mask); }})
                  .status,
              0);
    struct stat made {};
    ASSERT_EQ(stat("file_id.diz", &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0666 & ~mask);
  }
}

// Standard streams closed or without a reader change nothing but what can
// be printed: the status and file_id.diz stay as they would be.
TEST_F(Tool, HoldsUpWithoutItsStandardStreams) {
  const std::string overflowing = block(long_lines() + "; two\n; more\n");
  const std::vector<run_case> rows = {
      {"stderr without a reader, usage",
       {.stderr_without_reader = true},
       101,
       std::nullopt},
      {"stderr without a reader, warning",
       {.args = {"x.sfv"}, .stderr_without_reader = true},
       0,
       long_text()},
      {"stderr without a reader, read error",
       {.args = {"missing.sfv"}, .stderr_without_reader = true},
       102,
       std::nullopt},
      {"all three closed, warning",
       {.args = {"x.sfv"},
        .close_stdin = true,
        .close_stdout = true,
        .close_stderr = true},
       0,
       long_text()},
      {"stderr closed, usage", {.close_stderr = true}, 101, std::nullopt},
      {"all three closed, full disk",
       {.args = {"x.sfv"},
        .close_stdin = true,
        .close_stdout = true,
        .close_stderr = true,
        .in_child = [] { (void)symlink("/dev/full", "file_id.diz"); }},
       103,
       std::nullopt},
  };
  for (const run_case& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove("file_id.diz");
    write_file("x.sfv", overflowing);
    const run_outcome outcome = run_tool(row.options);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(read_file("file_id.diz"), row.diz);
  }
}

}  // namespace
}  // namespace dizdig::testing
