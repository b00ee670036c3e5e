// Small file helpers of the core: whole-file replacement through a private
// temporary file and narrowing of permissions. No file locks are taken: each
// data file has one owner that writes it under its own lock (DirLock keeps a
// second core off the directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base.h"

namespace dorv::fsutil {

// The operating system's text for an errno value ("Permission denied (os
// error 13)"). Failures below carry this text; callers wrap it in their own
// Chinese message.
std::string os_error(int errnum);

// The temporary path write_atomic uses for `path`: the extension replaced by
// "tmp" ("history.json" -> "history.tmp", "notes" -> "notes.tmp",
// ".profile" -> ".profile.tmp").
std::filesystem::path tmp_path_for(const std::filesystem::path& path);

// Writes all of `bytes` to a new file at `path`, owner-only (0600 from the
// first byte on). Whatever was at `path` before is removed first, and the
// new file is created exclusively without following links: a link planted
// there is replaced, never written through. The file is closed either way.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` and its missing ancestors owner-only (0700, whatever the
// umask); directories that exist are left as they are. The error is the
// failing step's operating-system text.
Status create_private_dirs(const std::filesystem::path& dir);

// Replaces the whole content of `path`: parents created, bytes written to the
// temporary path with mode 0600 and flushed to the disk, renamed over `path`,
// then the directory flushed, so that a power cut leaves the old file or the
// new one, never an empty one. A failure leaves the target untouched (the
// temporary file may stay; the next write reuses it). The error is the
// failing step's operating-system text.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The two halves of write_atomic for a writer with its own temporary name:
// write_private, then the file flushed to the disk (a failed flush is an
// error: the rename must not put unflushed bytes in place of good ones) ...
Status write_synced(const std::filesystem::path& tmp, std::string_view bytes);
// ... and the rename over `path`, then its directory flushed so that the new
// name survives a power cut. A failing directory flush is ignored: the new
// content is durable already, at worst the old name comes back.
Status rename_synced(const std::filesystem::path& tmp, const std::filesystem::path& path);

// write_atomic without its flushes, for a writer that must not wait for the
// disk: the new content replaces the old at once for every process and
// survives this one's death; sync_file later makes it survive a power cut.
Status write_atomic_unsynced(const std::filesystem::path& path, std::string_view bytes);
// Flushes the file at `path` (never through a link) and then its directory
// to the disk.
Status sync_file(const std::filesystem::path& path);
// Removes the file at `path` and flushes its directory, so that the removal
// survives a power cut; a missing file is success.
Status remove_synced(const std::filesystem::path& path);

// The call that flushes a descriptor to stable storage (fsync). Tests put a
// recorder in its place; nullptr puts fsync back.
using SyncCall = int (*)(int fd);
void set_sync_call(SyncCall call);

// Removes `path` when it is a regular file (never a link, a directory or
// anything else); used for temporaries a killed write left behind.
void remove_stale(const std::filesystem::path& path);

// The whole content of `path`, or the operating-system error text. `errnum`,
// when given, receives the errno of the failure (ENOENT tells a missing file
// from an unreadable one) and 0 on success. Only regular files are read
// (EINVAL for anything else: a FIFO, a device or a directory never blocks
// the reader), and none longer than `max_bytes` (EFBIG).
Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr,
                              uint64_t max_bytes = UINT64_MAX);

// A data file that could not be used as it is (unreadable, not UTF-8, did
// not parse) is kept aside as <path>.broken, owner-only and replacing an
// older copy, before anything may overwrite it: from `bytes` when the file
// was read, else copied from the file itself. Written like write_atomic,
// through <path>.broken.tmp, so that the copy is whole and on the disk
// before the caller goes on. The copy's path, or why none could be made;
// then the file must be left alone (see hold).
Result<std::filesystem::path> keep_broken(const std::filesystem::path& path, const std::string* bytes);
// The temporary keep_broken writes for `path`: <path>.broken.tmp.
std::filesystem::path broken_tmp_path_for(const std::filesystem::path& path);

// keep_broken, and hold(path) when no copy can be made: the sentence that
// ends the caller's message, "。原文件备份在 <copy>" or
// "。备份失败（<why>），不会覆盖原文件".
std::string set_aside(const std::filesystem::path& path, const std::string* bytes);
// The end of a message about a file that could not be read at all (and was
// held): its content is unknown, so it is left as it is.
inline constexpr std::string_view kNotOverwritten = "。不会覆盖原文件";

// Files this process must not replace for the rest of its run: they could
// neither be read nor kept aside. write_atomic refuses them with
// held_message(path).
void hold(const std::filesystem::path& path);
bool held(const std::filesystem::path& path);
std::string held_message(const std::filesystem::path& path);

// Sets the permission bits of `path` to 0600; failures are ignored.
void restrict(const std::filesystem::path& path);

// An advisory lock (flock) on a directory, held while the object lives: one
// core per configuration directory writes the files that it rewrites from
// memory.
class DirLock {
 public:
  // Takes the lock without waiting. None when another holder has it; a lock
  // that guards nothing when the directory cannot be opened or locked for
  // another reason (then nobody is kept out).
  static std::optional<DirLock> take(const std::filesystem::path& dir);
  DirLock() = default;
  DirLock(DirLock&& o) noexcept;
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace dorv::fsutil
