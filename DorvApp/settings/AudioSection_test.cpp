/*
 * Exercises the audio tab through its widgets on a model whose core is scripted: a reply is stored
 * under a call's name, a control is used, and the recorded calls, the toast and the widgets' texts
 * are compared. mark() sets the point from which calls() lists, so it comes right before the
 * action under test. config() puts a configuration into the model, and the section is expected to
 * follow it. One test places the section in a SettingsWindow instead, to show that changing tabs
 * or hiding the window reaches hidden().
 */
#include "settings/AudioSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "MeterBar.h"
#include "platform/fake/Fakes.h"
#include "settings/EngineSection.h"
#include "settings/HistorySection.h"
#include "settings/HotwordsSection.h"
#include "settings/SectionTestSupport.h"
#include "settings/SettingsWindow.h"

namespace dorv {
namespace {

using testing::buttonNamed;
using testing::configJson;
using testing::visibleTexts;

using AudioSectionTest = testing::SectionTest;

TEST_F(AudioSectionTest, DevicePickerNamesTheDefaultAndChoosesNothingForAnUnlistedDevice) {
  AudioSection s(*model);
  // An empty "selected" stands for the system default, which has row 0 of the picker. The devices
  // follow from row 1, so two devices make three rows.
  fake.replies["list_devices"] =
      R"({"devices":[{"name":"Mic A","default":true},{"name":"USB","default":false}],"selected":"","default":"Mic A"})";
  mark();
  s.shown();
  EXPECT_EQ(calls().front(), "list_devices") << "the list is read when the tab shows";
  QComboBox* picker = s.devicePicker();
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->itemText(0), QStringLiteral("系统默认（Mic A）"));
  EXPECT_EQ(picker->itemText(1), QStringLiteral("Mic A（默认）"));
  EXPECT_EQ(picker->itemText(2), QStringLiteral("USB"));
  EXPECT_EQ(picker->currentIndex(), 0);

  mark();
  // Qt sends activated only for a user's choice, not for setCurrentIndex, so the test emits it by
  // hand. Row 2 is the second device, USB, because row 0 is the default entry.
  emit picker->activated(2);
  EXPECT_EQ(calls().front(), R"(set_config_json({"device":"USB"}))");
  EXPECT_EQ(toast(), QStringLiteral("已保存"));
  // The picker follows the stored configuration, so the new selection is checked after the
  // configuration has changed, not after the click.
  config({{"device", "USB"}});
  EXPECT_EQ(picker->currentIndex(), 2);
  config({{"device", "Gone"}});
  EXPECT_EQ(picker->currentIndex(), -1) << "a stored device that is not listed selects nothing";

  // A reply that does not decode keeps the list; without a known default the
  // first entry is plain.
  fake.replies["list_devices"] = "not json";
  s.shown();
  EXPECT_EQ(picker->count(), 3);
  // With no device flagged and a null default there is no name to put in brackets. One device plus
  // the default entry gives two rows, which also proves the old three were replaced.
  fake.replies["list_devices"] = R"({"devices":[{"name":"USB","default":false}],"selected":"","default":null})";
  s.shown();
  EXPECT_EQ(picker->itemText(0), QStringLiteral("系统默认"));
  EXPECT_EQ(picker->count(), 2);
}

TEST_F(AudioSectionTest, VoicePrintRowFollowsModelPrintAndRecording) {
  AudioSection s(*model);
  // One row of the table: three configuration flags, then what the tab must show for them. The
  // buttons listed are the complete set expected among the three the loop looks for.
  struct Case {
    bool modelReady, enrolled, lock;
    bool switchEnabled;
    QStringList buttons;
    const char* status;
    bool orange;
  };
  // The dimension and the date come from this reply, while the flags come from the configuration.
  // It is read once here and stays the same for all rows of the table.
  fake.replies["voice_state"] = R"({"enrolled":true,"dim":512,"created":"2026-12-15 22:57"})";
  model->refreshVoiceState();
  for (const Case& c : {
           Case{false, false, false, false, {"下载声纹模型（39MB）"}, "声纹模型未下载", true},
           Case{false, true, true, false, {"下载声纹模型（39MB）"}, "声纹模型未下载", false},
           Case{true, false, false, false, {"录 8 秒当声纹"}, "还没录声纹", true},
           Case{true, true, false, true, {"录 8 秒当声纹", "删除声纹"}, "已注册（512 维 2026-12-15 22:57）", false},
       }) {
    config({{"voice_model_ready", c.modelReady}, {"voice_enrolled", c.enrolled}, {"voice_lock", c.lock}});
    const std::string what = std::to_string(c.modelReady) + std::to_string(c.enrolled);
    EXPECT_EQ(s.voiceLockSwitch()->isEnabled(), c.switchEnabled) << what;
    EXPECT_EQ(s.voiceLockSwitch()->isChecked(), c.lock) << what;
    const QStringList texts = visibleTexts(s);
    for (const char* b : {"下载声纹模型（39MB）", "录 8 秒当声纹", "删除声纹"}) {
      // Compares presence with expectation both ways: a button that should be hidden fails the
      // test just as a missing one does.
      EXPECT_EQ(texts.contains(QString::fromUtf8(b)), c.buttons.contains(QString::fromUtf8(b))) << what << b;
    }
    EXPECT_EQ(s.voiceStatus()->text(), QString::fromUtf8(c.status)) << what;
    EXPECT_EQ(s.voiceStatus()->palette().color(QPalette::WindowText) == QColor(255, 149, 0), c.orange) << what;
  }

  // Recording: the button says so and waits; the status stays until the end.
  mark();
  buttonNamed(s, "录 8 秒当声纹")->click();
  EXPECT_EQ(calls().front(), "voice_enroll_mic(8)");
  // The recording's result arrives only when the clock is advanced, which leaves this moment to
  // see the busy button. advance(0) below then delivers it without moving the time.
  QAbstractButton* busy = buttonNamed(s, "正在录…");
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->isEnabled());
  EXPECT_NE(buttonNamed(s, "删除声纹"), nullptr);
  clock.advance(0);
  EXPECT_EQ(toast(), QStringLiteral("声纹已保存（512 维）"));
  ASSERT_NE(buttonNamed(s, "录 8 秒当声纹"), nullptr);
  EXPECT_TRUE(buttonNamed(s, "录 8 秒当声纹")->isEnabled());

