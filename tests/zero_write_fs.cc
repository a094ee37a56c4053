// A FUSE filesystem of the suite's own: it passes every call through to a
// backing folder, but answers a non-empty write with 0 bytes written, and
// opens every file for direct I/O, so that the 0 reaches write(2) itself
// rather than the page cache. No regular file on a local filesystem does
// that. It takes no fallocate(2), as exFAT and NTFS through FUSE take none.
//
//   zero_write_fs [--zero-from=N] [--zero-past=BYTES] [--heed-nonblocking]
//                 [--rename-flags=einval|eexist] [--block-size=N]
//                 BACKING MOUNTPOINT
//
// A write is answered 0 when it is the Nth write to its file's name or a
// later one (N is 1 unless given), and reaches past byte BYTES of the file
// (0 unless given); every other write goes through. With
// --heed-nonblocking, a write of a descriptor that has O_NONBLOCK is
// answered EAGAIN instead, as a server that would not wait for its
// storage may answer it. With --rename-flags, a rename given flags is
// refused with EINVAL, as by a server older than renameat2(2), or one that
// may not replace (RENAME_NOREPLACE) with EEXIST, whether or not anything
// stands at the new name. With --block-size, every file's attributes
// give st_blksize N, which the kernel passes on as the power of two at or
// below it (1 gives 1). It runs in the foreground, single-threaded, until
// it is unmounted or sent SIGTERM.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

int backing = -1;  // the backing folder, open
std::uint64_t zero_from = 1;
std::uint64_t zero_past = 0;
bool heed_nonblocking = false;
std::uint64_t block_size = 0;                 // 0: the backing file's own
std::string rename_flags;                     // "", "einval" or "eexist"
std::map<std::string, std::uint64_t> writes;  // made to each name

// The backing folder's name for `path`, which FUSE gives from its root.
const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int result(int done) { return done < 0 ? -errno : 0; }

int do_getattr(const char* path, struct stat* info, fuse_file_info* fi) {
  const int done = fi != nullptr
                       ? fstat(static_cast<int>(fi->fh), info)
                       : fstatat(backing, rel(path), info, AT_SYMLINK_NOFOLLOW);
  if (done == 0 && block_size != 0) {
    info->st_blksize = static_cast<blksize_t>(block_size);
  }
  return result(done);
}

int do_readlink(const char* path, char* buffer, std::size_t size) {
  const ssize_t got = readlinkat(backing, rel(path), buffer, size - 1);
  if (got < 0) {
    return -errno;
  }
  buffer[got] = '\0';
  return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill,
               off_t /*offset*/, fuse_file_info* /*fi*/,
               fuse_readdir_flags /*flags*/) {
  const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return -errno;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    (void)close(fd);
    return -error;
  }
  while (const dirent* entry = readdir(dir)) {
    struct stat info {};
    info.st_ino = entry->d_ino;
    info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &info, 0, fuse_fill_dir_flags {}) != 0) {
      break;
    }
  }
  (void)closedir(dir);
  return 0;
}

int do_mknod(const char* path, mode_t mode, dev_t device) {
  return result(mknodat(backing, rel(path), mode, device));
}

int do_mkdir(const char* path, mode_t mode) {
  return result(mkdirat(backing, rel(path), mode));
}

int do_unlink(const char* path) {
  return result(unlinkat(backing, rel(path), 0));
}

int do_rmdir(const char* path) {
  return result(unlinkat(backing, rel(path), AT_REMOVEDIR));
}

int do_symlink(const char* target, const char* path) {
  return result(symlinkat(target, backing, rel(path)));
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0 && rename_flags == "einval") {
    return -EINVAL;
  }
  if ((flags & RENAME_NOREPLACE) != 0 && rename_flags == "eexist") {
    return -EEXIST;
  }
  return result(renameat2(backing, rel(from), backing, rel(to), flags));
}

int do_link(const char* from, const char* to) {
  return result(linkat(backing, rel(from), backing, rel(to), 0));
}

int do_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) {
    return result(fchmod(static_cast<int>(fi->fh), mode));
  }
  return result(fchmodat(backing, rel(path), mode, 0));
}

int do_chown(const char* path, uid_t owner, gid_t group, fuse_file_info* fi) {
  if (fi != nullptr) {
    return result(fchown(static_cast<int>(fi->fh), owner, group));
  }
  return result(
      fchownat(backing, rel(path), owner, group, AT_SYMLINK_NOFOLLOW));
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) {
    return result(ftruncate(static_cast<int>(fi->fh), size));
  }
  const int fd = openat(backing, rel(path), O_WRONLY);
  if (fd < 0) {
    return -errno;
  }
  const int done = result(ftruncate(fd, size));
  (void)close(fd);
  return done;
}

