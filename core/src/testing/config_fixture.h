// The fixture of the configuration's tests: HOME fixed, no Dorv overrides in
// the environment (restored afterwards), a private temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/files.h"
#include "util.h"

namespace dorv::config {

// Environment variables are process-wide: every test restores what it found.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) saved_.push_back({n, util::env::get(n)});
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v)
        util::env::set(n, *v);
      else
        util::env::unset(n);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

inline void touch(const std::filesystem::path& p) { dorv::test::spit(p, ""); }

// Every test runs with HOME fixed and no Dorv overrides.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::env::set("HOME", "/home/tester");
    for (const char* n :
         {"USERPROFILE", "DORV_CONFIG_DIR", "DORV_ENGINE", "DORV_MODEL_DIR", "DORV_VAD_MODEL", "DORV_QWEN3_DIR"})
      util::env::unset(n);
  }
  EnvGuard env_{"HOME",           "USERPROFILE",    "DORV_CONFIG_DIR", "DORV_ENGINE",
                "DORV_MODEL_DIR", "DORV_VAD_MODEL", "DORV_QWEN3_DIR"};
  dorv::test::TempDir tmp_;
};

}  // namespace dorv::config
