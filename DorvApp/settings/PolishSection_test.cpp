// The polish tab over the fake core, the fake clipboard and a virtual
// clock: which preset the stored address shows, what choosing one writes,
// the warnings, the key pasted and saved, the time-out, the consent dialog,
// and the profiles editor's copy with what its save sends.
#include "settings/PolishSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "WidgetLook.h"
#include "platform/fake/Fakes.h"
#include "platform/qt/Symbols.h"
#include "settings/ProfilesEditor.h"
#include "settings/SectionTestSupport.h"

namespace dorv {
namespace {

using Calls = std::vector<std::string>;

// Finds a button by its exact label, so the callers pass the same Chinese text that the dialog
// shows. The result is null when no button carries it.
QAbstractButton* dialogButton(const QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// The fixture for the whole tab. The fake core records what it is asked to do, and calls() returns
// what came in since the last mark(), so a test marks first and then checks just the step that
// follows.
class PolishSectionTest : public testing::SectionTest {
 protected:
  // The tab over a stored configuration with `changes`, on screen.
  void make(const QJsonObject& changes = {}) {
    // The configuration is stored before the section is built and shown, so the first shown()
    // already reads it. mark() comes last and leaves the calls of building and loading out of what
    // the tests count.
    config(changes);
    section = std::make_unique<PolishSection>(*model, clipboard);
    section->shown();
    mark();
  }
  // Picks the configuration writes out of the recorded calls and strips the call around the JSON.
  // The prefix is 16 characters and the closing bracket is one more, hence size - 17: a recorded
  // call of 24 characters with {"a":1} inside gives substr(16, 7), which is those 7 characters.
  Calls patches() {
    Calls out;
    for (const std::string& c : calls()) {
      if (c.rfind("set_config_json(", 0) == 0) out.push_back(c.substr(16, c.size() - 17));
    }
    return out;
  }
  // Works like patches() for saved profile lists. Here the prefix has 13 characters, so prefix and
  // closing bracket together take 14 off the size.
  Calls profileSaves() {
    Calls out;
    for (const std::string& c : calls()) {
      if (c.rfind("set_profiles(", 0) == 0) out.push_back(c.substr(13, c.size() - 14));
    }
    return out;
  }

  // Declared before the section because members are destroyed in reverse order: the section goes
  // first, while the clipboard it was given still exists.
  platform::FakeClipboard clipboard;
  std::unique_ptr<PolishSection> section;
};

// Needs no fixture, since the preset table and sendsInTheClear() are plain functions without a
// model behind them.
TEST(PolishPresets, HostsAndThePlainHttpWarning) {
  EXPECT_EQ(polish::presetById("deepseek")->endpoint, "https://api.deepseek.com") << "the core's default address";
  EXPECT_EQ(polish::presetById("zhipu")->endpoint, "https://open.bigmodel.cn/api/paas/v4/chat/completions")
      << "the core adds /v1/chat/completions to a base not ending in /v1";
  // The count and the last place are fixed here, so adding a preset means changing this number and
  // keeping "custom" at the end.
  EXPECT_EQ(polish::providerPresets().size(), 7u);
  EXPECT_EQ(polish::providerPresets().back().id, "custom");

  struct Case {
    const char* endpoint;
    bool clear;
  } cases[] = {
      {"http://192.0.2.1/v1", true},       {"HTTP://api.example.com", true},
      {"http://127.0.0.1:8080/v1", false}, {"http://127.8.0.1/v1", false},
      {"http://localhost:11434", false},   {"http://[::1]:8080/v1", false},
      {"https://192.0.2.1/v1", false},     {"", false},
      {"api.deepseek.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(polish::sendsInTheClear(c.endpoint), c.clear) << c.endpoint;
}

// Each case is the stored address when the tab comes on screen again; an
// address that finds no preset keeps the picker's previous choice.
TEST_F(PolishSectionTest, TheStoredAddressChoosesThePresetAndWritesNothing) {
  // An empty address finds no preset, and there is no previous choice to keep yet, so the picker
  // starts at "custom".
  make({{"polish_endpoint", ""}});
  EXPECT_EQ(section->presetId(), "custom") << "自定义 the first time";
  // The order of the rows matters. The second expects "openai" only because the first chose it,
  // and the empty address expects "deepseek" from the row before it. The two rows for the same
  // host with and without /v1 show that this part of the path does not decide the match.
  struct Case {
    const char* endpoint;
    const char* preset;
  } cases[] = {
      {"https://api.openai.com/v1", "openai"},
      {"https://example.com/v1", "openai"},
      {"https://api.openai.com", "openai"},
      {"https://api.deepseek.com", "deepseek"},
      {"", "deepseek"},
      {"https://open.bigmodel.cn/api/paas/v4", "zhipu"},
      {"https://api.siliconflow.cn/v1", "siliconflow"},
  };
  for (const Case& c : cases) {
    // The stored model is a name of its own in each round. The check on the model field below then
    // proves that recognising a preset does not put the preset's default model in its place.
    config({{"polish_endpoint", c.endpoint}, {"polish_model", "my-own-model"}});
    section->hidden();
    section->shown();
    EXPECT_EQ(section->presetId(), c.preset) << c.endpoint;
    EXPECT_EQ(section->presetPicker()->currentData().toString(), c.preset) << c.endpoint;
    EXPECT_EQ(section->endpointField()->text(), c.endpoint);
    EXPECT_EQ(section->modelField()->text(), "my-own-model");
  }
  // Covers the whole loop, because nothing was marked since make(): seven returns to the tab and
  // not one write.
  EXPECT_EQ(patches(), Calls{});
}

TEST_F(PolishSectionTest, ChoosingAPresetWritesAddressThenModelAndClearsTheModelsLine) {
  make({{"polish_endpoint", "https://api.deepseek.com"}});
  // The fake's answer has to be in place before the detection starts. It reaches the model when
  // the virtual clock runs, for which advancing by 0 is enough.
  fake.replies["polish_models"] = R"(["m1","m&2"])";
  model->detectPolishModels();
  clock.advance(0);
  ASSERT_EQ(model->polishModelsHint(), "检测到 2 个模型");
  mark();

  // setText() does not press Return, so "typed" is in the field but not stored. Choosing "custom"
  // must neither store it nor wipe it.
  section->endpointField()->setText("typed");
  section->applyPreset("custom");
  EXPECT_EQ(patches(), Calls{}) << "自定义 writes nothing";
  EXPECT_EQ(section->endpointField()->text(), "typed");

  // The address and the model go out as two separate patches, and the comparison of the vectors
  // fixes their order as well as their contents.
  section->applyPreset("siliconflow");
  EXPECT_EQ(patches(), (Calls{R"({"polish_endpoint":"https://api.siliconflow.cn/v1"})",
                              R"({"polish_model":"Qwen/Qwen2.5-7B-Instruct"})"}));
  EXPECT_EQ(section->modelField()->text(), "Qwen/Qwen2.5-7B-Instruct");
  EXPECT_EQ(toast(), "已保存");
  EXPECT_TRUE(section->modelsLine()->isHidden());
  EXPECT_FALSE(section->modelMenu()->isHidden()) << "the 选 menu keeps the earlier list";
  EXPECT_EQ(section->modelMenu()->menu()->actions().size(), 2);
  EXPECT_TRUE(section->presetNote()->isHidden()) << "no key is stored";

  // A stored key goes to the new host from now on: a note says so.
  config({{"polish_endpoint", "https://api.deepseek.com"}, {"polish_has_key", true}});
  // The note depends on two things: a key is stored, and the host of the stored address differs
  // from the preset's. Here the stored address belongs to another service, so the note appears and
  // names the new host.
  section->applyPreset("openai");
  EXPECT_FALSE(section->presetNote()->isHidden());
  EXPECT_TRUE(section->presetNote()->text().contains("api.openai.com"));
  // The stored address now has no /v1 but the same host, and the note goes: it is the host that is
  // compared.
  config({{"polish_endpoint", "https://api.openai.com"}, {"polish_has_key", true}});
  section->applyPreset("openai");
  EXPECT_TRUE(section->presetNote()->isHidden()) << "same host";

  // A model chosen from the menu is written as it is.
  mark();
  // Qt reads a single & in an action's text as the mark of a shortcut letter, so the menu has to
  // double it. The id "m&2" is therefore shown from the text "m&&2".
  EXPECT_EQ(section->modelMenu()->menu()->actions().at(1)->text(), "m&&2") << "an id is no mnemonic";
  // Triggering the action must give back the undoubled id. If the action's text were used as the
  // value, the field and the patch would hold "m&&2".
  section->modelMenu()->menu()->actions().at(1)->trigger();
  EXPECT_EQ(section->modelField()->text(), "m&2");
  EXPECT_EQ(patches(), Calls{R"({"polish_model":"m&2"})"});
}

TEST_F(PolishSectionTest, FieldsAreWrittenOnReturnAndPlainHttpIsWarnedAbout) {
  make();
  QLineEdit* endpoint = section->endpointField();
  // The leading space is deliberate: the warning has to see through it, while the patch further
  // down still carries it.
  endpoint->setText(" http://192.0.2.1/v1");
  EXPECT_EQ(patches(), Calls{}) << "typing alone writes nothing";
  EXPECT_FALSE(section->clearTextWarning()->isHidden());
  EXPECT_TRUE(section->clearTextWarning()->text().contains("192.0.2.1"));
  // Setting the text from code does not emit returnPressed, so the test emits the signal itself to
  // stand for the key.
  emit endpoint->returnPressed();
  EXPECT_EQ(patches(), Calls{R"({"polish_endpoint":" http://192.0.2.1/v1"})"}) << "sent as typed";
  // The warning follows the text in the field and not the stored value: it goes as soon as a
  // loopback address is there, before Return.
  endpoint->setText("http://127.0.0.1:9/v1");
  EXPECT_TRUE(section->clearTextWarning()->isHidden());

  mark();
  section->modelField()->setText("glm-4");
  emit section->modelField()->returnPressed();
  EXPECT_EQ(patches(), Calls{R"({"polish_model":"glm-4"})"});
}

TEST_F(PolishSectionTest, ThePastedKeyIsTrimmedSavedOnceAndNeverShown) {
  make();
  QLineEdit* key = section->keyField();
  // The field masks its characters, and the stored state is told through the placeholder, so no
  // stored key is ever put into the field.
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(key->placeholderText(), "sk-…");
  EXPECT_FALSE(section->saveKeyButton()->isEnabled());
  EXPECT_FALSE(section->detectButton()->isEnabled()) << "no key stored, none typed";

  // The fake clipboard is still empty here. Pasting then leaves a hint and no key.
  section->pasteKey();
  EXPECT_EQ(section->pasteHint()->text(), "剪贴板里没有文字");

  // The copied text has two spaces before and a line break after the key. The hint counts what is
  // left after trimming, 3 characters and not 6.
  clipboard.writeByOther("  abc\n");
  section->pasteButton()->click();
  EXPECT_EQ(key->text(), "abc");
  EXPECT_EQ(section->pasteHint()->text(), "已从剪贴板读入 3 个字符，点「保存 Key」生效");
  EXPECT_FALSE(section->pasteHint()->isHidden());
  EXPECT_TRUE(section->detectButton()->isEnabled());
  EXPECT_EQ(patches(), Calls{}) << "nothing is saved before 保存 Key";

  key->setText("   ");
  EXPECT_FALSE(section->saveKeyButton()->isEnabled()) << "spaces only";
  // The button and the model trim by different rules. The button ignores spaces but counts a line
  // break as content, so it is enabled; the model then trims the break away and sends nothing. The
  // field is emptied and the paste hint hidden all the same.
  key->setText("\n");
  EXPECT_TRUE(section->saveKeyButton()->isEnabled()) << "line breaks are not trimmed by the rule";
  section->saveKeyButton()->click();
  EXPECT_EQ(patches(), Calls{}) << "the model trims it to nothing";
  EXPECT_EQ(key->text(), "");
  EXPECT_TRUE(section->pasteHint()->isHidden());

  key->setText("sk-1");
  // Set before the click, because the section takes its state after the save from the
  // configuration read back. The new placeholder and the enabled detect button come from
  // polish_has_key, as the field itself is empty by then.
  fake.replies["get_config_json"] = testing::configJson({{"polish_has_key", true}});
  section->saveKeyButton()->click();
  EXPECT_EQ(patches(), Calls{R"({"polish_api_key":"sk-1"})"});
  EXPECT_EQ(key->text(), "");
  EXPECT_EQ(key->placeholderText(), "已保存（留空则不修改）");
  EXPECT_TRUE(section->detectButton()->isEnabled());
}

TEST_F(PolishSectionTest, TheTimeOutShowsTheStoredValueAndWritesOnlyWhenMoved) {
  // The label shows the stored value while the slider stands at its upper end. Placing the slider
  // there must not count as a move, or merely opening the tab would write a time-out.
  make({{"polish_timeout_ms", 15000}});
  EXPECT_EQ(section->timeoutText()->text(), "15.0s");
  EXPECT_EQ(section->timeoutSlider()->value(), section->timeoutSlider()->maximum());
  EXPECT_EQ(patches(), Calls{});
  // Position 0 stands for 500 ms, so a move to it writes 500 and the label reads 0.5s.
  section->timeoutSlider()->setValue(0);
  EXPECT_EQ(patches(), Calls{R"({"polish_timeout_ms":500})"});
  EXPECT_EQ(section->timeoutText()->text(), "0.5s");
  // A value changed in the store is taken over at the next shown(). One step is 500 ms above the
  // base of 500, so 3000 ms gives (3000 - 500) / 500 = position 5.
  config({{"polish_timeout_ms", 3000}});
  section->shown();
  EXPECT_EQ(section->timeoutText()->text(), "3.0s");
  EXPECT_EQ(section->timeoutSlider()->value(), 5);
}

TEST_F(PolishSectionTest, TheFirstSwitchOnAsksAndOnlyTheConfirmationWrites) {
  make();
  QCheckBox* on = section->enableSwitch();
  // click() toggles the box as a user's click would. The section has to set it back itself,
  // because consent is still open.
  on->click();
  EXPECT_EQ(patches(), Calls{});
  EXPECT_FALSE(on->isChecked()) << "springs back while the dialog asks";
  QMessageBox* box = section->consentDialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->text(), "这段文字会离开本机");
  EXPECT_EQ(box->informativeText(), "开启后每段文字会发到你配置的服务端");

  // The dialog's end is checked after pump(0), which lets pending events run first. A refusal has
  // to leave three things untouched: the pending switch, the recorded consent and the
  // configuration.
  dialogButton(box, "取消")->click();
  testing::pump(0);
  EXPECT_EQ(section->consentDialog(), nullptr);
  EXPECT_FALSE(model->pendingPolishEnabled());
  EXPECT_FALSE(model->polishConsent());
  EXPECT_EQ(patches(), Calls{});

  // Asked again; closing the window is a refusal too.
  on->click();
  ASSERT_NE(section->consentDialog(), nullptr);
  // Hiding the tab while the question is open must take the dialog with it and count as a no.
  // Otherwise a later answer could switch polishing on from a closed window.
  section->hidden();
  testing::pump(0);
  EXPECT_EQ(section->consentDialog(), nullptr);
  EXPECT_FALSE(model->pendingPolishEnabled());
  EXPECT_EQ(patches(), Calls{});

  section->shown();
  on->click();
  box = section->consentDialog();
  ASSERT_NE(box, nullptr);
  // The switch follows the configuration read back after the write, so the fake has to report the
  // enabled state before the button is pressed.
  fake.replies["get_config_json"] = testing::configJson({{"polish_enabled", true}});
  dialogButton(box, "我明白，开启润色")->click();
  testing::pump(0);
  EXPECT_EQ(patches(), Calls{R"({"polish_enabled":true})"}) << "the level stays as it is";
  EXPECT_TRUE(on->isChecked());
  // No key is stored in this configuration, so switching on also brings up the warning about the
  // missing key.
  EXPECT_FALSE(section->missingKeyWarning()->isHidden());
  EXPECT_EQ(section->consentDialog(), nullptr);

  // Consent given for this run: later switch-ons write at once.
  mark();
  // The box is checked at this point, so the click switches off. That needs no question and writes
  // at once.
  on->click();
  EXPECT_EQ(patches(), Calls{R"({"polish_enabled":false})"});
  // With the level "off", switching on alone would have no effect. The same patch therefore raises
  // the level to "light", whereas the earlier switch-on sent no level.
  config({{"polish_enabled", false}, {"polish_level", "off"}});
  mark();
  on->click();
  EXPECT_EQ(section->consentDialog(), nullptr);
  EXPECT_EQ(patches(), Calls{R"({"polish_enabled":true,"polish_level":"light"})"});
  EXPECT_EQ(toast(), "润色已开启，但还没填 API Key：填好之前不会生效");
}

TEST_F(PolishSectionTest, TheModelsLineAndTheTestResultTakeTheirColours) {
  make();
  fake.replies["polish_models"] = R"(["a"])";
  model->detectPolishModels();
  // This is checked before the clock runs, so it sees the waiting state. The answer replaces the
  // text at advance(0).
  EXPECT_EQ(section->modelsLine()->text(), "正在问服务端…");
  EXPECT_EQ(section->modelsLine()->palette().color(QPalette::WindowText), look::kOrange) << "no list yet";
  clock.advance(0);
  EXPECT_EQ(section->modelsLine()->text(), "检测到 1 个模型");
  EXPECT_NE(section->modelsLine()->palette().color(QPalette::WindowText), look::kOrange);

  // A null reply stands for failure: the entry is removed from the fake, so the test call finds no
  // answer. `orange` says whether the result line is expected in the warning colour.
  for (auto [reply, text, orange] :
       {std::tuple<const char*, const char*, bool>{"好的。", "润色后：好的。", false}, {nullptr, "测试失败", true}}) {
    if (reply) {
      fake.replies["polish_test"] = reply;
    } else {
      fake.replies.erase("polish_test");
    }
    section->testButton()->click();
    clock.advance(0);
    QLabel* result = section->testResult();
    EXPECT_EQ(result->text(), text);
    // The reply is text from a server. As plain text, any markup in it is shown as characters and
    // not rendered.
    EXPECT_EQ(result->textFormat(), Qt::PlainText);
    EXPECT_EQ(result->palette().color(QPalette::WindowText) == look::kOrange, orange) << text;
  }
}

// ---- The profiles ----

const char* kThree =
    R"({"active":"日常","path":"/tmp/p/profiles.toml","profiles":[)"
    R"({"name":"日常","icon":"message","level":"light","prompt":"","slot":"CTRL+ALT+1","active":true},)"
    R"({"name":"邮件","icon":"envelope","level":"strong","prompt":" 正式一点 \n","slot":"CTRL+ALT+2","active":false},)"
    R"({"name":"笔记","icon":"","level":"off","prompt":"","slot":"","active":false}]})";

// Adds the profiles editor with three stored rows. They differ on purpose: the first is active,
// the second has a prompt with spaces and a line break around it, and the third has neither icon
// nor slot and the level "off".
class ProfilesTest : public PolishSectionTest {
 protected:
  // The list is stored and fetched by the model before make() shows the tab. Loading then finds an
  // active profile and opens its row, which is the state the tests start from.
  void SetUp() override {
    PolishSectionTest::SetUp();
    fake.replies["get_profiles"] = kThree;
    model->refreshProfiles();
    make();
    editor = section->profiles();
  }
  // Reads the labels on screen and not the draft, so a list that changed without its rows being
  // made again would show up here.
  QStringList names() const {
    QStringList out;
    for (const ProfilesEditor::RowView& r : editor->rows()) out << r.name->text();
    return out;
  }
  // More than one form can be open, because rows with the same name open together.
  int openRows() const {
    int n = 0;
    for (const ProfilesEditor::RowView& r : editor->rows()) n += r.editor != nullptr;
    return n;
  }
  // Sends the press straight to the header, near its corner and away from the two buttons.
  // RowHeader acts on the press, so no release is needed. The rows are made again by it, so a
  // RowView taken before this call must not be used afterwards.
  void clickHeader(int row) {
    QWidget* header = editor->rows().at(size_t(row)).header;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), header->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(header, &press);
  }
  // QLineEdit emits textEdited for a user's typing but not for setText(), and the editor listens
  // to textEdited. Without the emit the new text would never reach its fields.
  void type(QLineEdit* field, const QString& text) {
    field->setText(text);
    emit field->textEdited(text);
  }

  ProfilesEditor* editor = nullptr;
};

TEST(ProfileText, SubtitlesBadgesAndIcons) {
  // Slot and prompt are trimmed before they are joined. A slot that is no readable key is shown as
  // it stands, so the user still sees what is stored.
  struct Case {
    const char* slot;
    const char* prompt;
    const char* line;
  } cases[] = {
      {"CTRL+ALT+1", "", "Ctrl+Alt+1"}, {" \tCTRL+ALT+1 ", " 正式一点 \n", "Ctrl+Alt+1 · 正式一点"},
      {"", "", "未绑快捷键"},           {"F5", "", "F5"},
      {"not a key", "", "not a key"},
  };
  for (const Case& c : cases) {
    PolishProfile p;
    p.slot = c.slot;
    p.prompt = c.prompt;
    EXPECT_EQ(profiles::subtitle(p), c.line) << c.slot;
  }
  EXPECT_EQ(profiles::levelShortName("light"), "轻度");
  EXPECT_EQ(profiles::levelShortName("medium"), "中度");
  EXPECT_EQ(profiles::levelShortName("strong"), "重度");
  EXPECT_EQ(profiles::levelShortName("off"), "关闭");
  // An unknown level is named like "off".
  EXPECT_EQ(profiles::levelShortName("weird"), "关闭");
  ASSERT_EQ(profiles::iconChoices().size(), 14u);
  // A symbol that the table lacks could not be drawn in the icon menu, so each choice is looked
  // up.
  for (const profiles::IconChoice& c : profiles::iconChoices()) EXPECT_TRUE(platform::hasSymbol(c.symbol)) << c.symbol;
}

TEST_F(ProfilesTest, TheStoredListShowsWithTheActiveRowOpen) {
  EXPECT_EQ(names(), (QStringList{"日常", "邮件", "笔记"}));
  EXPECT_EQ(editor->editingIndex(), 0);
  EXPECT_EQ(openRows(), 1);
  // The reference points into the editor's row list and holds only until the rows are made again.
  const ProfilesEditor::RowView& daily = editor->rows()[0];
  EXPECT_EQ(daily.check->toolTip(), "当前生效");
  EXPECT_EQ(editor->rows()[1].check->toolTip(), "切到这一档");
  EXPECT_EQ(daily.name->font().weight(), QFont::DemiBold);
  EXPECT_EQ(editor->rows()[1].name->font().weight(), QFont::Normal);
  EXPECT_EQ(daily.name->textFormat(), Qt::PlainText);
  EXPECT_EQ(daily.badge->text(), "轻度");
  EXPECT_EQ(daily.subtitle->text(), "Ctrl+Alt+1");
  EXPECT_EQ(editor->rows()[1].subtitle->text(), "Ctrl+Alt+2 · 正式一点");
  EXPECT_EQ(editor->rows()[2].badge->text(), "关闭");
  EXPECT_EQ(editor->nameField()->text(), "日常");
  EXPECT_EQ(editor->slotField()->text(), "CTRL+ALT+1");
  EXPECT_TRUE(editor->levelButtons()[0]->isChecked());
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  EXPECT_TRUE(editor->unsavedMark()->isHidden());
  EXPECT_EQ(editor->saveButton()->toolTip(), "存到 /tmp/p/profiles.toml");

  // The check mark switches at once, outside the copy.
  editor->rows()[1].check->click();
  EXPECT_TRUE(fake.called("set_active_profile(邮件)"));
  EXPECT_EQ(toast(), "润色档已切到「邮件」，下一条录音生效");
}

TEST_F(ProfilesTest, ANewRowIsSavedWithTheOthers) {
  editor->addButton()->click();
  EXPECT_EQ(names(), (QStringList{"日常", "邮件", "笔记", "新档"}));
  EXPECT_EQ(editor->rows()[3].badge->text(), "轻度");
  EXPECT_EQ(editor->rows()[3].subtitle->text(), "未绑快捷键");
  EXPECT_EQ(editor->editingIndex(), 3);
  EXPECT_NE(editor->rows()[3].editor, nullptr);
  // Adding a row is a change in itself: 保存 is enabled although nothing has been typed into the
  // form.
  EXPECT_TRUE(editor->saveButton()->isEnabled());

  int slotCalls = 0;
  // Counts how often the editor hands the slots on; one save must do it once.
  model->onProfileSlots = [&](const std::vector<PolishProfile>&) { ++slotCalls; };
  editor->saveButton()->click();
  const Calls saved = profileSaves();
  ASSERT_EQ(saved.size(), 1u);
  // The new row is open but not active, so the name sent as active is still the flagged one.
  EXPECT_NE(saved[0].find(R"("active":"日常")"), std::string::npos) << saved[0];
  EXPECT_NE(saved[0].find(R"({"icon":"sparkles","level":"light","name":"新档","prompt":"","slot":""})"),
            std::string::npos)
      << saved[0];
  EXPECT_EQ(toast(), "profile 已保存（4 档）");
  EXPECT_EQ(slotCalls, 1);
  EXPECT_FALSE(editor->dirty());
  EXPECT_EQ(names(), (QStringList{"日常", "邮件", "笔记"})) << "the list as the core stored it";
}

TEST_F(ProfilesTest, RowsThatShareANameOpenAndDeleteAsOne) {
  editor->addButton()->click();
  editor->addButton()->click();
  // The two new rows are at 3 and 4, and the open index is 4. Looking either of them up by name
  // finds 3, so neither counts as open.
  EXPECT_EQ(openRows(), 0) << "the open index is the second 新档, found as the first";
  // The lookup gives 3, which is not the open index 4, so this opens 3. Both rows now match that
  // index and show a form.
  clickHeader(4);
  EXPECT_EQ(editor->editingIndex(), 3);
  EXPECT_EQ(openRows(), 2);
  clickHeader(3);
  EXPECT_EQ(openRows(), 0) << "a tap on the open row's header closes it";
  // Deleting goes by name too, so both new rows vanish, and no row is left open.
  editor->rows()[4].remove->click();
  EXPECT_EQ(names(), (QStringList{"日常", "邮件", "笔记"}));
  EXPECT_EQ(editor->editingIndex(), std::nullopt);
}

// A refused save keeps the list marked: 保存 stays enabled and an outside
// change does not replace the list.
TEST_F(ProfilesTest, ARefusedSaveStaysUnsaved) {
  // Row 0 each time, because the rows are made again after a deletion and the next one moves up.
  for (int i = 0; i < 3; ++i) editor->rows()[0].remove->click();
  EXPECT_TRUE(editor->draft().empty());
  // The status and the message are what the fake core answers the save with. The message has to
  // appear in the toast.
  fake.status = DORV_ERR_FAILED;
  fake.error = "至少要有一个 profile";
  editor->saveButton()->click();
  EXPECT_EQ(toast(), "保存 profile 失败：至少要有一个 profile");
  EXPECT_TRUE(editor->draft().empty());
  EXPECT_TRUE(editor->dirty());
  EXPECT_TRUE(editor->saveButton()->isEnabled());

  // The fake still holds three profiles, so a refresh would bring them back if the list were not
  // marked as unsaved.
  model->refreshProfiles();
  EXPECT_TRUE(editor->draft().empty()) << "an outside change leaves the unsaved list";
}

TEST_F(ProfilesTest, RenamingTheActiveProfileKeepsItActive) {
  editor->rows()[1].check->click();  // 邮件 becomes active in the core
  fake.replies["get_profiles"] =
      R"({"active":"邮件","path":null,"profiles":[)"
      R"({"name":"日常","icon":"message","level":"light","prompt":"","slot":"","active":false},)"
      R"({"name":"邮件","icon":"envelope","level":"strong","prompt":"","slot":"","active":true}]})";
  // Nothing is unsaved, so the editor takes the new list over, and row 1 now carries the active
  // flag.
  model->refreshProfiles();
  clickHeader(1);
  type(editor->nameField(), "邮件（正式）");
  EXPECT_FALSE(editor->unsavedMark()->isHidden());
  mark();
  // The typed name is put into the copy before the active row is looked for. The old name here
  // would point to a profile that is no longer in the list.
  editor->saveButton()->click();
  const Calls saved = profileSaves();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find(R"("active":"邮件（正式）")"), std::string::npos) << saved[0];

  // Deleting the active row leaves the choice to the core.
  mark();
  fake.replies["get_profiles"] = kThree;
  model->refreshProfiles();
  // The deleted row carried the flag, so the editor passes no active name. The one expected below
  // is the model's choice.
  editor->rows()[0].remove->click();
  editor->saveButton()->click();
  EXPECT_NE(profileSaves().at(0).find(R"("active":"日常")"), std::string::npos);
}

TEST_F(ProfilesTest, TypingMarksTheRowAndRevertOrAnotherRowDiscardsIt) {
  type(editor->nameField(), "日常2");
  type(editor->slotField(), "F5");
  // A QPlainTextEdit emits textChanged for changes from code as well, so type() is not needed
  // here.
  editor->promptField()->setPlainText("短一点");
  // Button 2 is the third segment, "strong".
  editor->levelButtons()[2]->click();
  EXPECT_EQ(editor->levelText(), "strong");
  EXPECT_FALSE(editor->unsavedMark()->isHidden());
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  EXPECT_EQ(editor->draft()[0].name, "日常") << "the row keeps its values until 保存";

  // Goes back to the row's values in the copy. These are the stored ones, since typing has not
  // touched the copy.
  editor->revertButton()->click();
  EXPECT_EQ(editor->nameField()->text(), "日常");
  EXPECT_EQ(editor->slotField()->text(), "CTRL+ALT+1");
  EXPECT_EQ(editor->promptField()->toPlainText(), "");
  EXPECT_TRUE(editor->levelButtons()[0]->isChecked());
  EXPECT_TRUE(editor->unsavedMark()->isHidden());

  type(editor->nameField(), "日常2");
  // Opening another row loads its values over the typed ones. The half-typed name is dropped and
  // not carried into the copy.
  clickHeader(1);
  EXPECT_EQ(editor->nameField()->text(), "邮件");
  EXPECT_TRUE(editor->unsavedMark()->isHidden());
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  clickHeader(1);
  EXPECT_TRUE(editor->revertButton()->isHidden()) << "no row open";

  // A stored row without an icon stands for sparkles: opening it is a change.
  clickHeader(2);
  // The form turns an empty icon into "sparkles", which differs from the stored empty one. The row
  // thus counts as changed before anything is typed.
  EXPECT_FALSE(editor->unsavedMark()->isHidden());
  EXPECT_FALSE(editor->iconImage()->pixmap().isNull());
  // The ninth action, index 8, is "bolt" in the order of iconChoices().
  editor->iconMenu()->menu()->actions().at(8)->trigger();
  EXPECT_EQ(editor->iconText(), "bolt");
}

}  // namespace
}  // namespace dorv
