// Shared by the delegate's tests: the interactive application launched over
// the fake core and the fake desktop (virtual clock), with the stored
// configuration as the core would answer it, events handed to the router as
// the bridge delivers them, and every log line, exit and clipboard write
// caught.
#pragma once

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/FakeCore.h"
#include "testing/ModelTestSupport.h"
#include "testing/QtTestSupport.h"
#include "tray/StatusController.h"

namespace dorv::testing {

class DelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir.isValid());
    hadConfigDir_ = qEnvironmentVariableIsSet("DORV_CONFIG_DIR");
    savedConfigDir_ = qgetenv("DORV_CONFIG_DIR");
    qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());
    setLogSinkForTests([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line;
    });
  }
  void TearDown() override {
    if (app) app->applicationWillTerminate();
    app.reset();
    setLogSinkForTests(nullptr);
    if (hadConfigDir_) {
      qputenv("DORV_CONFIG_DIR", savedConfigDir_);
    } else {
      qunsetenv("DORV_CONFIG_DIR");
    }
  }

  // Launches the interactive application with `changes` over the stored
  // configuration.
  void launch(const QJsonObject& changes = {}, QStringList args = {}) {
    launchAnyMode(changes, std::move(args));
    ASSERT_NE(app->status, nullptr);
  }
  // Launches with a command line that may hand the process to a mode before
  // the interactive set-up.
  void launchAnyMode(const QJsonObject& changes, QStringList args) {
    fake.replies["get_config_json"] = configJson(changes);
    args.prepend(QStringLiteral("/usr/bin/dorv"));
    app = std::make_unique<AppDelegate>(AppDelegate::Setup{
        .arguments = args,
        .coreApi = &FakeCore::api(),
        .desktop = &desktop.desktop,
        .version = QStringLiteral("1.14.0"),
        // The lock stays held until the process ends: one per launch.
        .lockPath = dir.filePath(QStringLiteral("dorv-%1.lock").arg(++launches_)),
        .terminate = [this] { ++terminateRequests; },
        .exit = [this](int status) { exits.push_back(status); },
        .killSelf = [this] { ++kills; },
        .started = std::chrono::steady_clock::now(),
    });
    app->applicationDidFinishLaunching();
    mark();
  }

  // One event as the bridge delivers it.
  void event(const std::string& json) {
    std::optional<CoreEvent> e = CoreEvent::fromJson(QByteArray::fromStdString(json));
    ASSERT_TRUE(e) << json;
    app->dictation->handleEvent(*e);
  }
  void state(const std::string& phase) { event(R"({"type":"state","payload":{"phase":")" + phase + R"("}})"); }

  QString detail() const { return app->status ? app->status->detail() : QStringLiteral("<no menu>"); }

  // Core calls since the last mark(), without the model's reads.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const auto all = fake.calls();
    for (size_t i = mark_; i < all.size(); ++i) {
      if (all[i].rfind("get_", 0) == 0 || all[i] == "models_list" || all[i] == "list_devices" ||
          all[i] == "voice_state" || all[i] == "lan_log" || all[i] == "diagnose")
        continue;
      out.push_back(all[i]);
    }
    return out;
  }
  void mark() { mark_ = fake.calls().size(); }

  std::string logged() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.clear();
  }

  QTemporaryDir dir;
  FakeCore fake;
  platform::FakeDesktop desktop;
  std::unique_ptr<AppDelegate> app;
  int terminateRequests = 0;
  std::vector<int> exits;
  int kills = 0;

 private:
  size_t mark_ = 0;
  int launches_ = 0;
  std::mutex logMutex_;
  std::string log_;
  bool hadConfigDir_ = false;
  QByteArray savedConfigDir_;
};

}  // namespace dorv::testing
