// File helpers of the tests and benchmarks: a private temporary directory,
// whole-file reads and writes, the test data of the source tree and the
// generated fixtures of the build tree. Standalone (std only), so that the
// tests of the public C interface, which see none of the core's modules, can
// use them too.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorv::test {

// A fresh directory under TMPDIR, removed with everything in it at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorv-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the whole file, creating its directory first.
inline void spit(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The inode number: a file replaced by an atomic write gets a new one.
inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The permission bits of a file; 0 when it cannot be read.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The files of a directory, sorted by name.
inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// core/src/testdata/<module> in the source tree (DORV_TEST_SRC, set by CTest).
inline std::filesystem::path testdata(const std::string& module) {
  const char* src = std::getenv("DORV_TEST_SRC");
  return std::filesystem::path(src ? src : ".") / "core" / "src" / "testdata" / module;
}

// The generated fixtures (scripts/gen-fixtures): DORV_TEST_FIXTURES, set by
// CTest, else build/fixtures beside the running program's folder (what a
// benchmark started by hand finds).
inline std::filesystem::path fixtures() {
  if (const char* dir = std::getenv("DORV_TEST_FIXTURES")) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "fixtures";
}

// The generated SenseVoice model's directory name, as the catalogue names it.
inline constexpr const char* kSenseDirName = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";

inline std::filesystem::path sense_dir() { return fixtures() / "models" / kSenseDirName; }
inline std::filesystem::path silero_model() { return fixtures() / "models" / "silero_vad.onnx"; }
inline std::filesystem::path wav(const std::string& name) { return fixtures() / "wav" / name; }

}  // namespace dorv::test
