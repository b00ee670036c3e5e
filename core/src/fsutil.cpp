/*
 * Replaces, reads and sets aside data files with direct POSIX calls. A replacement is written to a
 * private temporary file beside its target, flushed if the caller wants durability, and renamed
 * into place; a read first checks type and size on the open descriptor. A file that cannot be used
 * is copied to a .broken name, and if that fails its path enters a process-wide set that both
 * atomic writers consult before touching the disk. The flush call is shared by the whole process
 * too, and can be swapped at run time.
 */
#include "fsutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "util.h"

namespace dorv::fsutil {

namespace fs = std::filesystem;

namespace {

// A new owner-only file at `path` for writing: whatever was there is removed
// first, and the file is created exclusively and never through a link. The
// descriptor, or -1 with errno set.
int open_private(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;  // a directory in the way, say
  // Should something reappear at the path after the unlink, O_EXCL makes this open fail with
  // EEXIST instead of writing into it.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The umask may have taken bits off 0600; set exactly those.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// All of `bytes` to `fd`; the failure's text, or empty.
std::string write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  // A write may take only part of the bytes. With 10 bytes and a first write of 4, off becomes 4
  // and the next round offers the remaining 6.
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (w == 0) return "failed to write whole buffer";
    off += static_cast<size_t>(w);
  }
  return "";
}

// Opens `path` for reading without blocking on a FIFO or a device; regular
// files only. The descriptor and its size, or the errno and text.
struct Opened {
  // Stays -1 unless every check passes, so callers test this alone; a descriptor handed out is
  // theirs to close.
  int fd = -1;
  uint64_t size = 0;
  int errnum = 0;
  std::string error;
};

Opened open_regular(const fs::path& path) {
  Opened o;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    o.errnum = errno;
    o.error = os_error(o.errnum);
    return o;
  }
  // The checks use the open descriptor, not the path, so the file that was checked is the one that
  // gets read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    o.errnum = errno;
    o.error = os_error(o.errnum);
  } else if (S_ISDIR(st.st_mode)) {
    o.errnum = EISDIR;
    o.error = os_error(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    o.errnum = EINVAL;
    o.error = "不是普通文件";
  } else {
    o.fd = fd;
    o.size = static_cast<uint64_t>(st.st_size);
    return o;
  }
  ::close(fd);
  return o;
}

std::string too_large(uint64_t size, uint64_t max) {
  return "文件太大（" + std::to_string(size) + " 字节，上限 " + std::to_string(max) + " 字节）";
}

std::atomic<SyncCall> sync_call{nullptr};

// Flushes `fd`; the failure's text, or empty. File systems that cannot flush
// (EINVAL and the like) have nothing more to give: not a failure.
std::string sync_fd(int fd) {
  // Loaded once, so a retry after EINTR uses the same call even if another thread swaps it
  // meanwhile.
  SyncCall call = sync_call.load();
  for (;;) {
    if ((call ? call(fd) : ::fsync(fd)) == 0) return "";
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOTSUP || errno == ENOSYS || errno == EROFS) return "";
    return os_error(errno);
  }
}

// Best effort: failures are dropped. An empty path is the parent of a bare file name and means the
// current directory.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)sync_fd(fd);
  ::close(fd);
}

// Guards held_paths. Both are function-local statics, built on first use, so they work however
// early they are called.
std::mutex& hold_mutex() {
  static std::mutex m;
  return m;
}

std::set<std::string>& held_paths() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

std::string os_error(int errnum) {
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

// Only the last extension goes: "a.tar.gz" gives "a.tar.tmp". Names that differ only there, such
// as "x.json" and "x.txt", share one temporary, so their writes must not overlap.
fs::path tmp_path_for(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  std::string tmp = (dot == std::string::npos || dot == 0) ? name + ".tmp" : name.substr(0, dot) + ".tmp";
  fs::path out = path;
  out.replace_filename(tmp);
  return out;
}

Status write_private(const fs::path& path, std::string_view bytes) {
  int fd = open_private(path);
  if (fd < 0) return err(os_error(errno));
  std::string failure = write_all(fd, bytes);
  ::close(fd);
  if (!failure.empty()) return err(failure);
  return {};
}

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(os_error(ENOTDIR));
  }
  // Ancestors come first: for a/b/c with only a present, the calls descend to a, which returns at
  // once, then b and c are made. The root is its own parent, which the comparison stops at.
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (Status s = create_private_dirs(parent); !s) return s;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have created the directory since the stat above; that counts as success.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return err(os_error(e));
  }
  // The mode given to mkdir is narrowed by the umask, never widened: set it.
  (void)::chmod(dir.c_str(), 0700);
  return {};
}

Status write_synced(const fs::path& tmp, std::string_view bytes) {
  int fd = open_private(tmp);
  if (fd < 0) return err(os_error(errno));
  std::string failure = write_all(fd, bytes);
  // Bytes that were not all written are not worth flushing, and the first failure is the one
  // reported. The temporary stays behind for the caller to reuse or remove.
  if (failure.empty()) failure = sync_fd(fd);
  ::close(fd);
  if (!failure.empty()) return err(failure);
  return {};
}

Status rename_synced(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) return err(os_error(errno));
  sync_dir(path.parent_path());
  return {};
}

