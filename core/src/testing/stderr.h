// Standard error caught at its descriptor, so that the library's own lines
// are caught too: what one call writes, or everything written during a
// scope, which a test can wait on (core threads write it). Standalone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/files.h"

namespace dorv::test {

// What `fn` writes to standard error.
inline std::string capture_stderr(const std::function<void()>& fn) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  if (!tmp) throw std::runtime_error("tmpfile failed");
  int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// Standard error diverted into a file for the scope.
class StderrTap {
 public:
  StderrTap() {
    path_ = dir_.path / "stderr.txt";
    int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrTap() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;

  std::string text() const { return slurp(path_); }
  // Whether `needle` shows up within `limit`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < limit;) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace dorv::test
