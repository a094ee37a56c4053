// The scanning rules, case by case, for the tool's scanner at several read
// sizes and for the reference reading alike.
#include "scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "dizdig.h"
#include "lists.h"
#include "reference.h"

namespace dizdig::testing {
namespace {

struct scan_case {
  const char* name;
  std::string list;
  std::string description;
  bool truncated = false;
};

std::vector<scan_case> scan_cases() {
  const std::string x998(998, 'x');
  const std::string x999(999, 'x');
  // Lines up to `back` bytes before the end of the tool's first full block,
  // which also ends a block at read sizes of 1, 2 and 4096.
  const auto up_to_a_full_block_end = [](std::size_t back) {
    return checksum_lines(first_read_max + default_block_size - back);
  };
  return {
      // --- The worked example ---
      {"worked example", example_list, example_text},

      // --- No block: nothing of these lines, only the block after them ---
      {"empty list", "", ""},
      {"no start marker",
       "; just a comment\nfile.rar 0123abcd\n" + block("; after\n"), "after\n"},
      {"lower-case markers",
       "; @begin_file_id.diz\n; text\n; @end_file_id.diz\n" +
           block("; after\n"),
       "after\n"},
      {"space inside the marker",
       "; @BEGIN_FILE_ ID.DIZ\n; text\n" + block("; after\n"), "after\n"},
      {"end marker alone", "; @END_FILE_ID.DIZ\n; text\n" + block("; after\n"),
       "after\n"},
      {"start marker cut short",
       "; @BEGIN_FILE_ID.DI\n; text\n" + block("; after\n"), "after\n"},

      // --- Where the start marker stands ---
      {"marker at the very start", "@BEGIN_FILE_ID.DIZ\n; a\n", "a\n"},
      {"marker after other text", "x.rar 1 @BEGIN_FILE_ID.DIZ tail\n; a\n",
       "a\n"},
      {"marker on the last line", block("; a\n") + "; @BEGIN_FILE_ID.DIZ",
       "a\n"},
      {"both markers in one piece open",
       "; @BEGIN_FILE_ID.DIZ @END_FILE_ID.DIZ\n; a\n" + end_line + "; b\n",
       "a\n"},
      {"start marker inside a block is text",
       block("; @BEGIN_FILE_ID.DIZ\n; a\n"), "@BEGIN_FILE_ID.DIZ\na\n"},
      {"end marker anywhere in a piece closes",
       begin_line + "; a\nx @END_FILE_ID.DIZ x\n; b\n", "a\n"},

      // --- Where a full block ends: nothing past it is looked at ---
      {"start marker cut short where a full block ends",
       up_to_a_full_block_end(19) + "; @BEGIN_FILE_ID.DI" + "\n; no\n" +
           block("; after\n"),
       "after\n"},
      {"start marker where a full block ends",
       up_to_a_full_block_end(20) + "; @BEGIN_FILE_ID.DIZ" + "\n; a\n", "a\n"},
      {"end marker cut short where a full block ends",
       up_to_a_full_block_end(begin_line.size() + 4 + 17) + begin_line +
           "; a\n; @END_FILE_ID.DI" + "\n" + end_line,
       "a\n@END_FILE_ID.DI\n"},

      // --- Comment marks: only one comes off ---
      {"semicolon and space", block("; a\n"), "a\n"},
      {"semicolon alone", block(";a\n"), "a\n"},
      {"lone semicolon", block(";\n"), "\n"},
      {"two semicolons keep one", block(";;a\n"), ";a\n"},
      {"several spaces keep all but one", block(";   a\n"), "  a\n"},
      {"semicolon and tab", block(";\ta\n"), "\ta\n"},
      {"indented comment copied whole", block(" ; a\n"), " ; a\n"},
      {"plain line after a commented one", block("; a\nplain\n"), "a\nplain\n"},
      {"last piece without line feed", begin_line + "; a\n; tail", "a\ntail"},
      {"semicolon then end of file", begin_line + "; a\n;", "a\n"},
      {"semicolon and space then end of file", begin_line + "; a\n; ", "a\n"},

      // --- Bytes unchanged ---
      {"CRLF kept",
       "; @BEGIN_FILE_ID.DIZ\r\n; a\r\n;\r\n; @END_FILE_ID.DIZ\r\n",
       "a\r\n\r\n"},
      {"CP437 and 0x1A kept", block("; \xb0\xb1\xb2\xdb \x1a\n"),
       "\xb0\xb1\xb2\xdb \x1a\n"},
      {"CR alone is no line end", "; @BEGIN_FILE_ID.DIZ\r; a\r; b\n; c\n",
       "c\n"},

      // --- Blocks ---
      {"two blocks joined", block("; a\n") + "x.rar 1\n" + block("; b\n"),
       "a\nb\n"},
      {"block without end keeps the rest", begin_line + "; a\n; b\nx.rar 1\n",
       "a\nb\nx.rar 1\n"},
      {"scanning goes on after the end", block("; a\n") + "; c\n", "a\n"},

      // --- NUL bytes end a piece's text ---
      {"NUL cuts the copy", block(std::string("; a\0b\n", 6)), "a"},
      {"NUL hides a start marker",
       std::string("x\0@BEGIN_FILE_ID.DIZ\n; a\n", 24) + block("; b\n"), "b\n"},
      {"NUL hides an end marker",
       begin_line + std::string("\0@END_FILE_ID.DIZ\n; a\n", 22), "a\n"},
      {"NUL after the marker does not hide it",
       std::string("@BEGIN_FILE_ID.DIZ\0\n; a\n", 24), "a\n"},
      {"NUL first leaves nothing", block(std::string("\0abc\n; a\n", 9)),
       "a\n"},
      {"semicolon then NUL", block(std::string(";\0 a\n; b\n", 9)), "b\n"},

      // --- Pieces of 999 bytes ---
      {"998-byte line is one piece", block(x998 + "\n"), x998 + "\n"},
      {"999-byte line leaves its line feed", block(x999 + "\n"), x999 + "\n"},
      {"1500-byte line as two pieces, each stripped",
       block(std::string(";") + std::string(998, 'y') + "; " +
             std::string(499, 'z') + "\n"),
       std::string(998, 'y') + std::string(499, 'z') + "\n"},
      {"later piece of a line loses a semicolon", block(x999 + ";tail\n"),
       x999 + "tail\n"},
      {"marker straddling a 999-byte cut is not found",
       std::string(990, 'x') + "@BEGIN_FILE_ID.DIZ\n; a\n" + block("; b\n"),
       "b\n"},
      {"marker ending at the cut is found",
       std::string(981, 'x') + "@BEGIN_FILE_ID.DIZ\n; a\n", "\na\n"},
      {"marker one byte over the cut is not found",
       std::string(982, 'x') + "@BEGIN_FILE_ID.DIZ\n; a\n" + block("; b\n"),
       "b\n"},
      {"marker just after the cut is found", x999 + "@BEGIN_FILE_ID.DIZ\n; a\n",
       "a\n"},
      {"end marker straddling a cut is text",
       begin_line + std::string(990, 'x') + "@END_FILE_ID.DIZ\n; a\n",
       std::string(990, 'x') + "@END_FILE_ID.DIZ\na\n"},
      {"opening piece ends at the cut",
       "@BEGIN_FILE_ID.DIZ" + std::string(981, 'x') + "; tail\n", "tail\n"},

      // --- Capacity of 4999 bytes ---
      {"exactly 4999 bytes", block(long_lines + ";\n"), long_text + "\n"},
      {"5000 bytes leave the whole piece out", block(long_lines + "; b\n"),
       long_text, true},
      {"gathering stops at the first piece that does not fit",
       block(long_lines + "; bb\n;\n"), long_text, true},
      {"empty text at full capacity is no overflow",
       block(long_lines + ";\n" + std::string("\0x\n", 3)), long_text + "\n"},
      {"a line of more than 4999 bytes keeps whole pieces",
       block(std::string(6000, 'c') + "\n"),
       std::string(std::size_t {5} * 999, 'c'), true},
  };
}

constexpr std::array<std::size_t, 8> block_sizes = {
    default_block_size, 1, 2, 17, 18, 999, 1000, 4096};

TEST(Scanner, FollowsTheRules) {
  for (const scan_case& row : scan_cases()) {
    SCOPED_TRACE(row.name);
    const gathered expected {.text = row.description,
                             .truncated = row.truncated};
    EXPECT_EQ(reference_extract(row.list), expected) << "reference";
    for (const std::size_t size : block_sizes) {
      SCOPED_TRACE(size);
      EXPECT_EQ(scan_bytes(row.list, size), expected);
    }
  }
}

// A read that fails part-way is reported, not taken for the end of the list.
// The process's own memory serves as a list whose bytes end in a hole.
TEST(Scanner, ReportsAReadThatFailsPartWay) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(munmap(static_cast<char*>(pages) + page, page), 0);
  const std::string list = block("; kept before the failure\n");
  std::memset(pages, 'x', page);
  std::memcpy(pages, list.data(), list.size());

