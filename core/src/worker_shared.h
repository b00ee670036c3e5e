// The worker's shared header: constants and small helpers that the worker's
// files (worker_*.cpp, decode, predecode, diagnose) and the core object and
// its C interface share; no other module includes this.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "session.h"

namespace dorv::lib {

inline constexpr uint32_t kRate = 16000;
inline constexpr size_t kTailPadding = 8000;  // 0.5 s of silence after the speech
inline constexpr const char* kLastResultFile = "last_result.txt";

inline uint64_t ms_since(session::Instant since, session::Instant now) {
  if (now <= since) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// A number as text with `decimals` digits after the point ("%.1f").
inline std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

inline bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

inline void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// A killed write's temporaries in the configuration directory are removed
// by the core that holds its lock, when it takes it.
void remove_stale_temporaries(const std::filesystem::path& dir);

// Why a save was refused by a core without the configuration directory.
std::string foreign_dir_message(const std::filesystem::path& dir);

}  // namespace dorv::lib
