// The writer against a full disk, as a grid: each filesystem, each kind of
// old file_id.diz, free space stepped a page at a time and descriptions of
// a few bytes, a page and the most a description holds. Every cell ends
// with the description written whole, or refused with the old file as it
// was; none loses the old file.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostile.h"
#include "process.h"

namespace dizdig::testing {
namespace {

using FullDisk = in_temp_dir;

// Set (to anything but "" or "0"), every cell of the grid runs; unset, the
// suite's smaller form.
constexpr const char* whole_grid_variable = "DIZDIG_FULL_GRID";

bool whole_grid() {
  const char* value = std::getenv(whole_grid_variable);
  return value != nullptr && std::string_view(value) != "" &&
         std::string_view(value) != "0";
}

constexpr std::size_t most_pages = 24;

// The free pages of each cell. The whole grid takes every step from 0 to
// 24. The suite takes every step to 8 and then 12, 16 and 24: the most a
// run can ask of the disk is the description (two pages), the old file's
// shared blocks unshared (two pages of the 4999-byte old file), and the
// blocks that map them, so every step at which the outcome can turn lies
// well below 8; the steps above it show that it stays written.
std::vector<std::size_t> free_pages() {
  std::vector<std::size_t> steps;
  for (std::size_t pages = 0; pages <= most_pages; ++pages) {
    if (whole_grid() || pages <= 8 || pages == 12 || pages == 16 ||
        pages == most_pages) {
      steps.push_back(pages);
    }
  }
  return steps;
}

// A few bytes, one page, and the most a description holds.
constexpr std::array<std::size_t, 3> description_lengths = {11, 4096, 4999};

std::string list_name(std::size_t length) {
  std::string name = "x";
  name += std::to_string(length);
  return name + ".sfv";
}

// How the old file_id.diz stands before a run.
enum class sharing : std::uint8_t {
  own,          ///< a file of its own, or none
  reflinked,    ///< its blocks shared with "original"
  snapshotted,  ///< its blocks shared with a btrfs snapshot's source
  /// in a btrfs subvolume of its own, snapshotted once it is laid out
  in_snapshotted_subvolume,
};

struct old_file {
  std::string name;
  std::optional<std::string> bytes;  ///< none: no old file
  sharing shared = sharing::own;
  /// Bytes from its start that blocks are allocated for, past its end
  /// (fallocate's FALLOC_FL_KEEP_SIZE), before it is shared; 0: none.
  off_t allocated = 0;
};

const std::vector<old_file>& old_files() {
  static const std::vector<old_file> files = {
      {.name = "none", .bytes = std::nullopt},
      {.name = "100 bytes", .bytes = std::string(100, 'o')},
      {.name = "4999 bytes", .bytes = std::string(4999, 'o')},
      {.name = "20000 bytes", .bytes = std::string(20000, 'o')},
      {.name = "reflinked",
       .bytes = std::string(4999, 'o'),
       .shared = sharing::reflinked},
      {.name = "snapshotted",
       .bytes = std::string(4999, 'o'),
       .shared = sharing::snapshotted},
  };
  return files;
}

struct filesystem {
  std::string name;
  std::string type;
  std::vector<std::string> mkfs;  ///< none: a tmpfs, no image
  std::size_t megabytes;          ///< the image, or the tmpfs
  bool reflinks = false;
  bool snapshots = false;
  /// A FUSE program and its words before its two last, the loop device
  /// over the image (or, without an image, a tmpfs) and the mount point;
  /// none: the kernel's own filesystem.
  std::vector<std::string> fuse {};
  std::string options {};  ///< the kernel filesystem's mount options
  /// The files of the layout are made in folders marked nodatacow
  /// (FS_NOCOW_FL, chattr +C), whose mark they take on.
  bool nodatacow = false;
};

// The mounts of one filesystem, taken down in the reverse order: a FUSE
// program's folder before its loop device or tmpfs.
struct mounts {
  std::optional<mounted> lower;  ///< the tmpfs under a FUSE passthrough
  loop_device loop;
  fuse_mount fuse;
  std::optional<mounted> kernel;  ///< the kernel's filesystem, or tmpfs
};

// What the cells of one filesystem and old file came to.
struct tally {
  std::size_t wrote = 0;
  std::size_t refused = 0;
  std::size_t wrong = 0;
  /// The least free pages at which each description was written.
  std::array<std::optional<std::size_t>, description_lengths.size()> least {};
  std::size_t held_back = 0;  ///< see full_disk::held_back
};

// The free pages above a full disk are "free" only as far as each
// filesystem's count goes: statvfs's available blocks, which on ext4 (made
// without blocks reserved for root) leave out the blocks it keeps for its
// own metadata, on XFS include a few it holds back for the maps of delayed
// allocations (never given to a one-page write), and on btrfs count the
// data space alone, metadata being apart. The slack is what the one-page
// files take at each fill: room for the old file, the given-back pages and
// what a cell frees besides.
constexpr std::size_t slack_pages = 64;

class grid {
 public:
  grid(const filesystem& fs, std::vector<std::size_t> steps)
      : fs_(fs), steps_(std::move(steps)) {}

