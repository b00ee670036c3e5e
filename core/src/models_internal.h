// What the files of the models module share: small file helpers and the
// install steps the download calls. No other module includes this.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "models.h"
#include "util.h"

namespace dorv::models {

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr const char* kCancelled = "已取消";

inline std::string path_text(const std::filesystem::path& p) { return util::lossy_utf8(p.native()); }

inline bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Length of a file, 0 when it cannot be read.
inline uint64_t file_len(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

inline void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Unsigned decimal with an optional leading "+"; none for anything else.
inline std::optional<uint64_t> parse_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// --- install (models_install.cpp) ---------------------------------------------

// Installs the downloaded archive `whole` of `row` into `dir`, and keeps it
// for a later try or deletes it as the outcome says; `cancel` stops the
// unpacking (kCancelled, the archive kept).
Status unpack_download(const std::filesystem::path& whole, const std::filesystem::path& dir, const Model& row,
                       const std::atomic<bool>& cancel, const Tuning& tuning);
// Puts the downloaded single file `whole` of `row` in place in `dir` by a
// rename: whatever stands there (a link included) is replaced, never
// written through.
Status install_file(const std::filesystem::path& whole, const std::filesystem::path& dir, const Model& row);
// Removes what an install put in place: the file, or the unpacked directory.
void remove_install(const std::filesystem::path& dir, const Model& row);

}  // namespace dorv::models