Status write_atomic(const fs::path& path, std::string_view bytes) {
  // Checked before anything else, so a held file's directory and temporary are not touched either.
  if (held(path)) return err(held_message(path));
  // Ignored on failure: the open below reports the real problem.
  (void)create_private_dirs(path.parent_path());
  // The temporary lies in the target's own directory because rename cannot move a file across file
  // systems.
  fs::path tmp = tmp_path_for(path);
  if (Status s = write_synced(tmp, bytes); !s) return s;
  return rename_synced(tmp, path);
}

Status write_atomic_unsynced(const fs::path& path, std::string_view bytes) {
  if (held(path)) return err(held_message(path));
  (void)create_private_dirs(path.parent_path());
  fs::path tmp = tmp_path_for(path);
  if (Status s = write_private(tmp, bytes); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return err(os_error(errno));
  return {};
}

Status sync_file(const fs::path& path) {
  // A read-only descriptor is enough for fsync. O_NOFOLLOW makes the open fail when the last
  // component is a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  std::string failure = sync_fd(fd);
  ::close(fd);
  if (!failure.empty()) return err(failure);
  sync_dir(path.parent_path());
  return {};
}

Status remove_synced(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return err(os_error(errno));
  }
  sync_dir(path.parent_path());
  return {};
}

void set_sync_call(SyncCall call) { sync_call.store(call); }

void remove_stale(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so links fail the regular-file test.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
}

Result<std::string> read_file(const fs::path& path, int* errnum, uint64_t max_bytes) {
  auto fail = [&](int e, std::string text) -> Result<std::string> {
    if (errnum) *errnum = e;
    return err(std::move(text));
  };
  Opened o = open_regular(path);
  if (o.fd < 0) return fail(o.errnum, o.error);
  // Refused before the reserve below, so an oversized file costs no memory. The limit is
  // inclusive: with 10, a file of 10 bytes passes and one of 11 does not.
  if (o.size > max_bytes) {
    ::close(o.fd);
    return fail(EFBIG, too_large(o.size, max_bytes));
  }
  std::string text;
  text.reserve(static_cast<size_t>(o.size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(o.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(o.fd);
      return fail(e, os_error(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) {  // it grew while being read
      ::close(o.fd);
      return fail(EFBIG, too_large(text.size(), max_bytes));
    }
  }
  ::close(o.fd);
  if (errnum) *errnum = 0;
  return text;
}

fs::path broken_tmp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".broken.tmp";
  return tmp;
}

// The original is neither moved nor removed; only the copy is renamed into place. Each failure
// after the temporary was opened for the copy removes it again.
Result<fs::path> keep_broken(const fs::path& path, const std::string* bytes) {
  fs::path broken = path;
  broken += ".broken";
  const fs::path tmp = broken_tmp_path_for(path);
  if (bytes) {
    if (Status s = write_synced(tmp, *bytes); !s) {
      (void)::unlink(tmp.c_str());
      return err(s.error());
    }
  } else {
    Opened in = open_regular(path);
    if (in.fd < 0) return err(in.error);
    int out = open_private(tmp);
    if (out < 0) {
      int e = errno;
      ::close(in.fd);
      return err(os_error(e));
    }
    std::string failure;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = os_error(errno);
      // Ends the loop both at the end of the file and after a read error; failure tells the two
      // apart.
      if (n <= 0) break;
      failure = write_all(out, std::string_view(buf, static_cast<size_t>(n)));
      if (!failure.empty()) break;
    }
    // The copy must be on the disk before the rename below, or a power cut could leave an
    // incomplete .broken file in place of an older good one.
    if (failure.empty()) failure = sync_fd(out);
    ::close(in.fd);
    ::close(out);
    if (!failure.empty()) {
      (void)::unlink(tmp.c_str());  // half a copy is none
      return err(failure);
    }
  }
  if (Status s = rename_synced(tmp, broken); !s) {
    (void)::unlink(tmp.c_str());
    return err(s.error());
  }
  return broken;
}

std::string set_aside(const fs::path& path, const std::string* bytes) {
  auto kept = keep_broken(path, bytes);
  if (kept) return "。原文件备份在 " + util::lossy_utf8(kept->native());
  // Without a copy the original is the only one left, so later atomic writes to it are refused.
  hold(path);
  return "。备份失败（" + kept.error() + "），不会覆盖原文件";
}

void hold(const fs::path& path) {
  std::lock_guard<std::mutex> l(hold_mutex());
  // Normalising makes "a/./b" and "a/x/../b" the same entry "a/b". It works on the text only:
  // links are not resolved, and a relative and an absolute spelling stay two entries.
  held_paths().insert(path.lexically_normal().string());
}

bool held(const fs::path& path) {
  std::lock_guard<std::mutex> l(hold_mutex());
  return held_paths().count(path.lexically_normal().string()) > 0;
}

std::string held_message(const fs::path& path) {
  return util::lossy_utf8(path.filename().native()) + " 无法读取也未能备份，不覆盖它";
}

void restrict(const fs::path& path) { (void)::chmod(path.c_str(), 0600); }

// An empty optional means only that someone else holds the lock. Other failures give an object
// with descriptor -1, so the caller carries on unguarded.
std::optional<DirLock> DirLock::take(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DirLock();
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return DirLock(fd);
  const int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return std::nullopt;
  return DirLock();
}

// The source is left with -1, so its destructor closes nothing and the lock moves with the
// descriptor.
DirLock::DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is released before the new one is taken over; the self-assignment test
    // keeps that from dropping the only lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  // No explicit unlock is needed: flock belongs to the open file description and ends when its
  // last descriptor closes. O_CLOEXEC keeps executed programs from inheriting one.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dorv::fsutil