  // Runs every cell of `old` on a filesystem of its own; returns why it
  // cannot run here, or "".
  std::string run(const old_file& old, tally& counts);

 private:
  std::string mount_fresh(mounts& made);
  std::string lay_out(const old_file& old);
  std::string restore(const old_file& old, std::size_t cell);
  std::string subvolume_of(const old_file& old, std::size_t cell);
  void check_cell(const old_file& old, const std::string& dir,
                  std::size_t length_index, std::size_t pages, tally& counts);

  const filesystem& fs_;
  std::vector<std::size_t> steps_;  ///< the free pages of the cells
  /// The path, from a cell's directory, of the old file's shared source.
  std::string source_;
  std::string list_dir_;  ///< the lists' folder, from a cell's directory
  /// The filesystem reserves nothing: the room is written past the old
  /// end, and a refusal puts the old file's time back too.
  bool writes_room_ = false;
};

// Whether the mount at `dir`, from the current directory, shows `options`
// among its options in /proc/self/mounts.
bool mounted_with(const std::string& dir, const std::string& options) {
  const std::string at = (std::filesystem::current_path() / dir).string();
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" " + at + " ") != std::string::npos &&
        line.find(options) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string grid::mount_fresh(mounts& made) {
  if (!fs_.fuse.empty()) {
    if (std::string why = fuse_refused(); !why.empty()) {
      return why;
    }
    std::vector<std::string> words = fs_.fuse;
    if (fs_.mkfs.empty()) {
      mount_small_tmpfs("lower", fs_.megabytes << 10U);
      if (::testing::Test::HasFatalFailure()) {
        return "";
      }
      made.lower.emplace("lower");
      words.emplace_back("lower");
    } else {
      if (std::string why = make_image(fs_.mkfs, "fs.img", fs_.megabytes);
          !why.empty()) {
        return why;
      }
      if (std::string why = made.loop.attach("fs.img"); !why.empty()) {
        return why;
      }
      words.push_back(made.loop.path());
    }
    words.emplace_back("fs");
    return made.fuse.start(words, "fs", "fs.log");
  }
  if (fs_.mkfs.empty()) {
    if (std::string why = tmpfs_refused(); !why.empty()) {
      return why;
    }
    mount_small_tmpfs("fs", fs_.megabytes << 10U);
  } else if (std::string why = mount_image(fs_.type, fs_.mkfs, "fs.img",
                                           fs_.megabytes, "fs", fs_.options);
             !why.empty()) {
    return why;
  }
  if (::testing::Test::HasFatalFailure()) {
    return "";
  }
  made.kernel.emplace("fs");
  EXPECT_TRUE(fs_.options.empty() || mounted_with("fs", fs_.options))
      << "fs is not mounted with " << fs_.options;
  return "";
}

// Marks the folder `dir` nodatacow, for the files made in it afterwards;
// false, with errno set, if it cannot be.
bool no_cow(const char* dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  int flags = 0;
  bool marked = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_NOCOW_FL;
  marked = marked && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  const int error = errno;
  (void)close(fd);
  errno = error;
  return marked;
}

// Fails the test unless the file `name` is marked nodatacow.
void expect_no_cow(const std::string& name) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  EXPECT_TRUE(fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
      << name << ": " << reason(errno);
  (void)close(fd);
  EXPECT_NE(flags & FS_NOCOW_FL, 0) << name << " is not marked nodatacow";
}

// Allocates blocks for the old file `name` up to `old.allocated` bytes from
// its start, past its end, its size kept, and syncs it; fails the test
// unless the blocks are then counted and the size is as it was.
void allocate_past_end(const std::string& name, const old_file& old) {
  const int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << name << ": " << reason(errno);
  EXPECT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, old.allocated), 0)
      << "allocating blocks for " << old.allocated << " bytes of " << name
      << ": " << reason(errno);
  EXPECT_EQ(fsync(fd), 0) << reason(errno);
  struct stat info {};
  EXPECT_EQ(fstat(fd, &info), 0) << reason(errno);
  (void)close(fd);
  // st_blocks counts units of 512 bytes.
  EXPECT_GE(info.st_blocks * 512, old.allocated) << "the blocks of " << name;
  EXPECT_EQ(info.st_size, static_cast<off_t>(old.bytes.value_or("").size()));
}

