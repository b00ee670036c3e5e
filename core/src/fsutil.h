// Small file helpers of the core: whole-file replacement through a private
// temporary file and narrowing of permissions. No locks are taken: each data
// file has one owner that writes it under its own lock.
#pragma once

#include <filesystem>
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

// Creates or truncates `path` with owner-only permissions (0600 from the
// first byte on) and writes all of `bytes`. The file is closed either way.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

// Replaces the whole content of `path`: parents created, bytes written to the
// temporary path with mode 0600, then renamed over `path`. A failure leaves
// the target untouched (the temporary file may stay; the next write reuses
// it). The error is the failing step's operating-system text.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`, or the operating-system error text. `errnum`,
// when given, receives the errno of the failure (ENOENT tells a missing file
// from an unreadable one) and 0 on success.
Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr);

// Sets the permission bits of `path` to 0600; failures are ignored.
void restrict(const std::filesystem::path& path);

}  // namespace dorv::fsutil
