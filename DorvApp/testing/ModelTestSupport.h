// Shared by the application model's tests: the model over the fake core and
// a virtual clock, with DORV_CONFIG_DIR in a scratch directory, a record of
// every change signal the model emits, and the configuration document as
// the core writes it.
#pragma once

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppModel.h"
#include "platform/fake/FakeScheduler.h"
#include "testing/FakeCore.h"
#include "testing/QtTestSupport.h"

namespace dorv::testing {

// The flat configuration JSON of the core (41 keys and one the shell
// ignores), with `changes` laid over it.
inline std::string configJson(const QJsonObject& changes = {}) {
  QJsonObject o = QJsonDocument::fromJson(R"({
    "engine": "sense", "num_threads": 2, "model_dir": "~/.dorv/models/sense", "vad_model": "",
    "qwen3_dir": "", "model_mirror": "", "model_proxy": "", "onboarding_done": false,
    "onboarding_probe_done": false, "min_record_ms": 400, "max_record_secs": 120, "device": "",
    "history_enabled": true, "history_limit": 200, "privacy_mode": false, "pause_media": false,
    "denoise": true, "punct": true, "source_lock": false, "voice_lock": false,
    "voice_lock_threshold": 0.62, "voice_enrolled": false, "voice_model_ready": false,
    "punct_ready": false, "lan_enabled": false, "lan_port": 8765, "lan_has_token": false,
    "lan_allow_lan": false, "denoise_ready": false, "insert_mode": "paste", "insert_per_app": {},
    "hotkey": "ALT_R", "polish_enabled": false, "polish_level": "off", "polish_endpoint": "",
    "polish_model": "", "polish_has_key": false, "polish_timeout_ms": 3000,
    "launch_at_login": false, "mini_window": true, "load_warning": null, "diag_upload_url": ""
  })")
                      .object();
  for (auto it = changes.begin(); it != changes.end(); ++it) o[it.key()] = it.value();
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Counts every change signal of one model, by signal name.
class Notifications {
 public:
  explicit Notifications(AppModel& model) {
    const QMetaObject* meta = model.metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      const QMetaMethod m = meta->method(i);
      if (m.methodType() != QMetaMethod::Signal) continue;
      spies_[m.name().toStdString()] = std::make_unique<QSignalSpy>(&model, m);
    }
  }
  // Signals that fired since the last take(), with their counts.
  std::map<std::string, int> take() {
    std::map<std::string, int> out;
    for (auto& [name, spy] : spies_) {
      if (spy->count()) out[name] = static_cast<int>(spy->count());
      spy->clear();
    }
    return out;
  }

 private:
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies_;
};

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir.isValid());
    hadConfigDir_ = qEnvironmentVariableIsSet("DORV_CONFIG_DIR");
    savedConfigDir_ = qgetenv("DORV_CONFIG_DIR");
    qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());
    core = Core::create(FakeCore::api());
    ASSERT_NE(core, nullptr);
    model = std::make_unique<AppModel>(*core, clock);
    notes = std::make_unique<Notifications>(*model);
    mark();
  }
  void TearDown() override {
    notes.reset();
    model.reset();
    core.reset();
    if (hadConfigDir_) {
      qputenv("DORV_CONFIG_DIR", savedConfigDir_);
    } else {
      qunsetenv("DORV_CONFIG_DIR");
    }
    EXPECT_EQ(fake.liveStrings(), 0) << "every string the core handed out is released";
  }

  // The core calls made since the last mark().
  std::vector<std::string> calls() {
    const auto all = fake.calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
  }
  void mark() { mark_ = fake.calls().size(); }
  QString toast() const { return model->toast().value_or(QStringLiteral("<none>")); }

  FakeCore fake;
  platform::FakeScheduler clock;
  QTemporaryDir dir;
  std::unique_ptr<Core> core;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<Notifications> notes;

 private:
  size_t mark_ = 0;
  bool hadConfigDir_ = false;
  QByteArray savedConfigDir_;
};

}  // namespace dorv::testing