  // An empty set of overrides takes back the flags of the last table row, so the model counts as
  // missing again and the download button returns.
  config({});
  mark();
  buttonNamed(s, "下载声纹模型（39MB）")->click();
  EXPECT_EQ(calls().front(), "models_pull(speaker)");
}

TEST_F(AudioSectionTest, LanSwitchesPortAndTokenSendOneKeyEach) {
  AudioSection s(*model);
  mark();
  s.lanSwitch()->click();
  s.lanAllowSwitch()->click();
  // Each click must give one patch with one key, followed by reading the configuration and the
  // model list again. Comparing the whole list also catches a patch that carries both keys.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{R"(set_config_json({"lan_enabled":true}))", "get_config_json", "models_list",
                                      R"(set_config_json({"lan_allow_lan":true}))", "get_config_json", "models_list"}));

  // The port goes as entered; the field then shows what the core kept.
  EXPECT_EQ(s.portField()->text(), "8765");
  // The reply is set before the edit because saving reads the configuration back at once. It plays
  // a core that keeps 1024 when sent 80: 80 goes out, 1024 appears in the field.
  fake.replies["get_config_json"] = configJson({{"lan_port", 1024}});
  s.portField()->setText("80");
  mark();
  emit s.portField()->editingFinished();
  EXPECT_EQ(calls().front(), R"(set_config_json({"lan_port":80}))");
  EXPECT_EQ(s.portField()->text(), "1024");
  config({{"lan_port", 12345}});
  EXPECT_EQ(s.portField()->text(), "12345") << "no digit grouping";
  fake.replies["get_config_json"] = configJson({{"lan_port", 1024}});
  // The model has to hold 1024 first. Otherwise the stored port would still be 12345 and the same
  // text would count as a change.
  model->refreshConfig();
  s.portField()->setText("1024");
  mark();
  emit s.portField()->editingFinished();
  EXPECT_TRUE(calls().empty()) << "leaving the field unchanged sends nothing";

  // The token: blank input cannot be saved; the saved text is trimmed and
  // never shown again.
  QLineEdit* token = s.tokenField();
  EXPECT_EQ(token->echoMode(), QLineEdit::Password);
  EXPECT_EQ(token->placeholderText(), QStringLiteral("token（建议设一个）"));
  // Space and tab trim to nothing, so the button must stay disabled although the field is not
  // empty.
  token->setText(" \t ");
  EXPECT_FALSE(s.tokenSave()->isEnabled());
  token->setText(" tok ");
  ASSERT_TRUE(s.tokenSave()->isEnabled());
  // The configuration reports only that a token exists, not the token itself. That flag is what
  // changes the placeholder after the save.
  fake.replies["get_config_json"] = configJson({{"lan_port", 1024}, {"lan_has_token", true}});
  mark();
  s.tokenSave()->click();
  EXPECT_EQ(calls().front(), R"(set_config_json({"lan_token":"tok"}))");
  EXPECT_EQ(token->text(), "");
  EXPECT_FALSE(s.tokenSave()->isEnabled());
  EXPECT_EQ(token->placeholderText(), QStringLiteral("已设置 token（留空不改）"));
}