// The lists, and the old file's source where it has one; in "sub", the
// subvolume that each cell snapshots, for a snapshotted old file.
std::string grid::lay_out(const old_file& old) {
  // A shared old file always has bytes of its own to share.
  const std::string bytes = old.bytes.value_or("");
  std::string home = ".";
  if (fs_.nodatacow && !no_cow(".")) {
    return "the folder could not be marked nodatacow: " + reason(errno);
  }
  if (old.shared == sharing::snapshotted) {
    if (run_command({"/usr/bin/btrfs", "-q", "subvolume", "create", "sub"}) !=
        0) {
      return "btrfs subvolume create failed";
    }
    home = "sub";
    if (fs_.nodatacow && !no_cow("sub")) {
      return "the subvolume could not be marked nodatacow: " + reason(errno);
    }
    write_file("sub/file_id.diz", bytes);
    if (fs_.nodatacow) {
      expect_no_cow("sub/file_id.diz");
    }
    if (old.allocated > 0) {
      allocate_past_end("sub/file_id.diz", old);
    }
    source_ = "../sub/file_id.diz";
  }
  list_dir_ = old.shared == sharing::in_snapshotted_subvolume ? "../" : "";
  for (const std::size_t length : description_lengths) {
    write_file(home + "/" + list_name(length), list_of_length(length));
  }
  if (old.shared == sharing::reflinked) {
    write_file("original", bytes);
    source_ = "original";
  }
  return "";
}

// For the cell numbered `cell`: the subvolume "sub-N" holding the old file
// (and its blocks past its end), then its snapshot "snap-N"; returns the
// subvolume, or "" if it could not be made.
std::string grid::subvolume_of(const old_file& old, std::size_t cell) {
  const std::string name = std::to_string(cell);
  if (run_command({"/usr/bin/btrfs", "-q", "subvolume", "create",
                   "sub-" + name}) != 0 ||
      (fs_.nodatacow && !no_cow(("sub-" + name).c_str()))) {
    return "";
  }
  write_file("sub-" + name + "/file_id.diz", old.bytes.value_or(""));
  if (fs_.nodatacow) {
    expect_no_cow("sub-" + name + "/file_id.diz");
  }
  if (old.allocated > 0) {
    allocate_past_end("sub-" + name + "/file_id.diz", old);
  }
  source_ = "../snap-" + name + "/file_id.diz";
  return run_command({"/usr/bin/btrfs", "-q", "subvolume", "snapshot",
                      "sub-" + name, "snap-" + name}) == 0
             ? "sub-" + name
             : "";
}

// Whether fallocate(2) answers, in the current directory, that it cannot
// reserve (ext3, FUSE).
bool reserves_nothing() {
  const int fd =
      open("reserve-probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool nothing = fd >= 0 &&
                       fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1) != 0 &&
                       errno == EOPNOTSUPP;
  (void)close(fd);
  (void)unlink("reserve-probe");
  return nothing;
}