int do_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  if (fi != nullptr) {
    return result(futimens(static_cast<int>(fi->fh), times));
  }
  return result(utimensat(backing, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

// Every file is open for direct I/O: a write's count, 0 too, is what
// write(2) returns.
int opened(int fd, fuse_file_info* fi) {
  if (fd < 0) {
    return -errno;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
  return opened(openat(backing, rel(path), fi->flags | O_CLOEXEC, mode), fi);
}

int do_open(const char* path, fuse_file_info* fi) {
  return opened(openat(backing, rel(path), fi->flags | O_CLOEXEC), fi);
}

int do_read(const char* /*path*/, char* buffer, std::size_t size, off_t offset,
            fuse_file_info* fi) {
  const ssize_t got = pread(static_cast<int>(fi->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int do_write(const char* path, const char* buffer, std::size_t size,
             off_t offset, fuse_file_info* fi) {
  const std::uint64_t number = ++writes[path];
  if (heed_nonblocking && (fi->flags & O_NONBLOCK) != 0) {
    return -EAGAIN;
  }
  if (size > 0 && number >= zero_from &&
      static_cast<std::uint64_t>(offset) + size > zero_past) {
    return 0;
  }
  const ssize_t done = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return done < 0 ? -errno : static_cast<int>(done);
}

int do_statfs(const char* /*path*/, struct statvfs* room) {
  return result(fstatvfs(backing, room));
}

int do_release(const char* /*path*/, fuse_file_info* fi) {
  return result(close(static_cast<int>(fi->fh)));
}

int do_fsync(const char* /*path*/, int data_only, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(data_only != 0 ? fdatasync(fd) : fsync(fd));
}

// The number after `prefix` in `word`, into `value`; false if `word` is
// not that option.
bool option(std::string_view word, std::string_view prefix,
            std::uint64_t& value) {
  if (!word.starts_with(prefix)) {
    return false;
  }
  word.remove_prefix(prefix.size());
  const auto [end, error] =
      std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() ||
      word.empty()) {
    (void)std::fprintf(stderr, "zero_write_fs: bad number in %s\n",
                       std::string(word).c_str());
    value = 0;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--heed-nonblocking") {
      heed_nonblocking = true;
    } else if (word.starts_with("--rename-flags=")) {
      rename_flags = word.substr(std::string_view("--rename-flags=").size());
    } else if (!option(word, "--zero-from=", zero_from) &&
               !option(word, "--zero-past=", zero_past) &&
               !option(word, "--block-size=", block_size)) {
      places.emplace_back(word);
    }
  }
  if (places.size() != 2 || zero_from == 0) {
    (void)std::fputs(
        "usage: zero_write_fs [--zero-from=N] [--zero-past=BYTES] "
        "[--heed-nonblocking] [--rename-flags=einval|eexist] "
        "[--block-size=N] BACKING MOUNTPOINT\n",
        stderr);
    return 2;
  }
  backing = open(places[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(places[0].c_str());
    return 1;
  }
  fuse_operations ops {};
  ops.getattr = do_getattr;
  ops.readlink = do_readlink;
  ops.mknod = do_mknod;
  ops.mkdir = do_mkdir;
  ops.unlink = do_unlink;
  ops.rmdir = do_rmdir;
  ops.symlink = do_symlink;
  ops.rename = do_rename;
  ops.link = do_link;
  ops.chmod = do_chmod;
  ops.chown = do_chown;
  ops.truncate = do_truncate;
  ops.open = do_open;
  ops.read = do_read;
  ops.write = do_write;
  ops.statfs = do_statfs;
  ops.release = do_release;
  ops.fsync = do_fsync;
  ops.readdir = do_readdir;
  ops.create = do_create;
  ops.utimens = do_utimens;
  // Attributes are never cached: the tests look at the backing folder too.
  const std::string mount_options =
      "fsname=zero_write_fs,subtype=zero_write_fs,attr_timeout=0,"
      "entry_timeout=0,negative_timeout=0";
  std::vector<std::string> words = {argv[0], "-f",          "-s",
                                    "-o",    mount_options, places[1]};
  std::vector<char*> fuse_argv;
  fuse_argv.reserve(words.size());
  for (std::string& word : words) {
    fuse_argv.push_back(word.data());
  }
  return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &ops,
                   nullptr);
}
