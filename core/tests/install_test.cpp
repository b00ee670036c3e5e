// The installed layout: `cmake --install` puts the library, the model check
// helper beside it and the header in place, and a download through the
// installed library (loaded by its path) runs the helper it finds beside
// itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "dorv.h"
#include "testing/core_rig.h"
#include "testing/file_server.h"

namespace {

using namespace dorv_test;

const std::string kPunctDir = "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8";

// Linux lists each thread of the process under /proc/self/task, and its comm file holds the name
// with a trailing newline, hence the "\n" in the comparison. The name is 15 characters, the
// longest Linux keeps. If the directory cannot be opened, the loop has nothing to visit and the
// answer is false.
bool pull_thread_alive() {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec))
    if (slurp(t.path() / "comm") == "dorv-model-pull\n") return true;
  return false;
}

// F is a function pointer type taken by decltype from dorv.h, so calls are checked against the
// header without linking to the functions. A missing name gives null, which the caller must test
// first.
template <class F>
F symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(::dlsym(lib, name));
}

TEST(Install, HelperBesideTheLibraryChecksItsDownloads) {
  const char* cmake = std::getenv("DORV_TEST_CMAKE");
  const char* build = std::getenv("DORV_TEST_BIN");
  ASSERT_TRUE(cmake && build) << "run through ctest";
  TempDir prefix;
  ASSERT_EQ(run_tool({cmake, "--install", build, "--prefix", prefix.path.string(), "--component", "core"}), 0);

  fs::path lib;
  // Searched for, because the library directory's name differs between systems (lib, lib64).
  for (const auto& e : fs::recursive_directory_iterator(prefix.path))
    if (e.path().filename() == "libdorv_core.so") lib = e.path();
  ASSERT_FALSE(lib.empty());
  const fs::path helper = lib.parent_path() / "dorv-model-check";
  ASSERT_TRUE(fs::exists(helper));
  EXPECT_TRUE(fs::exists(prefix.path / "include" / "dorv.h"));

  // A stand-in in the helper's place notes each run and hands it on.
  const fs::path runs = prefix.path / "runs.log";
  fs::rename(helper, helper.string() + ".real");
  // $0 is the path the script was started by, so "$0.real" is the renamed helper; exec passes its
  // exit status back unchanged.
  spit(helper, "#!/bin/sh\necho \"$@\" >> '" + runs.string() + "'\nexec \"$0.real\" \"$@\"\n");
  fs::permissions(helper, fs::perms::owner_all);

  TempDir tmp;
  FileServer server(tmp.path / "served", tmp.path / "requests.log");
  // With -C the archive's entries start at the model's directory name, not at the fixtures' path.
  ASSERT_EQ(run_tool({"tar", "-cjf", (tmp.path / "served" / (kPunctDir + ".tar.bz2")).string(), "-C",
                      (fixtures() / "models").string(), kPunctDir}),
            0);
  ScopedEnv env{{"DORV_MODELS_OFFICIAL_BASE", server.base("ok")}};

  void* so = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << ::dlerror();
  auto core_new = symbol<decltype(&dorv_core_new)>(so, "dorv_core_new");
  auto set_cb = symbol<decltype(&dorv_set_event_cb)>(so, "dorv_set_event_cb");
  auto pull = symbol<decltype(&dorv_models_pull)>(so, "dorv_models_pull");
  auto core_free = symbol<decltype(&dorv_core_free)>(so, "dorv_core_free");
  ASSERT_TRUE(core_new && set_cb && pull && core_free);

  TempDir config;
  EventLog events;
  dorv_core* h = core_new(config.path.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(set_cb(h, &EventLog::cb, &events), 0);
  ASSERT_EQ(pull(h, "punct", nullptr), 0);
  auto done = events.wait(0, "model_done");
  // Freed before the assertion, which returns on failure while the core would still hold a pointer
  // to the local event log.
  core_free(h);
  ASSERT_TRUE(done) << "no model_done";
  const fs::path marker = config.path / "models" / kPunctDir / "model.int8.onnx";
  // Equality with a single line also shows that the helper ran exactly once.
  EXPECT_EQ(slurp(runs), "punct " + marker.string() + "\n");
  // The pull thread can outlast model_done and the free, so its end is awaited before the
  // directories, server and environment go out of scope.
  for (auto t0 = std::chrono::steady_clock::now(); pull_thread_alive(); std::this_thread::sleep_for(20ms))
    ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
}

}  // namespace
