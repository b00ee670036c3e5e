// The general tab and its key recorder over the fake core and desktop: what
// each control sends, what it shows, and which keys the recorder takes.
#include "settings/GeneralSection.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QRadioButton>

#include "platform/fake/Fakes.h"
#include "testing/ModelTestSupport.h"

namespace dorv {
namespace {

using platform::KeyCode;
using platform::KeyEvent;
using platform::Modifier;
using platform::Modifiers;
using Calls = std::vector<std::string>;

// Each test picks its stored configuration before the tab exists, so the section is built in
// make() and not by the fixture itself. A change of the hot key is watched at two ends: patches()
// holds the JSON that went to the core, registered holds the spec that went to the model's
// callback.
class GeneralSectionTest : public testing::ModelTest {
 protected:
  // The tab over a stored configuration with `changes`.
  void make(const QJsonObject& changes = {}) {
    // The order counts here: the reply must stand before refreshAll() reads it, and the section is
    // built on the model that results. mark() comes last, so that patches() does not see calls
    // made while loading.
    store(changes);
    model->refreshAll();
    // The callback notes the spec and returns no message, which is the answer for a key that could
    // be registered.
    model->onHotkeyChanged = [this](const QString& spec) -> std::optional<QString> {
      registered.push_back(spec.toStdString());
      return std::nullopt;
    };
    section = std::make_unique<GeneralSection>(SettingsContext{model.get(), &desktop.desktop});
    mark();
  }
  // This swaps the canned reply and nothing else; the model keeps its old values until a test
  // calls refreshConfig() or refreshAll().
  void store(const QJsonObject& changes) { fake.replies["get_config_json"] = testing::configJson(changes); }
  // The configuration patches sent since the last mark().
  Calls patches() {
    Calls out;
    for (const std::string& c : calls()) {
      // rfind with position 0 matches at the start of the string alone. The prefix has 16
      // characters and the closing parenthesis is one more, so set_config_json({"a":1}), 24 long,
      // yields the 7 characters {"a":1}.
      if (c.rfind("set_config_json(", 0) == 0) out.push_back(c.substr(16, c.size() - 17));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the desktop outlives the section, which was given a
  // pointer into it.
  platform::FakeDesktop desktop;
  std::unique_ptr<GeneralSection> section;
  Calls registered;
};

TEST_F(GeneralSectionTest, TheHotKeyRowAndTheQuickChoices) {
  make({{"hotkey", "CTRL+ALT+SPACE"}});
  // The same stored spec is shown twice, once in readable form and once exactly as the
  // configuration holds it.
  EXPECT_EQ(section->hotkeyText()->text(), QStringLiteral("Ctrl+Alt+Space"));
  EXPECT_EQ(section->hotkeySpec()->text(), QStringLiteral("CTRL+ALT+SPACE"));
  EXPECT_EQ(section->hotkeyText()->textFormat(), Qt::PlainText);
  EXPECT_EQ(section->recordButton()->text(), QStringLiteral("修改"));

  QStringList labels;
  for (QPushButton* b : section->quickButtons()) labels << b->text();
  // Joining the labels checks text and order together. The indexes used below depend on that
  // order: 0 is right Alt, 1 is Fn, 2 is F13.
  EXPECT_EQ(labels.join(u'|'), QStringLiteral("右 Alt|Fn|F13|Ctrl+Alt+Space"));

  section->quickButtons()[0]->click();
  EXPECT_EQ(patches(), (Calls{R"({"hotkey":"ALT_R"})"}));
  EXPECT_EQ(registered, (Calls{"ALT_R"}));
  EXPECT_EQ(toast(), QStringLiteral("已保存"));

  // Fn is never reported under X11: a tap on it is refused, so the choice
  // is offered disabled with the refusal as its reason.
  desktop.keyboard.unseenKeys.insert(KeyCode::Fn);
  // A second section is built after the fake keyboard changed, so the check covers what a new tab
  // offers. make_unique runs before the assignment drops the old section, so for a moment both
  // exist over the same model.
  section = std::make_unique<GeneralSection>(SettingsContext{model.get(), &desktop.desktop});
  EXPECT_FALSE(section->quickButtons()[1]->isEnabled());
  EXPECT_TRUE(section->quickButtons()[1]->toolTip().contains(QStringLiteral("Fn 键在 X11 下不可用")));
  EXPECT_TRUE(section->quickButtons()[2]->isEnabled());
}

TEST_F(GeneralSectionTest, ARecordedKeyIsSavedAndEndsTheRecording) {
  make();
  // One key is followed through the whole recording: the button turns into 取消, the text into a
  // prompt, and both go back once the key is saved.
  section->recordButton()->click();
  EXPECT_TRUE(section->recording());
  EXPECT_EQ(section->hotkeyText()->text(), QStringLiteral("按下任意键…"));
  EXPECT_EQ(section->recordButton()->text(), QStringLiteral("取消"));
  // A modifier arrives as ModifiersChanged with the mask that holds after the event: Alt in the
  // mask means the key went down, 0 that it came up. The key is saved on the way down, without
  // waiting for its release.
  section->recorder()->take({KeyEvent::ModifiersChanged, KeyCode::RightAlt, Modifier::Alt});
  EXPECT_EQ(patches(), (Calls{R"({"hotkey":"ALT_R"})"}));
  EXPECT_EQ(registered, (Calls{"ALT_R"}));
  EXPECT_FALSE(section->recording());
  EXPECT_EQ(section->recordButton()->text(), QStringLiteral("修改"));
  EXPECT_EQ(section->hotkeyText()->text(), QStringLiteral("右 Alt"));
}

// Sequences of key events from 修改 on, and the specs saved on the way.
TEST_F(GeneralSectionTest, TheRecorderTakesTheKeysThatCount) {
  constexpr auto Press = KeyEvent::Press;
  constexpr auto Release = KeyEvent::Release;
  constexpr auto Mods = KeyEvent::ModifiersChanged;
  const Modifiers ctrl = Modifier::Control, alt = Modifier::Alt, shift = Modifier::Shift, super = Modifier::Super;
  // saved serves twice: as it is for the specs given to the callback, and wrapped in JSON for the
  // patches. A null toast means that the case does not check one. A growing chord is saved at each
  // step: Control, then Alt, then Space give CTRL_L, ALT_L and CTRL+ALT+SPACE, so the last patch
  // is the full combination.
  const struct {
    const char* name;
    std::vector<KeyEvent> events;
    Calls saved;
    bool stillRecording = false;
    const char* toast = nullptr;
  } cases[] = {
      {"right Alt, then its release", {{Mods, KeyCode::RightAlt, alt}, {Mods, KeyCode::RightAlt, 0}}, {"ALT_R"}},
      {"left Control, left Alt, Space held",
       {{Mods, KeyCode::LeftControl, ctrl}, {Mods, KeyCode::LeftAlt, ctrl | alt}, {Press, KeyCode::Space, ctrl | alt}},
       {"CTRL_L", "ALT_L", "CTRL+ALT+SPACE"}},
      {"Super, Shift, A: the parts in their fixed order",
       {{Mods, KeyCode::LeftSuper, super},
        {Mods, KeyCode::LeftShift, super | shift},
        {Press, KeyCode::A, super | shift}},
       {"CMD_L", "SHIFT_L", "SHIFT+CMD+A"}},
      {"F13 and its repeats",
       {{Press, KeyCode::F13, 0}, {Press, KeyCode::F13, 0, true}, {Press, KeyCode::F13, 0, true}},
       {"F13", "F13", "F13"}},
      {"Caps Lock", {{Press, KeyCode::CapsLock, 0}, {Release, KeyCode::CapsLock, 0}}, {}, true},
      {"a key no table names", {{Press, KeyCode::Menu, 0}}, {}, true, "这个键不认识，换一个试试"},
      {"unnamed then right Alt", {{Press, KeyCode::Keypad5, 0}, {Mods, KeyCode::RightAlt, alt}}, {"ALT_R"}},
      {"all keys up, then Tab or right Alt",
       {{Press, KeyCode::F13, 0},
        {Release, KeyCode::F13, 0},
        {Press, KeyCode::Tab, 0},
        {Mods, KeyCode::RightAlt, alt},
        {Press, KeyCode::Return, 0}},
       {"F13"}},
      {"a modifier released, another still down",
       {{Mods, KeyCode::LeftControl, ctrl},
        {Mods, KeyCode::LeftAlt, ctrl | alt},
        {Mods, KeyCode::LeftControl, alt},
        {Press, KeyCode::Space, alt},
        {Release, KeyCode::Space, alt},
        {Mods, KeyCode::LeftAlt, 0},
        {Press, KeyCode::Escape, 0}},
       {"CTRL_L", "ALT_L", "ALT+SPACE"}},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registered.clear();
    // A known toast is put up first, so a refusal left by an earlier case cannot pass for the one
    // expected here.
    model->showToast(QStringLiteral("-"));
    // Cases share one section and may end with keys still down or with the recording still on, as
    // after Caps Lock. cancel() brings the recorder back to idle; without it the toggle below
    // could stop a recording instead of starting one.
    section->recorder()->cancel();
    section->toggleRecording();
    mark();
    // recording() is false after the first saved key, yet further keys count while one is still
    // held. With Control released and Alt down, Space still gives ALT+SPACE; once all keys are up,
    // the Escape that follows is ignored.
    for (const KeyEvent& e : c.events) section->recorder()->take(e);
    Calls expected;
    // The two raw strings put the spec between quotes, so ALT_R becomes {"hotkey":"ALT_R"}.
    for (const std::string& spec : c.saved) expected.push_back(R"({"hotkey":")" + spec + R"("})");
    EXPECT_EQ(patches(), expected);
    EXPECT_EQ(registered, c.saved);
    EXPECT_EQ(section->recording(), c.stillRecording);
    if (c.toast) {
      EXPECT_EQ(toast(), QString::fromUtf8(c.toast));
    }
  }

  // 取消 before any key: nothing taken, nothing taken after.
  section->recorder()->cancel();
  section->toggleRecording();
  // The second switch goes through the button, which reads 取消 at this point, so the click itself
  // is shown to end the recording.
  section->recordButton()->click();
  mark();
  section->recorder()->take({Press, KeyCode::F13, 0});
  EXPECT_EQ(patches(), Calls{});
  EXPECT_FALSE(section->recording());
}

// Qt's key events reach the recorder through the desktop's translation;
// Tab is taken while recording instead of moving the focus.
TEST_F(GeneralSectionTest, QtKeyEventsAndTab) {
  make();
  section->show();
  section->activateWindow();
  // A widget has the keyboard focus only in an active window, and the window system may activate
  // it late. If that never happens the focus check below would mean nothing, so the test stops
  // here.
  ASSERT_TRUE(testing::waitUntil([&] { return section->isActiveWindow(); }, 5000));
  const auto key = [&](QEvent::Type type, Qt::Key qtKey, quint32 number, Modifiers held, bool repeat = false) {
    // The key number travels as the native scan code and the held modifiers as the native
    // modifiers, while Qt's own modifiers stay empty. The tab is thus tested on the native fields:
    // Qt::Key_Control alone does not tell left from right, yet CTRL_R is expected below.
    QKeyEvent e(type, qtKey, Qt::NoModifier, number, 0, held, QString(), repeat);
    // sendEvent delivers at once, so the event may live on the stack and its effect can be checked
    // on the next line.
    QApplication::sendEvent(section->recorder(), &e);
  };
  section->recordButton()->click();
  // Key events go to the focus widget, so starting a recording has to move the focus to the
  // recorder.
  EXPECT_TRUE(section->recorder()->hasFocus());
  key(QEvent::KeyPress, Qt::Key_Tab, platform::number(KeyCode::Tab), 0);
  EXPECT_EQ(patches(), (Calls{R"({"hotkey":"TAB"})"}));
  // The release leaves no key down, so the next Tab cannot count as part of the same chord.
  key(QEvent::KeyRelease, Qt::Key_Tab, platform::number(KeyCode::Tab), 0);
  mark();
  // Idle: Tab goes on as a focus key; nothing is saved.
  key(QEvent::KeyPress, Qt::Key_Tab, platform::number(KeyCode::Tab), 0);
  EXPECT_EQ(patches(), Calls{});

  section->recordButton()->click();
  // A key without a number is refused but does not end the recording, so the right Control below
  // is taken without another click on the button.
  key(QEvent::KeyPress, Qt::Key_unknown, platform::kNoKeyNumber, 0);
  EXPECT_EQ(toast(), QStringLiteral("这个键不认识，换一个试试"));
  EXPECT_TRUE(section->recording());
  key(QEvent::KeyPress, Qt::Key_Control, platform::number(KeyCode::RightControl), Modifier::Control);
  EXPECT_EQ(patches(), (Calls{R"({"hotkey":"CTRL_R"})"}));
}

TEST_F(GeneralSectionTest, SlidersLoadOnShowAndADragPatchesEveryStep) {
  make({{"min_record_ms", 300}, {"max_record_secs", 60}});
  EXPECT_EQ(section->minText()->text(), QStringLiteral("300 ms"));
  EXPECT_EQ(section->maxText()->text(), QStringLiteral("60 s"));
  store({{"min_record_ms", 400}});
  model->refreshConfig();
  // Setting a slider from code emits valueChanged just as a drag does. The section has to tell the
  // two apart, or opening the tab would write the configuration back.
  section->shown();
  EXPECT_EQ(section->minText()->text(), QStringLiteral("400 ms"));
  EXPECT_EQ(patches(), Calls{}) << "loading sends nothing";

  // The handle is held while two single steps are made: 400 becomes 450, then 500. Two patches
  // show that each step is sent during the drag and that letting go adds none.
  section->minSlider()->setSliderDown(true);
  section->minSlider()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  section->minSlider()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  section->minSlider()->setSliderDown(false);
  EXPECT_EQ(patches(), (Calls{R"({"min_record_ms":450})", R"({"min_record_ms":500})"}));
  EXPECT_EQ(section->minText()->text(), QStringLiteral("500 ms"));
  mark();
  // The jump to the end is made without holding the handle and is sent as well; it also shows that
  // the range ends at 300.
  section->maxSlider()->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(patches(), (Calls{R"({"max_record_secs":300})"}));
}

TEST_F(GeneralSectionTest, InsertModeAndPerApplicationOverrides) {
  make({{"insert_mode", "paste"}});
  // The group's ids stand for the modes: 0 is paste, 1 is keystroke.
  auto* typing = qobject_cast<QRadioButton*>(section->insertMode()->button(1));
  ASSERT_NE(typing, nullptr);
  EXPECT_TRUE(section->insertMode()->button(0)->isChecked());
  typing->click();
  EXPECT_EQ(patches(), (Calls{R"({"insert_mode":"keystroke"})"}));

  // A mode the tab does not know must leave both buttons off, so that neither is shown as the
  // stored one. By default an exclusive button group ignores setChecked(false) on its checked
  // button, so clearing both takes more than that call.
  store({{"insert_mode", "other"}});
  model->refreshConfig();
  EXPECT_FALSE(section->insertMode()->button(0)->isChecked());
  EXPECT_FALSE(section->insertMode()->button(1)->isChecked());

  mark();
  EXPECT_FALSE(section->addOverrideButton()->isEnabled());
  // A name of spaces and tabs counts as empty; one with text has its ends trimmed, so " Terminal "
  // is saved as Terminal.
  section->newAppName()->setText(QStringLiteral(" \t "));
  EXPECT_FALSE(section->addOverrideButton()->isEnabled());
  section->newAppName()->setText(QStringLiteral(" Terminal "));
  section->addOverrideButton()->click();
  EXPECT_EQ(patches(), (Calls{R"({"insert_per_app":{"Terminal":"keystroke"}})"}));
  EXPECT_EQ(section->newAppName()->text(), QString());

  // The fake core does not apply patches, so the test stores the result itself before the list can
  // show the new name.
  store({{"insert_per_app", QJsonObject{{"Terminal", "keystroke"}}}});
  model->refreshConfig();
  EXPECT_EQ(section->overrideNames(), QStringList{QStringLiteral("Terminal")});
  mark();
  // Adding a name that is already listed changes its entry: the patch still has one Terminal, now
  // with paste in place of keystroke.
  section->newAppName()->setText(QStringLiteral("Terminal"));
  section->addOverrideButton()->click();
  EXPECT_EQ(patches(), (Calls{R"({"insert_per_app":{"Terminal":"paste"}})"}));

  mark();
  QWidget* row = section->overrideRow(QStringLiteral("Terminal"));
  ASSERT_NE(row, nullptr);
  row->findChild<QToolButton*>()->click();
  // The patch carries the whole map that is left, so a removed name shows by its absence, and the
  // last removal sends an empty object.
  EXPECT_EQ(patches(), (Calls{R"({"insert_per_app":{}})"}));
  store({});
  model->refreshConfig();
  EXPECT_TRUE(section->overrideNames().isEmpty());
}

TEST_F(GeneralSectionTest, SwitchesPrivacyAndLaunchAtLogin) {
  make({{"denoise", true}});
  EXPECT_TRUE(section->denoiseSwitch()->isChecked());
  // The click sends false, but the fake core still answers true, and the switch follows the answer
  // and not the click.
  section->denoiseSwitch()->click();
  EXPECT_EQ(patches(), (Calls{R"({"denoise":false})"}));
  EXPECT_TRUE(section->denoiseSwitch()->isChecked()) << "shows what the core holds";

  mark();
  section->privacySwitch()->click();
  EXPECT_EQ(patches(), (Calls{R"({"privacy_mode":true})"}));
  EXPECT_EQ(toast(), QStringLiteral("隐私模式已开启：不写历史、不落盘、浮层不显示文本"));

  mark();
  // This switch has two effects, the patch for the core and the autostart entry of the desktop,
  // and both are checked.
  section->loginSwitch()->click();
  EXPECT_EQ(patches(), (Calls{R"({"launch_at_login":true})"}));
  EXPECT_TRUE(desktop.autostart->enabled);
  EXPECT_EQ(toast(), QStringLiteral("已保存"));

  mark();
  desktop.autostart->enabled = false;
  // The core gets its patch even though the autostart entry cannot be written. The toast explains
  // the failure in the tab's own words and leaves out the text of the error.
  desktop.autostart->failWith = QStringLiteral("read-only");
  section->loginSwitch()->click();
  EXPECT_EQ(patches(), (Calls{R"({"launch_at_login":false})"}));
  EXPECT_EQ(toast(), QStringLiteral("开机启动设置失败：自启动文件（autostart/dorv.desktop）写不进去"));
}

TEST_F(GeneralSectionTest, LoadWarningModelRowsAndTheDownloadProgress) {
  // The list holds gtcrn alone and says it is not installed, which brings up the row for the
  // denoise model. The punct model is not listed; its state comes from punct_ready in the
  // configuration.
  fake.replies["models_list"] = R"([{"id":"gtcrn","name":"GTCRN","installed":false,"active":false,
    "size_bytes":0,"note":"","approx_mb":1}])";
  make({{"load_warning", "config.toml 第 3 行读不懂，<b>用了默认值</b>"}});
  // The section is never put on screen in this test, so isVisible() would be false throughout;
  // isHidden() looks at the widget's own flag.
  EXPECT_FALSE(section->loadWarning()->isHidden());
  EXPECT_EQ(section->loadWarningText()->text(), QStringLiteral("config.toml 第 3 行读不懂，<b>用了默认值</b>"));
  EXPECT_EQ(section->loadWarningText()->textFormat(), Qt::PlainText);
  EXPECT_FALSE(section->denoiseModelRow()->isHidden());
  EXPECT_FALSE(section->punctDownload()->isHidden());
  EXPECT_TRUE(section->punctProgress()->isHidden());