TEST_F(AudioSectionTest, LevelTestStartsStopsAndEndsWhenTheTabLeaves) {
  AudioSection s(*model);
  EXPECT_EQ(s.meterButton()->text(), QStringLiteral("开始测试"));
  EXPECT_EQ(s.levelLine()->text(), QStringLiteral("说话时条会动；只算音量，不保存音频"));
  mark();
  s.meterButton()->click();
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_start"});
  EXPECT_TRUE(model->meterActive());
  EXPECT_EQ(s.meterButton()->text(), QStringLiteral("停止测试"));

  // The values sit on both sides of the limit: 0.0029 still counts as silence and 0.003 already as
  // sound. The peak is twice the level, so swapping the two arguments would show for each value
  // but zero.
  for (auto [rms, line] :
       {std::pair<double, const char*>{0.0, "几乎无声：检查桌面的声音设置里输入设备是否选对、麦克风是否被静音"},
        {0.0029, "几乎无声：检查桌面的声音设置里输入设备是否选对、麦克风是否被静音"},
        {0.003, "有声音，正常"},
        {0.3, "有声音，正常"}}) {
    model->updateMeter(rms, rms * 2);
    EXPECT_EQ(s.levelLine()->text(), QString::fromUtf8(line)) << rms;
    EXPECT_EQ(s.meterBar()->rms(), rms);
    EXPECT_EQ(s.meterBar()->peak(), rms * 2);
  }

  mark();
  s.hidden();
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_stop"});
  EXPECT_FALSE(model->meterActive());
  EXPECT_EQ(s.meterButton()->text(), QStringLiteral("开始测试"));
  EXPECT_EQ(s.meterBar()->rms(), 0.0);
  // The test has already been stopped, so a second hidden() must not send another meter_stop.
  mark();
  s.hidden();
  EXPECT_TRUE(calls().empty()) << "nothing to stop";

  // The button stops it too; without a core the flag still moves.
  s.meterButton()->click();
  // Marked after the click that starts the test, so that only the stop remains in the list.
  mark();
  s.meterButton()->click();
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_stop"});
}

// In the window: leaving the audio tab, or hiding the window, ends the test.
TEST_F(AudioSectionTest, TheWindowStopsTheLevelTestWhenTheTabIsLeftOrHidden) {
  // Declared before the window, which is given a pointer to its desktop, and therefore destroyed
  // after it.
  platform::FakeDesktop d;
  SettingsWindow window({model.get(), &d.desktop}, SettingsTab::audio);
  // The casts check that each tab's number leads to the section type meant for it; a wrong order
  // in the window gives null here.
  EXPECT_NE(dynamic_cast<EngineSection*>(window.section(SettingsTab::engine)), nullptr);
  EXPECT_NE(dynamic_cast<HotwordsSection*>(window.section(SettingsTab::hotwords)), nullptr);
  EXPECT_NE(dynamic_cast<HistorySection*>(window.section(SettingsTab::history)), nullptr);
  auto* audio = dynamic_cast<AudioSection*>(window.section(SettingsTab::audio));
  ASSERT_NE(audio, nullptr);
  window.show();
  audio->meterButton()->click();
  ASSERT_TRUE(model->meterActive());
  mark();
  // The exact list also shows that the engine tab makes no core call of its own when it comes up.
  window.tabs()->setCurrentIndex(int(SettingsTab::engine));
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_stop"});
  window.tabs()->setCurrentIndex(int(SettingsTab::audio));
  // Coming back does not resume the test: the button offers a start and the bar is at zero.
  EXPECT_EQ(audio->meterButton()->text(), QStringLiteral("开始测试"));
  EXPECT_EQ(audio->meterBar()->rms(), 0.0);

  audio->meterButton()->click();
  mark();
  window.hide();
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_stop"});
  EXPECT_FALSE(model->meterActive());
}

TEST_F(AudioSectionTest, ThresholdAndThePrintsPlaceFollowTheConfiguration) {
  // Set before the section exists, so the constructor itself must read the configuration rather
  // than wait for a change. The 0.5 is shown with two decimals, as 0.50.
  config({{"voice_lock_threshold", 0.5}});
  AudioSection s(*model);
  const QStringList texts = visibleTexts(s);
  EXPECT_TRUE(texts.contains(QStringLiteral("阈值 0.50：实测同一人 0.92–0.93，不同人 0.49–0.57。")));
  // The directory is taken from configDirectoryText(), so the expected text holds wherever the
  // tests keep their configuration.
  EXPECT_TRUE(texts.contains(QStringLiteral("声纹存在本机（") + configDirectoryText() +
                             QStringLiteral("/voice_print.bin，仅你自己可读）：512 维向量，不上传。")));
}

}  // namespace
}  // namespace dorv
