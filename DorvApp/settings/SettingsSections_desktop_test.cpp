// test-labels: desktop
// The engine, audio, hotwords and history sections drawn on the test
// desktop with its fonts, filled from a fake core, at the smallest page the
// settings window gives a tab: nothing needs more width than that, and a
// picture of every section is kept under the build tree's artifacts/.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "platform/fake/Fakes.h"
#include "settings/AudioSection.h"
#include "settings/EngineSection.h"
#include "settings/HistorySection.h"
#include "settings/HotwordsSection.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/ModelTestSupport.h"

namespace dorv {
namespace {

// The window's smallest content (700 × 520) less the tab frame's padding
// and tab bar.
constexpr int kPageWidth = 700 - 2 * 12 - 8;
constexpr int kPageHeight = 520 - 2 * 12 - 40;

class SectionsOnTheDesktop : public testing::ModelTest {
 protected:
  void SetUp() override {
    if (!testing::onTestDesktop()) return;
    ModelTest::SetUp();
    fake.replies["get_config_json"] = testing::configJson({{"voice_model_ready", true},
                                                           {"voice_enrolled", true},
                                                           {"lan_enabled", true},
                                                           {"model_mirror", "https://mirror.example.org/dorv"}});
    fake.replies["models_list"] =
        R"([{"id":"sense","name":"SenseVoice Small","installed":true,"active":true,"size_bytes":241172480,)"
        R"("approx_mb":230,"note":"快、省内存，中英混合够用"},{"id":"qwen3","name":"Qwen3-ASR 0.6B","installed":false,)"
        R"("active":false,"size_bytes":0,"approx_mb":940,"note":"短句更准，长录音吃资源"},{"id":"stub","name":"Stub",)"
        R"("installed":true,"active":false,"size_bytes":0,"approx_mb":0,"note":"测试用"}])";
    fake.replies["list_devices"] =
        R"({"devices":[{"name":"Built-in Audio Analog Stereo","default":true},{"name":"USB Microphone",)"
        R"("default":false}],"selected":"","default":"Built-in Audio Analog Stereo"})";
    fake.replies["voice_state"] = R"({"enrolled":true,"dim":512,"created":"2026-12-15 22:57"})";
    fake.replies["get_hotwords"] =
        R"({"rules":[{"from":"朵维笔记","to":"Dorv Notes"},{"from":"deep seek","to":"DeepSeek"}],)"
        R"("path":"/home/user/.dorv/hotwords.toml","error":"第 7 行：缺少右引号，这一行没有读进来"})";
    fake.replies["get_stats"] =
        R"({"sessions":128,"segments":140,"chars":15230,"speech_ms":5400000,"decode_ms":1,"since":"2026-12-01",)"
        R"("today":{"date":"2026-12-15","sessions":1,"chars":1,"speech_ms":1},"days":[],"history_count":3,)"
        R"("history_enabled":true,"latency":{"count":9,"p50":420,"p95":910}})";
    fake.replies["get_history"] =
        R"([{"id":"h1","at":"2026-12-15T22:57:40+08:00","text":"明天下午三点在三楼会议室开周会，记得带上上周的数据报表和新版的设计稿。",)"
        R"("status":"inserted","app":"kate","chars":1,"ms":1,"retryable":false},)"
        R"({"id":"h2","at":"2026-12-15T22:50:02+08:00","text":"","status":"failed","app":"","chars":0,"ms":1,"retryable":true},)"
        R"({"id":"h3","at":"2026-12-15T21:10:00+08:00","text":"Hello Dorv","status":"pending","app":"xterm","chars":1,)"
        R"("ms":1,"retryable":false}])";
    model->refreshAll();
    model->setSuggestions({{QStringLiteral("朵维"), QStringLiteral("Dorv")}});
  }

  // Shows the section at the page size, keeps its picture, and checks it
  // asks for no more width than it gets.
  void shoot(QWidget* section, const std::string& name) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(section);
    window.resize(kPageWidth, kPageHeight);
    window.show();
    testing::pump(300);
    EXPECT_LE(section->minimumSizeHint().width(), kPageWidth) << name;
    EXPECT_EQ(section->width(), kPageWidth) << name;
    // A scrolling section scrolls only up and down.
    for (QScrollArea* scroll : section->findChildren<QScrollArea*>()) {
      if (scroll->widget() && scroll->widgetResizable()) {
        EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width()) << name;
      }
    }
    EXPECT_TRUE(window.grab().save(QString::fromStdString(testing::artifactPath("settings-" + name + ".png"))));
    layout->removeWidget(section);
    section->setParent(nullptr);
  }

  platform::FakeClipboard clipboard;
};

TEST_F(SectionsOnTheDesktop, EverySectionFitsThePage) {
  EngineSection engine(*model);
  engine.shown();
  model->setPulling({{QStringLiteral("qwen3"), PullProgress{470, 940, QStringLiteral("downloading")}}});
  shoot(&engine, "engine");

  AudioSection audio(*model);
  audio.shown();
  audio.toggleMeter();
  model->updateMeter(0.2, 0.35);
  shoot(&audio, "audio");
  audio.hidden();

  HotwordsSection hotwords(*model);
  hotwords.shown();
  shoot(&hotwords, "hotwords");

  HistorySection history(*model, clipboard);
  history.shown();
  shoot(&history, "history");
  history.setQuery(QStringLiteral(" 周会 "));
  shoot(&history, "history-search");
}

}  // namespace
}  // namespace dorv