  section->punctDownload()->click();
  EXPECT_EQ(calls().front(), "models_pull(punct)");
  EXPECT_FALSE(section->punctProgress()->isHidden());
  EXPECT_TRUE(section->punctDownload()->isHidden());
  EXPECT_EQ(section->punctProgress()->value(), 0) << "0 until the size is known";
  model->setPulling({{QStringLiteral("punct"), PullProgress{50, 200, QStringLiteral("downloading")}}});
  // 50 of 200 is a quarter and the bar shows 250, so it counts in thousandths.
  EXPECT_EQ(section->punctProgress()->value(), 250);

  fake.replies["models_list"] = R"([{"id":"gtcrn","name":"GTCRN","installed":true,"active":false,
    "size_bytes":0,"note":"","approx_mb":1}])";
  store({{"punct_ready", true}});
  // Both the model list and the configuration changed, so everything is read again. The new
  // configuration has no load_warning, which takes the warning away.
  model->refreshAll();
  EXPECT_TRUE(section->loadWarning()->isHidden());
  EXPECT_TRUE(section->denoiseModelRow()->isHidden());
  // isVisibleTo also counts hidden parents up to the section, so the check holds whether the
  // button or a row around it is hidden.
  EXPECT_FALSE(section->punctDownload()->isVisibleTo(section.get()));
  EXPECT_FALSE(section->punctProgress()->isVisibleTo(section.get()));
}

}  // namespace
}  // namespace dorv
