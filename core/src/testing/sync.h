// The writers' flushes seen by a test: fsutil's sync call replaced, for the
// recorder's scope, by one that notes which file or directory was flushed
// and what `note` said at that moment (nothing is flushed for real).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fsutil.h"

namespace dorv::test {

class SyncRecorder {
 public:
  struct Call {
    std::filesystem::path path;  // what the descriptor names
    std::string note;
  };

  explicit SyncRecorder(std::function<std::string()> note = {}) : note_(std::move(note)) {
    active() = this;
    fsutil::set_sync_call(&SyncRecorder::sync);
  }
  ~SyncRecorder() {
    fsutil::set_sync_call(nullptr);
    std::lock_guard<std::mutex> l(mutex());
    active() = nullptr;
  }
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  // Every flush from now on fails with `errnum` (0: succeeds).
  void fail_with(int errnum) {
    std::lock_guard<std::mutex> l(mutex());
    fail_ = errnum;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(mutex());
    return calls_;
  }
  // The flushed paths' names relative to `dir` ("history.tmp", ".").
  std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::weakly_canonical(dir, ec);
    for (const Call& c : calls()) out.push_back(c.path.lexically_relative(base).string());
    return out;
  }

 private:
  static SyncRecorder*& active() {
    static SyncRecorder* r = nullptr;
    return r;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int sync(int fd) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    std::lock_guard<std::mutex> l(mutex());
    SyncRecorder* r = active();
    if (!r) return 0;
    r->calls_.push_back({p, r->note_ ? r->note_() : ""});
    if (r->fail_ == 0) return 0;
    errno = r->fail_;
    return -1;
  }

  std::function<std::string()> note_;
  std::vector<Call> calls_;
  int fail_ = 0;
};

}  // namespace dorv::test