// Puts the old file in place for the cell numbered `cell`; returns the
// directory the cell runs in, or "" if it could not.
std::string grid::restore(const old_file& old, std::size_t cell) {
  if (old.shared == sharing::in_snapshotted_subvolume) {
    return subvolume_of(old, cell);
  }
  if (old.shared == sharing::snapshotted) {
    const std::string snapshot = "snap-" + std::to_string(cell);
    return run_command({"/usr/bin/btrfs", "-q", "subvolume", "snapshot", "sub",
                        snapshot}) == 0
               ? snapshot
               : "";
  }
  (void)unlink("file_id.diz");
  if (old.shared == sharing::reflinked) {
    const int from = open("original", O_RDONLY | O_CLOEXEC);
    const int to =
        open("file_id.diz", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool cloned = from >= 0 && to >= 0 && ioctl(to, FICLONE, from) == 0;
    (void)close(from);
    (void)close(to);
    return cloned ? "." : "";
  }
  if (old.bytes) {
    write_file("file_id.diz", *old.bytes);
  }
  return ".";
}

void grid::check_cell(const old_file& old, const std::string& dir,
                      std::size_t length_index, std::size_t pages,
                      tally& counts) {
  const std::size_t length = description_lengths.at(length_index);
  const std::string text = text_of_length(length);
  const entered_dir cell(dir);
  // 2001-01-01 12:00 UTC, which every filesystem here holds exactly.
  const timespec past {.tv_sec = 978350400, .tv_nsec = 0};
  const bool timed = writes_room_ && old.bytes.has_value();
  if (timed) {
    const std::array<timespec, 2> times = {past, past};
    EXPECT_EQ(utimensat(AT_FDCWD, "file_id.diz", times.data(), 0), 0)
        << reason(errno);
  }
  const run_outcome outcome =
      run_tool({.args = {list_dir_ + list_name(length)}});
  const std::optional<std::string> diz = read_file("file_id.diz");
  struct stat after {};
  const bool time_kept = !timed || (stat("file_id.diz", &after) == 0 &&
                                    after.st_mtim.tv_sec == past.tv_sec &&
                                    after.st_mtim.tv_nsec == past.tv_nsec);
  const std::string refusal =
      tool_path() + ": cannot write 'file_id.diz': " + reason(ENOSPC) + "\n";
  const bool wrote = outcome.status == 0 && outcome.err.empty() && diz == text;
  const bool refused = outcome.status == 103 && outcome.err == refusal &&
                       diz == old.bytes && time_kept;
  const bool source_kept =
      old.shared == sharing::own || read_file(source_) == old.bytes;
  if ((wrote || refused) && outcome.out.empty() && source_kept) {
    ++(wrote ? counts.wrote : counts.refused);
  } else {
    ++counts.wrong;
  }
  if (wrote && !counts.least.at(length_index)) {
    counts.least.at(length_index) = pages;
  }
  EXPECT_TRUE(outcome.status == 0 || outcome.status == 103)
      << "status " << outcome.status;
  EXPECT_EQ(outcome.out, "");
  if (outcome.status == 0) {
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(diz == text) << "status 0, and file_id.diz holds "
                             << (diz ? std::to_string(diz->size()) + " bytes"
                                     : std::string("nothing"));
  } else {
    EXPECT_EQ(outcome.err, refusal);
    EXPECT_TRUE(diz == old.bytes)
        << "refused, and file_id.diz holds "
        << (diz ? std::to_string(diz->size()) + " bytes"
                : std::string("nothing"))
        << " where the old file held "
        << (old.bytes ? std::to_string(old.bytes->size()) + " bytes"
                      : std::string("nothing"));
    EXPECT_TRUE(time_kept) << "refused, and the old file's modification time "
                              "is not the one it had";
  }
  EXPECT_TRUE(source_kept) << "the old file's shared source changed";
}

std::string grid::run(const old_file& old, tally& counts) {
  mounts made;
  if (std::string why = mount_fresh(made); !why.empty()) {
    return why;
  }
  if (::testing::Test::HasFatalFailure()) {
    return "";
  }
  const entered_dir top("fs");
  writes_room_ = reserves_nothing();
  if (std::string why = lay_out(old); !why.empty()) {
    return why;
  }
  if (::testing::Test::HasFatalFailure()) {
    return "";
  }
  full_disk disk(slack_pages);
  if (::testing::Test::HasFatalFailure()) {
    return "";
  }
  std::size_t cell = 0;
  for (std::size_t i = 0; i < description_lengths.size(); ++i) {
    for (const std::size_t pages : steps_) {
      SCOPED_TRACE(fs_.name + ", old file " + old.name + ", " +
                   std::to_string(pages) + " pages free, a description of " +
                   std::to_string(description_lengths.at(i)) + " bytes");
      disk.empty();
      const std::string dir = restore(old, cell++);
      if (dir.empty()) {
        ADD_FAILURE() << "the old file could not be put in place";
        return "";
      }
      disk.leave(pages);
      if (::testing::Test::HasFatalFailure()) {
        return "";
      }
      counts.held_back = disk.held_back();
      check_cell(old, dir, i, pages, counts);
      if (old.shared == sharing::snapshotted) {
        // Kept, the written copies would take the next cells' room.
        (void)unlink((dir + "/file_id.diz").c_str());
      } else if (old.shared == sharing::in_snapshotted_subvolume) {
        (void)unlink((dir + "/file_id.diz").c_str());
        (void)unlink(
            ("snap-" + std::to_string(cell - 1) + "/file_id.diz").c_str());
      }
    }
  }
  return "";
}

std::string padded(std::string text, std::size_t width) {
  text.resize(std::max(width, text.size()), ' ');
  return text;
}

// Runs the grid of `fs`, over `olds` and the free pages of `steps`, and
// prints its lines of the table; the tallies of the old files that ran go
// into `tallies`, where given.
void run_grid(const filesystem& fs,
              const std::vector<old_file>& olds = old_files(),
              const std::vector<std::size_t>& steps = free_pages(),
              std::vector<tally>* tallies = nullptr) {
  if (std::string why = private_mounts_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::cout << padded("filesystem", 12) << padded("old file", 14)
            << "wrote refused wrong held-back  least pages written: 11 B, "
               "4096 B, 4999 B\n";
  std::vector<std::string> skipped;
  grid cells(fs, steps);
  for (const old_file& old : olds) {
    if ((old.shared == sharing::reflinked && !fs.reflinks) ||
        (old.shared != sharing::reflinked && old.shared != sharing::own &&
         !fs.snapshots)) {
      continue;
    }
    tally counts;
    if (std::string why = cells.run(old, counts); !why.empty()) {
      skipped.push_back(old.name + ": " + why);
      continue;
    }
    std::string line = padded(fs.name, 12) + padded(old.name, 14) +
                       padded(std::to_string(counts.wrote), 6) +
                       padded(std::to_string(counts.refused), 8) +
                       padded(std::to_string(counts.wrong), 6) +
                       padded(std::to_string(counts.held_back), 11);
    for (const std::optional<std::size_t>& least : counts.least) {
      line += padded(least ? std::to_string(*least) : "never", 7);
    }
    std::cout << line << "\n" << std::flush;
    if (tallies != nullptr) {
      tallies->push_back(counts);
    }
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  skip_naming("old files not tried here:", skipped);
}

TEST_F(FullDisk, Ext4) {
  // No blocks kept for root, whose runs these are: what is free is free.
  run_grid(
      {.name = "ext4",
       .type = "ext4",
       .mkfs = {"/usr/sbin/mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096"},
       .megabytes = 32});
}

// XFS makes no new file with 24 pages free (it reserves room for a new
// chunk of inodes, some 48 pages here), so its cells without an old file
// are all refused, with nothing left.
TEST_F(FullDisk, XfsWithReflinks) {
  // 300 MB, the least mkfs.xfs makes.
  run_grid({.name = "xfs",
            .type = "xfs",
            .mkfs = {"/usr/sbin/mkfs.xfs", "-q", "-f", "-m", "reflink=1"},
            .megabytes = 300,
            .reflinks = true});
}

TEST_F(FullDisk, Btrfs) {
  run_grid({.name = "btrfs",
            .type = "btrfs",
            .mkfs = {"/usr/sbin/mkfs.btrfs", "-q", "-f"},
            .megabytes = 128,
            .reflinks = true,
            .snapshots = true});
}

// An old file of 4999 bytes in a btrfs subvolume, with blocks allocated
// to 64 KiB, past its end, before the subvolume's snapshot is taken; the
// runs are in the snapshot, with 0 to 3 pages free: on a btrfs that
// compresses with zstd, and in a nodatacow folder of a plain one.
TEST_F(FullDisk, BtrfsOldFileAllocatedPastItsEnd) {
  const std::vector<old_file> olds = {
      {.name = "to 64 KiB",
       .bytes = std::string(4999, 'o'),
       .shared = sharing::in_snapshotted_subvolume,
       .allocated = off_t {64} << 10U},
      {.name = "64 KiB, snap",
       .bytes = std::string(4999, 'o'),
       .shared = sharing::snapshotted,
       .allocated = off_t {64} << 10U}};
  const std::vector<std::size_t> steps = {0, 1, 2, 3};
  const std::vector<filesystem> systems = {
      {.name = "btrfs zstd",
       .type = "btrfs",
       .mkfs = {"/usr/sbin/mkfs.btrfs", "-q", "-f"},
       .megabytes = 128,
       .snapshots = true,
       .options = "compress=zstd"},
      {.name = "btrfs nocow",
       .type = "btrfs",
       .mkfs = {"/usr/sbin/mkfs.btrfs", "-q", "-f"},
       .megabytes = 128,
       .snapshots = true,
       .nodatacow = true},
  };
  for (const filesystem& fs : systems) {
    SCOPED_TRACE(fs.name);
    std::vector<tally> tallies;
    run_grid(fs, olds, steps, &tallies);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) {
      return;
    }
    // The blocks past the end that the snapshot shares take no room of the
    // text's: with the room for it, each description is written.
    for (const tally& counts : tallies) {
      for (const std::optional<std::size_t>& least : counts.least) {
        EXPECT_TRUE(least.has_value())
            << "a description was refused at every step, " << steps.back()
            << " pages free included";
      }
    }
  }
}

// The filesystems below take no fallocate(2) past a file's end: ext3 has
// no extents, and the FUSE programs do not pass it on.
TEST_F(FullDisk, Ext3) {
  run_grid(
      {.name = "ext3",
       .type = "ext3",
       .mkfs = {"/usr/sbin/mkfs.ext3", "-q", "-F", "-m", "0", "-b", "4096"},
       .megabytes = 32});
}

// exFAT through exfat-fuse, on a loop device over the image.
TEST_F(FullDisk, ExfatThroughFuse) {
  run_grid({.name = "exfat-fuse",
            .type = "exfat",
            .mkfs = {"/usr/sbin/mkfs.exfat", "-c", "4096"},
            .megabytes = 32,
            .fuse = {"/usr/sbin/mount.exfat-fuse", "-d"}});
}

// NTFS through ntfs-3g, on a loop device over the image.
TEST_F(FullDisk, NtfsThroughFuse) {
  run_grid({.name = "ntfs-3g",
            .type = "ntfs",
            .mkfs = {"/usr/sbin/mkntfs", "-q", "-F", "-f", "-c", "4096"},
            .megabytes = 32,
            .fuse = {"/usr/bin/ntfs-3g", "-o", "no_detach"}});
}

// bindfs passing through to a tmpfs of 1 MB.
TEST_F(FullDisk, BindfsOverTmpfs) {
  run_grid({.name = "bindfs",
            .type = "tmpfs",
            .mkfs = {},
            .megabytes = 1,
            .fuse = {"/usr/bin/bindfs", "-f"}});
}

TEST_F(FullDisk, Tmpfs) {
  run_grid({.name = "tmpfs", .type = "tmpfs", .mkfs = {}, .megabytes = 1});
}

}  // namespace
}  // namespace dizdig::testing
