// The rig of the tests of the public C interface: a core on a private
// configuration directory with an event log installed, returned strings,
// and the shared helpers (files, fixtures, environment, standard error)
// under the names these tests use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "dorv.hpp"
#include "testing/env.h"
#include "testing/events.h"
#include "testing/files.h"
#include "testing/stderr.h"

namespace dorv_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = 30s;

using dorv::test::EventLog;
using dorv::test::fixtures;
using dorv::test::ScopedEnv;
using dorv::test::sense_dir;
using dorv::test::slurp;
using dorv::test::spit;
using dorv::test::StderrTap;
using dorv::test::TempDir;
using dorv::test::wav;

// Takes and frees a returned string; none for null.
inline std::optional<std::string> take(char* s) { return dorv::take_string(s); }

// Runs a C call that takes an error slot (`call(&err)`) and checks that it
// was refused with `status` and a message containing `message` ("" for
// any message); with no `message` it must hand out none. The message is
// freed either way. Failures name the caller's line.
template <class Call>
void expect_refused(int status, std::optional<std::string_view> message, Call&& call,
                    std::source_location at = std::source_location::current()) {
  char* err = nullptr;
  const int got = call(&err);
  const std::optional<std::string> text = take(err);
  if (got != status) {
    ADD_FAILURE_AT(at.file_name(), at.line())
        << "status " << got << ", expected " << status << "; message " << text.value_or("(none)");
  }
  if (!message) {
    if (text) ADD_FAILURE_AT(at.file_name(), at.line()) << "unexpected message: " << *text;
  } else if (!text) {
    ADD_FAILURE_AT(at.file_name(), at.line()) << "no message, expected one containing " << *message;
  } else if (text->find(*message) == std::string::npos) {
    ADD_FAILURE_AT(at.file_name(), at.line()) << "message \"" << *text << "\" lacks \"" << *message << "\"";
  }
}

// A core on its own directory with the event log installed.
struct Core {
  TempDir dir;
  EventLog events{kWait};
  dorv_core* h = nullptr;

  explicit Core(const std::string& config_toml = "", std::function<void(const fs::path&)> prepare = {}) {
    if (!config_toml.empty()) spit(dir.path / "config.toml", config_toml);
    if (prepare) prepare(dir.path);
    h = dorv_core_new(dir.path.c_str());
    if (h) {
      EXPECT_EQ(dorv_set_event_cb(h, &EventLog::cb, &events), 0);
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