  const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Through an unsigned integer, so that a high address on a 32-bit system
  // is not sign-extended into a negative offset.
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pages));
  // Under an emulator the file may show the emulator's memory instead.
  std::string seen(list.size(), '\0');
  char past_the_hole = 0;
  if (pread(fd, seen.data(), seen.size(), at) !=
          static_cast<ssize_t>(seen.size()) ||
      seen != list ||
      pread(fd, &past_the_hole, 1, at + static_cast<off_t>(page)) >= 0) {
    (void)close(fd);
    (void)munmap(pages, page);
    GTEST_SKIP() << "/proc/self/mem does not show this process's memory "
                    "here (an emulator's own memory, as under qemu-user)";
  }
  ASSERT_EQ(lseek(fd, at, SEEK_SET), at);
  description desc;
  const scan_result scan = scan_descriptor(fd, desc);
  (void)close(fd);
  (void)munmap(pages, page);
  EXPECT_EQ(scan.error, EIO);
  EXPECT_FALSE(scan.truncated);
  EXPECT_EQ(std::string(desc.text.data(), desc.length),
            "kept before the failure\n");
}

// What the scan's thread `tid` waits in, once it waits in a read of `fd`:
// the buffer and the size asked. Nothing if /proc does not show it within
// a few seconds.
struct read_call {
  std::uintptr_t buffer;
  std::size_t size;
};
std::optional<read_call> read_seen(pid_t tid, int fd, std::size_t size) {
  const std::string path =
      "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int tries = 0; tries < 5000; ++tries) {
    std::ifstream file(path);
    long number = -1;
    std::uintptr_t args[3] = {};
    file >> number >> std::hex >> args[0] >> args[1] >> args[2];
    if (file && number == SYS_read &&
        args[0] == static_cast<std::uintptr_t>(fd) && args[2] == size) {
      return read_call {.buffer = args[1], .size = args[2]};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The permissions of the mapping that holds `address`, as /proc/self/maps
// words them ("rw-p"), or "" where nothing is mapped.
std::string mapping_at(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::string perms;
    std::istringstream fields(line);
    fields >> std::hex >> start >> dash >> end >> perms;
    if (fields && start <= address && address < end) {
      return perms;
    }
  }
  return "";
}

// The scanner's guard: memory that cannot be touched starts right where
// its read block ends, so that a search that runs past a full block
// faults at once, as the rows that lean on that fault need. It is seen
// while a scan waits in a read of a pipe that fills the block up to its
// end: that read's buffer and size, from /proc, and what is mapped just
// before and at the end. The first read asks for the whole block when the
// block is no larger than first_read_max; a larger block is seen in the
// second read.
TEST(Scanner, HasAGuardRightAfterItsReadBlock) {
  const std::array<std::size_t, 6> sizes = {
      1, 17, 4096, std::size_t {60} * 1024, first_read_max, default_block_size};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("block of " + std::to_string(size) + " bytes");
    std::array<int, 2> ends {};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
    std::atomic<pid_t> tid {0};
    std::thread scan([&ends, &tid, size] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      description desc;
      (void)scan_descriptor(ends[0], desc, size);
    });
    while (tid == 0) {
      std::this_thread::yield();
    }
    // The first read taken whole, so that the one watched is a block's.
    const std::size_t first = std::min(size, first_read_max);
    std::size_t asked = first;
    if (size > first_read_max) {
      const std::string lines(first, '\n');
      // Not ASSERT: the scan must be let go of below.
      EXPECT_EQ(write(ends[1], lines.data(), lines.size()),
                static_cast<ssize_t>(lines.size()));
      asked = size;
    }
    const std::optional<read_call> read = read_seen(tid, ends[0], asked);
    std::string before;
    std::string at_end;
    if (read) {
      before = mapping_at(read->buffer + read->size - 1);
      at_end = mapping_at(read->buffer + read->size);
    }
    (void)close(ends[1]);
    scan.join();
    (void)close(ends[0]);
    if (!read) {
      GTEST_SKIP() << "/proc/self/task/*/syscall does not show the scan's "
                      "read of "
                   << asked << " bytes here (an emulator, or no such file)";
    }
    EXPECT_EQ(before.substr(0, 2), "rw") << "the block's last byte";
    EXPECT_EQ(at_end.substr(0, 3), "---")
        << "the first byte past the block: "
        << (at_end.empty() ? "unmapped" : at_end);
  }
}

// With no memory left for the read buffer the scan reports it and reads
// nothing. A child, its address space capped just above what it already
// has, first shows that the cap holds, then tells the errno by its exit
// status.
TEST(Scanner, ReportsABufferItCannotHave) {
  constexpr int not_set = 76;
  constexpr int not_applied = 77;
  const int status = run_child("the scan under RLIMIT_AS", [] {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlim_t cap = (static_cast<rlim_t>(pages) + 4) * page;
    if (pages == 0 || !apply_limits({{.resource = RLIMIT_AS, .value = cap}})) {
      return not_set;
    }
    // Far more than the four pages left: it must fail.
    void* probe = mmap(nullptr, std::size_t {1} << 20, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
      return not_applied;
    }
    description desc;
    const scan_result scan = scan_descriptor(STDIN_FILENO, desc);
    return scan.error == ENOMEM && desc.length == 0 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == not_set) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here: getrlimit does not "
                    "report it after setrlimit";
  }
  if (WEXITSTATUS(status) == not_applied) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here: an mmap larger than the "
                    "room left under it succeeded";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dizdig::testing
