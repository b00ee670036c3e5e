// Helpers of the tests of the public C interface: a private configuration
// directory, the generated fixtures, returned strings, and an event log that
// the tests wait on (events arrive on core threads).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dorv.h"

namespace dorv_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = 30s;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dorv-core-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

inline fs::path fixtures() {
  const char* dir = std::getenv("DORV_TEST_FIXTURES");
  if (!dir) throw std::runtime_error("DORV_TEST_FIXTURES is not set (run through ctest)");
  return dir;
}
inline fs::path sense_dir() {
  return fixtures() / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
}
inline fs::path wav(const char* name) { return fixtures() / "wav" / name; }

// Environment variables set for a scope and restored after it. Set them
// before a core starts and keep them until it is freed: core threads read
// the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Standard error diverted into a file for the scope; the text so far can be
// read or waited on.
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
  std::string text() const { return slurp(path_); }
  bool wait_for(const std::string& needle) const {
    for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < kWait;) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  TempDir dir_;
  fs::path path_;
  int saved_ = -1;
};

// Takes and frees a returned string; none for null.
inline std::optional<std::string> take(char* s) {
  if (!s) return std::nullopt;
  std::string v(s);
  dorv_string_free(s);
  return v;
}

// Every delivered event, parsed, with the raw text kept.
class Events {
 public:
  static void cb(const char* text, void* user) { static_cast<Events*>(user)->add(text); }

  void add(const char* text) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(m_);
      raw_.emplace_back(text);
      parsed_.push_back(json::parse(text));
      hook = on_event_;
    }
    cv_.notify_all();
    if (hook) hook();
  }

  size_t size() {
    std::lock_guard<std::mutex> l(m_);
    return parsed_.size();
  }

  // The first event at or after `from` of `type` whose payload holds all of
  // `fields`; waits up to `wait`.
  std::optional<size_t> wait(size_t from, const std::string& type, const json& fields = json::object(),
                             std::chrono::milliseconds wait = kWait) {
    std::unique_lock<std::mutex> l(m_);
    std::optional<size_t> found;
    cv_.wait_for(l, wait, [&] {
      for (size_t i = from; i < parsed_.size(); ++i)
        if (match(parsed_[i], type, fields)) return found = i, true;
      return false;
    });
    return found;
  }

  size_t count(size_t from, const std::string& type, const json& fields = json::object()) {
    std::lock_guard<std::mutex> l(m_);
    size_t n = 0;
    for (size_t i = from; i < parsed_.size(); ++i) n += match(parsed_[i], type, fields);
    return n;
  }

  json at(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return parsed_.at(i);
  }
  std::string raw(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return raw_.at(i);
  }
  void on_event(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(m_);
    on_event_ = std::move(hook);
  }

 private:
  static bool match(const json& ev, const std::string& type, const json& fields) {
    if (ev["type"] != type) return false;
    for (auto& [k, v] : fields.items())
      if (!ev["payload"].contains(k) || ev["payload"][k] != v) return false;
    return true;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> raw_;
  std::vector<json> parsed_;
  std::function<void()> on_event_;
};

// A core on its own directory with the event log installed.
struct Core {
  TempDir dir;
  Events events;
  dorv_core* h = nullptr;

  explicit Core(const std::string& config_toml = "", std::function<void(const fs::path&)> prepare = {}) {
    if (!config_toml.empty()) spit(dir.path / "config.toml", config_toml);
    if (prepare) prepare(dir.path);
    h = dorv_core_new(dir.path.c_str());
    if (h) {
      EXPECT_EQ(dorv_set_event_cb(h, &Events::cb, &events), 0);
    }
  }
  ~Core() { dorv_core_free(h); }

  // Everything queued so far has been handled once this returns: a cancel
  // always answers (idle, or a refusal while inserting) and marks the point.
  void sync() {
    size_t from = events.size();
    ASSERT_EQ(dorv_cancel(h), 0);
    auto idle = events.wait(from, "state", {{"phase", "idle"}}, 0ms);
    auto refused = events.wait(from, "error", {{"code", "cancel_rejected"}}, 0ms);
    for (auto t0 = std::chrono::steady_clock::now(); !idle && !refused;) {
      ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
      idle = events.wait(from, "state", {{"phase", "idle"}}, 10ms);
      refused = events.wait(from, "error", {{"code", "cancel_rejected"}}, 0ms);
    }
  }
};

inline std::string sense_config() {
  return "[engine]\nactive = \"sense\"\n[models]\ndir = \"" + sense_dir().string() + "\"\n";
}

}  // namespace dorv_test
