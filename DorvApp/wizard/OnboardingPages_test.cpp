/*
 * Drives the wizard's pages without a real core or desktop. A test puts a canned JSON reply in the
 * fake core, makes the model read it, then compares the page's unhidden widgets with what that
 * state should show. For actions it calls mark(), clicks, and reads the requests recorded since
 * from calls(). The order matters: a reply has to be in place before the refresh or click that
 * reads it, and mark() has to come right before the action. PagesTest carries this setup, and
 * ProbePageTest adds a probe, a hotkey delegate and a log of talk presses.
 */
#include "wizard/OnboardingMicPage.h"
#include "wizard/OnboardingModelPage.h"
#include "wizard/OnboardingOutputPage.h"
#include "wizard/OnboardingPolishPage.h"
#include "wizard/OnboardingProbePage.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <map>

#include "Permissions.h"
#include "dictation/HotkeyText.h"
#include "platform/fake/Fakes.h"
#include "testing/ModelTestSupport.h"
#include "wizard/Onboarding.h"

namespace dorv {
namespace {

using testing::configJson;
using K = platform::KeyCode;

// Widgets of a page that the user can see (the page itself need not be
// shown): not hidden anywhere up to the page.
bool visibleIn(const QWidget* w, const QWidget* page) {
  // isVisible() would be false for everything on a page that was not shown, so the walk asks each
  // ancestor for its own hidden flag instead. A label inside a folded container counts as hidden
  // although its own flag is clear.
  for (; w && w != page; w = w->parentWidget()) {
    if (w->isHidden()) return false;
  }
  return true;
}

// findChildren searches the whole subtree, so widgets nested in cards and rows are found as well
// as direct children.
template <class W>
std::vector<W*> visible(const QWidget& page) {
  std::vector<W*> out;
  for (W* w : page.findChildren<W*>()) {
    if (visibleIn(w, &page)) out.push_back(w);
  }
  return out;
}

// Labels come first, then buttons, and repeats are kept. Tests rely on that when they use count()
// to prove that a text stands on exactly one card.
QStringList visibleTexts(const QWidget& page) {
  QStringList out;
  for (QLabel* l : visible<QLabel>(page)) {
    if (!l->text().isEmpty()) out << l->text();
  }
  for (QAbstractButton* b : visible<QAbstractButton>(page)) {
    if (!b->text().isEmpty()) out << b->text();
  }
  return out;
}

// The match is on the exact text, and nullptr means no such button is on view, so tests also use
// it to assert that an action is not offered.
QAbstractButton* buttonNamed(const QWidget& page, const QString& text) {
  for (QAbstractButton* b : visible<QAbstractButton>(page)) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// PATH is one directory for the scope.
struct PathOnly {
  explicit PathOnly(const QString& dir) { qputenv("PATH", dir.toUtf8()); }
  ~PathOnly() { qputenv("PATH", saved); }
  // The default initializer runs before the constructor's body, so this holds the old PATH before
  // qputenv replaces it. Moving the initialization into the body after qputenv would restore the
  // wrong value.
  QByteArray saved = qgetenv("PATH");
};

class PagesTest : public testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Gives the model a configuration with no overrides, so a test states just the settings it
    // depends on.
    config({});
  }
  // The configuration as the core reports it from now on, read back.
  void config(const QJsonObject& changes) {
    // The reply stays in the fake, so a later read-back, such as the one after a save, gets it too
    // until a test replaces it.
    fake.replies["get_config_json"] = configJson(changes);
    model->refreshConfig();
  }
  platform::FakeDesktop d;
};

// --- model page ---

std::string modelRow(const char* id, const char* name, bool installed, bool active, int approxMb) {
  // Builds one entry of the models_list array. An installed model reports 241172480 bytes, which
  // is 230 × 1048576 and so agrees with the 230 MB that the cards show; a model that is not
  // installed reports 0 and has only approxMb to go by.
  return std::string(R"({"id":")") + id + R"(","name":")" + name + R"(","engine":true,"installed":)" +
         (installed ? "true" : "false") + R"(,"active":)" + (active ? "true" : "false") + R"(,"size_bytes":)" +
         (installed ? "241172480" : "0") + R"(,"approx_mb":)" + std::to_string(approxMb) + R"(,"note":""})";
}

// Takes the second card through its whole life: no list yet, not installed, downloading, installed
// but not in use. The first card stays installed and active throughout, which checks that the
// states do not leak between cards.
TEST_F(PagesTest, ModelCardsShowStateDownloadsAndTheUseButton) {
  OnboardingModelPage page(*model);
  // Before the model list arrives: the fallback titles and nothing to press.
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("SenseVoice")));
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("Qwen3-0.6B")));
  EXPECT_EQ(buttonNamed(page, QStringLiteral("用它")), nullptr);
  EXPECT_EQ(buttonNamed(page, QStringLiteral("当前")), nullptr);

  // The same page stays alive across the refresh, so this also proves that the page follows the
  // model's changes and does not just read it once when built.
  fake.replies["models_list"] = "[" + modelRow("sense", "SenseVoice Small", true, true, 230) + "," +
                                modelRow("qwen3", "Qwen3", false, false, -1) + "]";
  model->refreshModels();
  QStringList texts = visibleTexts(page);
  EXPECT_TRUE(texts.contains(QStringLiteral("SenseVoice Small")));
  // A count of exactly one shows that each card has its own state; contains() would also accept
  // both cards showing the same one.
  EXPECT_EQ(texts.count(QStringLiteral("使用中")), 1);
  EXPECT_EQ(texts.count(QStringLiteral("未安装")), 1);
  EXPECT_TRUE(texts.contains(QStringLiteral("230 MB")));
  QAbstractButton* current = buttonNamed(page, QStringLiteral("当前"));
  ASSERT_NE(current, nullptr);
  EXPECT_FALSE(current->isEnabled());
  QAbstractButton* use = buttonNamed(page, QStringLiteral("用它"));
  ASSERT_NE(use, nullptr);
  EXPECT_FALSE(use->isEnabled()) << "qwen3 is not installed";
  QAbstractButton* download = buttonNamed(page, QStringLiteral("下载 0MB"));
  ASSERT_NE(download, nullptr) << "approx_mb -1 offers 0MB";
  // Drops the requests made by the refresh, so the front of calls() is what the click itself sent.
  mark();
  download->click();
  EXPECT_EQ(calls().front(), "models_pull(qwen3)");

  // A download in flight replaces the button with the bar and the percentage.
  struct Case {
    double received, total;
    int bar;  // per mille
    const char* percent;
  };
  // The three cases cover a total that is still unknown, an ordinary ratio and an overshoot. With
  // a total of 0 the bar is empty and the text is an ellipsis, so nothing divides by zero; 50 of
  // 200 gives 250 per mille and 25%; 300 of 200 is held at 100%.
  for (const Case& c : {Case{0, 0, 0, "…"}, Case{50, 200, 250, "25%"}, Case{300, 200, 1000, "100%"}}) {
    model->setPulling({{QStringLiteral("qwen3"), PullProgress{c.received, c.total, QStringLiteral("downloading")}}});
    const auto bars = visible<QProgressBar>(page);
    ASSERT_EQ(bars.size(), 1u) << c.received;
    // Scaling by the bar's own maximum keeps the check independent of the range the page chose for
    // it.
    EXPECT_EQ(bars[0]->value() * 1000 / bars[0]->maximum(), c.bar) << c.received;
    EXPECT_TRUE(visibleTexts(page).contains(QString::fromUtf8(c.percent))) << c.received;
    EXPECT_EQ(buttonNamed(page, QStringLiteral("下载 0MB")), nullptr);
  }

  // Installed and not in use: "用它" switches the engine.
  model->setPulling({});
  // Clearing the pull does not make the model installed. The new list does, and it has to be read
  // again before the use button becomes enabled.
  fake.replies["models_list"] = "[" + modelRow("sense", "SenseVoice Small", true, true, 230) + "," +
                                modelRow("qwen3", "Qwen3", true, false, 900) + "]";
  model->refreshModels();
  use = buttonNamed(page, QStringLiteral("用它"));
  ASSERT_NE(use, nullptr);
  EXPECT_TRUE(use->isEnabled());
  EXPECT_TRUE(visible<QProgressBar>(page).empty());
  mark();
  use->click();
  EXPECT_EQ(calls().front(), "set_engine(qwen3)");
}

// A download that failed says why on its card until the next one starts;
// one that could not start does too.
TEST_F(PagesTest, AFailedDownloadSaysWhyOnItsCard) {
  OnboardingModelPage page(*model);
  fake.replies["models_list"] = "[" + modelRow("sense", "SenseVoice Small", false, true, 230) + "," +
                                modelRow("qwen3", "Qwen3", false, false, 940) + "]";
  model->refreshModels();
  const QString offline = QStringLiteral(
      "下载失败（curl 退出码 6）：curl: (6) Could not resolve host: github.com（DNS 解析失败）；没有检测到系统代理");
  // The failure is set on the model with no list refresh after it, so the card has to react to the
  // failure itself.
  model->setPullFailure(QStringLiteral("sense"), offline);
  EXPECT_EQ(visibleTexts(page).count(offline), 1);
  ASSERT_NE(buttonNamed(page, QStringLiteral("下载 230MB")), nullptr) << "and it can be tried again";

  // The core accepts the next pull, and starting it is what removes the old message, from the card
  // and from the model alike.
  fake.status = DORV_OK;
  buttonNamed(page, QStringLiteral("下载 230MB"))->click();
  EXPECT_FALSE(visibleTexts(page).contains(offline));
  EXPECT_TRUE(model->pullFailures().empty());

  // Now the core refuses the request at once, so no download exists that could fail later. The
  // core's error text still has to reach the card.
  fake.status = DORV_ERR_UNAVAILABLE;
  fake.error = "已经有模型在下载了，等它完成";
  buttonNamed(page, QStringLiteral("下载 940MB"))->click();
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("已经有模型在下载了，等它完成")));
}

// The save button exists for the user only while the field is folded out, so it is looked up
// before and after the toggle.
TEST_F(PagesTest, MirrorFieldFoldsOutAndSavesTrimmed) {
  OnboardingModelPage page(*model);
  EXPECT_FALSE(page.showMirror());
  EXPECT_EQ(buttonNamed(page, QStringLiteral("保存")), nullptr);
  buttonNamed(page, QStringLiteral("下载慢？换下载地址"))->click();
  EXPECT_TRUE(page.showMirror());
  ASSERT_NE(buttonNamed(page, QStringLiteral("收起下载地址")), nullptr);

  // The first draft has spaces and a line break around the address and is stored without them. The
  // second is blank and is stored as an empty string, not as three spaces.
  for (auto [draft, stored] : {std::pair<const char*, const char*>{"  https://m.example.org/dorv-models \n",
                                                                   "https://m.example.org/dorv-models"},
                               {"   ", ""}}) {
    page.setMirrorDraft(QString::fromUtf8(draft));
    mark();
    buttonNamed(page, QStringLiteral("保存"))->click();
    EXPECT_EQ(calls().front(), std::string(R"(set_config_json({"model_mirror":")") + stored + R"("}))");
  }
}

// --- microphone page ---

TEST_F(PagesTest, DevicePickerListsTheDefaultLastAndPatchesNames) {
  // Two devices give three entries, because the system default takes index 0 and shifts each
  // device by one.
  fake.replies["list_devices"] =
      R"({"devices":[{"name":"USB Mic","default":false},{"name":"Built-in","default":true}],"selected":"","default":"Built-in"})";
  model->refreshDevices();
  OnboardingMicPage page(*model, d.desktop);
  QComboBox* picker = page.devicePicker();
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->itemText(0), QStringLiteral("系统默认"));
  EXPECT_EQ(picker->itemText(1), QStringLiteral("USB Mic"));
  EXPECT_EQ(picker->itemText(2), QStringLiteral("Built-in（默认）"));
  EXPECT_EQ(picker->currentIndex(), 0) << "an empty device is the system default";
  EXPECT_FALSE(visibleTexts(page).contains(QStringLiteral("没有检测到麦克风。插上麦克风后点「刷新」。")));

  // Index 2 reads "Built-in（默认）" but saves the bare name: the suffix is for display and must not
  // end up in the configuration. Index 0 saves an empty string, not its label.
  for (auto [index, patch] : {std::pair<int, const char*>{2, R"({"device":"Built-in"})"}, {0, R"({"device":""})"}}) {
    mark();
    // Qt emits activated for a user's choice and not for setCurrentIndex, so the test emits it
    // directly to stand for a pick.
    emit picker->activated(index);
    EXPECT_EQ(calls().front(), std::string("set_config_json(") + patch + ")") << index;
    EXPECT_EQ(toast(), QStringLiteral("已保存"));
  }
  // A stored name moves the selection with no pick by the user: "USB Mic" is the first device and
  // so sits at index 1.
  config({{"device", "USB Mic"}});
  EXPECT_EQ(picker->currentIndex(), 1);

  // With no devices and a null default, the system default entry remains and the page explains the
  // empty list.
  fake.replies["list_devices"] = R"({"devices":[],"selected":"","default":null})";
  buttonNamed(page, QStringLiteral("刷新"))->click();
  EXPECT_EQ(picker->count(), 1);
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("没有检测到麦克风。插上麦克风后点「刷新」。")));
}

// The levels sit on both sides of the limit: 0.009 is quiet and 0.01 is already loud. Time comes
// from the fake scheduler, so the 3 s rule is checked to a quarter of a second without waiting.
TEST_F(PagesTest, QuietWarningAfterThreeSecondsBelowTheThresholdUntilALoudLevel) {
  OnboardingMicPage page(*model, d.desktop);
  model->setMeterActive(true);
  const QString warning = QStringLiteral("未检测到明显声音，换个麦克风或靠近一点");
  const auto level = [&](double rms) { model->updateMeter(rms, rms); };
  // The frame's tick: every 0.25 s while the page shows.
  const auto tickFor = [&](double seconds) {
    // Adding 0.5 rounds to the nearest whole number of ticks before the cast truncates: 2.75 s
    // gives 11.5 and so 11 ticks, 0.25 s gives 1.5 and so 1.
    for (int i = 0; i < int(seconds / 0.25 + 0.5); ++i) {
      // The clock moves before the tick, so each tick judges the time that has just been reached.
      d.scheduler->advance(0.25);
      page.tick();
    }
  };

  // Five seconds pass before the page is entered. If the rule counted from construction, the
  // warning would already be due at the first tick.
  d.scheduler->advance(5);
  page.entered();
  level(0.009);
  tickFor(2.75);
  EXPECT_FALSE(page.quietWarn()) << "2.75 s after entering";
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("对着麦克风说句话")));
  tickFor(0.25);
  EXPECT_TRUE(page.quietWarn()) << "the first tick 3 s after entering";
  EXPECT_TRUE(visibleTexts(page).contains(warning));
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("未检测到明显声音")));

  level(0.01);
  EXPECT_FALSE(page.quietWarn()) << "a single loud level clears it";
  EXPECT_FALSE(visibleTexts(page).contains(warning));
  // Quiet again right after the loud level, so the next warning needs a full 3 s of its own: still
  // none at 2.75 s, then one at 3 s.
  level(0.009);
  tickFor(2.75);
  EXPECT_FALSE(page.quietWarn()) << "the loud level counts as heard";
  tickFor(0.25);
  EXPECT_TRUE(page.quietWarn());

  // Away on another page: the rule rests, and coming back starts it over.
  page.left();
  // A level of 0.5 would clear the warning at once on an entered page; here it must have no
  // effect.
  level(0.5);
  tickFor(10);
  EXPECT_TRUE(page.quietWarn()) << "nothing changes while away";
  page.entered();
  EXPECT_FALSE(page.quietWarn());
  level(0);
  tickFor(2.75);
  EXPECT_FALSE(page.quietWarn());
  tickFor(0.25);
  EXPECT_TRUE(page.quietWarn());
}

// The first program found wins, in this order, each with its own arguments.
TEST(SoundSettings, TheFirstOfThreeProgramsOnPath) {
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  // Hides the programs installed on the machine running the test, which could otherwise be found
  // first.
  const PathOnly onlyBin(bin.path());
  // Nothing runs these files, so they can be empty; the name and the execute permission are enough
  // for the lookup.
  const auto make = [&](const char* name) {
    QFile f(bin.filePath(QString::fromUtf8(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  };
  EXPECT_EQ(soundSettingsCommand(), std::nullopt);
  // The programs are added from the lowest priority to the highest and none is removed, so each
  // step proves that the new one beats those already there.
  make("systemsettings");
  EXPECT_EQ(soundSettingsCommand(),
            (SoundSettingsCommand{bin.filePath(QStringLiteral("systemsettings")), {QStringLiteral("kcm_pulseaudio")}}));
  make("gnome-control-center");
  EXPECT_EQ(soundSettingsCommand(),
            (SoundSettingsCommand{bin.filePath(QStringLiteral("gnome-control-center")), {QStringLiteral("sound")}}));
  make("pavucontrol");
  EXPECT_EQ(soundSettingsCommand(), (SoundSettingsCommand{bin.filePath(QStringLiteral("pavucontrol")), {}}));
}

TEST_F(PagesTest, MicrophoneGrantRowRequestsAndOpensSettings) {
  // Set before the page is built, so the denied state is what its first display reads.
  d.accessChecks->statuses[Permission::microphone] = PermissionStatus::denied;
  OnboardingMicPage page(*model, d.desktop);
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("麦克风权限：被拒绝")));

  // PATH holds a sound settings program: started, and nothing to say.
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  const QString path = bin.filePath(QStringLiteral("gnome-control-center"));
  QFile program(path);
  ASSERT_TRUE(program.open(QIODevice::WriteOnly));
  program.close();
  program.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  // Just one of the known programs is reachable from here on, which fixes the expected path and
  // argument whatever the machine has installed.
  const PathOnly onlyBin(bin.path());
  buttonNamed(page, QStringLiteral("打开声音设置"))->click();
  ASSERT_EQ(d.workspace->launched.size(), 1u);
  EXPECT_EQ(d.workspace->launched[0], std::pair(path, QStringList{QStringLiteral("sound")}));
  EXPECT_EQ(page.soundSettingsHint(), QString());
  EXPECT_TRUE(d.workspace->opened.empty()) << "no address of another system";

  // None found: the page says where to look.
  program.remove();
  // The same button now finds nothing: the launch count stays at 1 and the hint takes the place of
  // a launch.
  buttonNamed(page, QStringLiteral("打开声音设置"))->click();
  EXPECT_EQ(d.workspace->launched.size(), 1u);
  EXPECT_EQ(page.soundSettingsHint(), QStringLiteral("没找到声音设置程序：请在桌面的设置 → 声音里选好输入设备，或装 "
                                                     "pavucontrol（PulseAudio 音量控制）。"));
  EXPECT_TRUE(visibleTexts(page).contains(page.soundSettingsHint()));

  // The request's answer comes back on the main thread and reloads the
  // devices; the row then shows the grant.
  fake.replies["list_devices"] = R"({"devices":[{"name":"USB Mic","default":true}],"selected":"","default":"USB Mic"})";
  mark();
  buttonNamed(page, QStringLiteral("请求权限"))->click();
  EXPECT_EQ(d.accessChecks->requests, 1);
  EXPECT_TRUE(calls().empty()) << "nothing before the hand-over";
  // The status changes between the click and the hand-over, so the row can show the grant only if
  // it reads the status again when the answer arrives.
  d.accessChecks->statuses[Permission::microphone] = PermissionStatus::granted;
  // Advancing by zero moves no time but runs what is already due, here the queued answer to the
  // request.
  d.scheduler->advance(0);
  EXPECT_EQ(calls(), std::vector<std::string>{"list_devices"});
  // The system default entry plus the one device just reported.
  EXPECT_EQ(page.devicePicker()->count(), 2);
  EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("麦克风权限：已授权")));
  EXPECT_EQ(buttonNamed(page, QStringLiteral("请求权限")), nullptr);
}

// --- probe page ---

class ProbePageTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Stands in for the application's hotkey registration. It logs each spec it is asked for,
    // accepted or not, and returns the text in refuse as the reason; nullopt means the key was
    // registered.
    model->onHotkeyChanged = [this](const QString& spec) -> std::optional<QString> {
      registered.push_back(spec);
      if (refuse.count(spec)) return refuse.at(spec);
      return std::nullopt;
    };
    // The two callbacks log the start and end of a press as "down" and "up", so a test can check
    // their pairing and order.
    page = std::make_unique<OnboardingProbePage>(
        *model, probe, [this] { talk.push_back("down"); }, [this] { talk.push_back("up"); },
        [this] { return d.keyboard.newTap(); });
  }
  void TearDown() override {
    // The page has to go first. Destroyed while held it still calls the up callback, which writes
    // to talk, and talk is declared after page and would be gone by then if the page were left to
    // member destruction.
    page.reset();
    PagesTest::TearDown();
  }
  // Follows the order of quickButtons(): right Alt, Fn, F13, Ctrl+Alt+Space. The expected vectors
  // in the tests use the same positions.
  std::vector<bool> enabled() const {
    std::vector<bool> out;
    for (QPushButton* b : page->quickButtons()) out.push_back(b->isEnabled());
    return out;
  }

  OnboardingProbe probe;
  std::unique_ptr<OnboardingProbePage> page;
  std::vector<QString> registered;
  std::map<QString, QString> refuse;  // the delegate's answer per spec
  std::vector<std::string> talk;
};

TEST_F(ProbePageTest, QuickChoicesDisableOnlyTheStoredSpecAndSaveAndRegister) {
  ASSERT_EQ(page->quickButtons().size(), 4u);
  // The default configuration stores ALT_R, so the first button is the one that cannot be pressed.
  EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(page->hintText(), QStringLiteral("或按住 右 Alt"));
  config({{"hotkey", "alt_r"}});
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true})) << "the match is exact";

  const auto choices = HotkeyText::quickHotkeyChoices();
  // Each round stores a different spec, so the disabled position has to move along with the stored
  // value and the previous button has to come back.
  for (size_t i = 0; i < choices.size(); ++i) {
    const QString spec = QString::fromUtf8(choices[i].spec);
    // The core stores what it is given.
    fake.replies["get_config_json"] = configJson({{"hotkey", spec}});
    mark();
    page->quickButtons()[i]->click();
    EXPECT_EQ(calls().front(), R"(set_config_json({"hotkey":")" + spec.toStdString() + R"("}))");
    EXPECT_EQ(toast(), QStringLiteral("已保存"));
    ASSERT_FALSE(registered.empty());
    EXPECT_EQ(registered.back(), spec);
    std::vector<bool> expected(4, true);
    expected[i] = false;
    EXPECT_EQ(enabled(), expected) << spec.toStdString();
    EXPECT_EQ(page->hintText(), QStringLiteral("或按住 ") + HotkeyText::displayName(spec));
  }
  // One registration for each click. The config() call with alt_r added none, so reading a
  // configuration does not register its key.
  EXPECT_EQ(registered.size(), 4u);

  mark();
  // A modifier with no key after it is turned down before the delegate and the core are asked,
  // which is why neither log grows.
  page->applyQuickHotkey(QStringLiteral("CTRL+"));
  EXPECT_EQ(toast(), QStringLiteral("快捷键格式不对：例如 CTRL+ALT+SPACE"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(registered.size(), 4u);
}

// The key is registered before it is saved. When the save fails, the new key is already live while
// the configuration still names the old one, so a second registration has to put the old one back.
TEST_F(ProbePageTest, RefusedQuickChoiceKeepsTheStoredKeyRegistered) {
  fake.status = DORV_ERR_FAILED;
  fake.error = "配置目录只读";
  page->quickButtons()[2]->click();  // F13
  EXPECT_TRUE(fake.called(R"(set_config_json({"hotkey":"F13"}))"));
  EXPECT_EQ(toast(), QStringLiteral("保存失败：配置目录只读"));
  EXPECT_EQ(registered, (std::vector<QString>{QStringLiteral("F13"), QStringLiteral("ALT_R")}))
      << "the stored key is still ALT_R and must be the registered one again";
  EXPECT_EQ(page->hintText(), QStringLiteral("或按住 右 Alt"));
  EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true}));
}

// Fn never reaches an X11 desktop: its button says so and cannot be
// chosen. A key the delegate cannot register is not saved, and the page
// says why.
TEST_F(ProbePageTest, KeysThatCannotWorkAreNeitherOfferedNorSaved) {
  d.keyboard.unseenKeys = {K::Fn};
  // SetUp built its page while the keyboard still saw Fn, so a second page is made now that the
  // key is listed as unseen.
  page = std::make_unique<OnboardingProbePage>(
      *model, probe, [] {}, [] {}, [this] { return d.keyboard.newTap(); });
  // Two buttons are off for different reasons: the first because its key is the stored one, the
  // second because Fn cannot be received.
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(page->quickButtons()[1]->toolTip(),
            QStringLiteral("这个桌面收不到 Fn 键的按键事件：Fn 键在 X11 下不可用，换右 Alt 或 F13"));
  EXPECT_EQ(page->quickButtons()[2]->toolTip(), QString());
  config({{"hotkey", "F13"}});
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, true})) << "Fn stays off";

  refuse[QStringLiteral("CTRL+ALT+SPACE")] = QStringLiteral("热键冲突：该组合已被其他应用占用。");
  mark();
  page->quickButtons()[3]->click();
  EXPECT_TRUE(calls().empty()) << "nothing saved";
  // A single entry: a refused registration is not followed by another one for the stored key,
  // unlike a save that fails after a successful registration.
  EXPECT_EQ(registered, std::vector<QString>{QStringLiteral("CTRL+ALT+SPACE")});
  EXPECT_EQ(page->hotkeyProblemText(), QStringLiteral("没换成 Ctrl+Alt+Space：热键冲突：该组合已被其他应用占用。"));
  EXPECT_TRUE(visibleTexts(*page).contains(page->hotkeyProblemText()));
  EXPECT_EQ(page->hintText(), QStringLiteral("或按住 F13"));

  // The next choice that works clears it.
  fake.replies["get_config_json"] = configJson({{"hotkey", "ALT_R"}});
  // The stored key is F13 at this point, so the first button is enabled again and can be clicked.
  page->quickButtons()[0]->click();
  EXPECT_TRUE(fake.called(R"(set_config_json({"hotkey":"ALT_R"}))"));
  EXPECT_FALSE(
      visibleTexts(*page).contains(QStringLiteral("没换成 Ctrl+Alt+Space：热键冲突：该组合已被其他应用占用。")));
}

// Takes one page through a failed reading, a pass, an error after the pass, a new recording and a
// return to the page. The probe is driven directly, so the page has to follow its signals.
TEST_F(ProbePageTest, ResultBoxAndStatusLineFollowTheReading) {
  const QString rule = QStringLiteral("成功识别一次之前不能点「下一步」；也可以「稍后再说」，下次启动会回到这里。");
  const QString heard = QStringLiteral("听到了，正在识别…");
  const QString listening = QStringLiteral("正在听…松开后出字");
  const QString done = QStringLiteral("读到了，点「下一步」继续。");
  probe.start();
  EXPECT_EQ(page->shownText(), QString());
  EXPECT_TRUE(visibleTexts(*page).contains(QStringLiteral("按住说话，松手后文字会出现在这里")));
  EXPECT_EQ(page->statusText(), rule);
  EXPECT_FALSE(page->passedBadgeShown());

  probe.setPhase(Phase::Listening);
  EXPECT_TRUE(page->talkButton()->active()) << "the look follows the phase";
  EXPECT_EQ(page->statusText(), listening);
  probe.setPartial(QStringLiteral("今天天"));
  EXPECT_EQ(page->shownText(), QStringLiteral("今天天"));
  EXPECT_EQ(page->statusText(), listening);
  probe.setPhase(Phase::Processing);
  EXPECT_FALSE(page->talkButton()->active());
  EXPECT_EQ(page->statusText(), heard);

  // A verdict that fails keeps the partial text, so the line says heard.
  probe.finish(QStringLiteral("我们开始吧"));
  // This half of the sentence matches 5 of 11 characters, about 0.45, and so misses the limit of
  // 0.5. The text is shown but the badge is not.
  EXPECT_EQ(page->shownText(), QStringLiteral("我们开始吧"));
  EXPECT_EQ(page->statusText(), heard);
  EXPECT_FALSE(page->passedBadgeShown());

  probe.setPhase(Phase::Starting);
  probe.finish(QStringLiteral("今天天气不错"));
  // The first half matches 6 of 11, about 0.55, which is enough for a pass.
  EXPECT_EQ(page->statusText(), done);
  EXPECT_TRUE(page->passedBadgeShown());
  EXPECT_TRUE(visibleTexts(*page).contains(QStringLiteral("已成功识别")));

  // A failure shows even after a pass; a new recording hides both.
  probe.fail(QStringLiteral("识别失败（too_short）"));
  EXPECT_EQ(page->statusText(), QStringLiteral("识别失败（too_short）"));
  EXPECT_TRUE(page->passedBadgeShown());
  probe.setPhase(Phase::Listening);
  // The new recording takes back the earlier pass as well as the error, so the user has to succeed
  // again.
  EXPECT_EQ(page->statusText(), listening);
  EXPECT_FALSE(page->passedBadgeShown());

  // Back on the page after a pass: empty box, the pass still counts.
  probe.finish(QStringLiteral("今天天气不错，我们开始吧"));
  // start() empties the texts and the failure but leaves the pass alone, so the status line goes
  // straight to the done message.
  probe.start();
  EXPECT_EQ(page->shownText(), QString());
  EXPECT_TRUE(page->passedBadgeShown());
  EXPECT_EQ(page->statusText(), done);
}

// A down without its up would leave a recording running, so each way a press can end must give
// exactly one up.
TEST_F(ProbePageTest, TalkButtonSendsOneUpForEveryDownHoweverThePressEnds) {
  QWidget window;
  window.resize(640, 480);
  // The window becomes the page's parent while the fixture's unique_ptr still owns it. The reset
  // at the end detaches the page before the window is destroyed; otherwise both would delete it.
  page->setParent(&window);
  page->show();
  window.show();
  HoldToTalkButton* b = page->talkButton();
  const QPoint centre(32, 32);

  // Off the circle (the square's corner) is no press.
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(3, 3));
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(talk.empty());

  // Pressed, dragged away and released outside.
  QTest::mousePress(b, Qt::LeftButton, {}, centre);
  QTest::mouseMove(b, QPoint(40, 40));
  QTest::mouseMove(b, QPoint(300, 200));
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(300, 200));
  EXPECT_EQ(talk, (std::vector<std::string>{"down", "up"}));

  // The page goes away while held, by the frame or by the window closing;
  // the mouse button coming up later sends nothing more.
  const std::vector<std::pair<const char*, std::function<void()>>> endings{
      {"page left", [&] { page->left(); }},
      {"window hidden", [&] { window.hide(); }},
  };
  for (const auto& [how, end] : endings) {
    // The second ending hides the window, and a press needs it on screen, so each round shows it
    // first.
    window.show();
    talk.clear();
    QTest::mousePress(b, Qt::LeftButton, {}, centre);
    end();
    EXPECT_EQ(talk, (std::vector<std::string>{"down", "up"})) << how;
    EXPECT_FALSE(b->held()) << how;
    // The press has already ended, so this late release must find nothing left to finish: the log
    // stays at two entries.
    QTest::mouseRelease(b, Qt::LeftButton, {}, centre);
    EXPECT_EQ(talk.size(), 2u) << how;
  }

  window.show();
  talk.clear();
  QTest::mousePress(b, Qt::LeftButton, {}, centre);
  page.reset();
  EXPECT_EQ(talk, (std::vector<std::string>{"down", "up"})) << "destroyed while held";
}

// --- output and polish pages ---

TEST_F(PagesTest, InsertModeRowsSaveOnEveryClickAndFollowTheStoredMode) {
  OnboardingOutputPage page(*model);
  ASSERT_EQ(page.rows().size(), 2u);
  const QString chosen = QStringLiteral("largecircle.fill.circle");
  const QString other = QStringLiteral("circle");
  // The default configuration selects the first row, and the symbol name is what tells a chosen
  // row from the other.
  EXPECT_EQ(page.markSymbol(0), chosen);
  EXPECT_EQ(page.markSymbol(1), other);

  mark();
  page.rows()[1]->click();
  EXPECT_EQ(calls().front(), R"(set_config_json({"insert_mode":"keystroke"}))");
  // The fake's configuration reply has not changed yet, so the read-back still names the first
  // mode although the patch was sent.
  EXPECT_EQ(page.markSymbol(0), chosen) << "the mark follows the stored value only";
  config({{"insert_mode", "keystroke"}});
  EXPECT_EQ(page.markSymbol(0), other);
  EXPECT_EQ(page.markSymbol(1), chosen);

  // The current row saves again, with its toast.
  for (int i = 0; i < 2; ++i) {
    mark();
    // Three seconds let the previous toast run out. Without that, the check after the click could
    // pass on the old message.
    clock.advance(3);
    ASSERT_EQ(toast(), QStringLiteral("<none>"));
    page.rows()[1]->click();
    EXPECT_EQ(calls().front(), R"(set_config_json({"insert_mode":"keystroke"}))");
    EXPECT_EQ(toast(), QStringLiteral("已保存"));
  }
}

// Covers the three ways to switch on: consent refused, consent given, and consent already given
// earlier in the run.
TEST_F(PagesTest, PolishSwitchAsksForConsentAndShowsTheStoredValue) {
  OnboardingPolishPage page(*model, d.alerts);
  EXPECT_EQ(page.keyStateText(), QStringLiteral("还没填 API Key：到「设置 → 润色」里填服务地址和 Key 之后才生效。"));
  config({{"polish_has_key", true}});
  EXPECT_EQ(page.keyStateText(), QStringLiteral("已保存 API Key，开启即可用。"));

  // No consent in this run: the question comes; 取消 writes nothing and the
  // box springs back.
  d.alerts->answers = {1};
  mark();
  page.toggle()->click();
  ASSERT_EQ(d.alerts->shown.size(), 1u);
  EXPECT_EQ(d.alerts->shown[0], polishConsentAlert());
  EXPECT_EQ(d.alerts->shown[0].title, QStringLiteral("这段文字会离开本机"));
  EXPECT_EQ(d.alerts->shown[0].buttons, (QStringList{QStringLiteral("我明白，开启润色"), QStringLiteral("取消")}));
  EXPECT_EQ(calls(), std::vector<std::string>{"get_config_json"}) << "read back, nothing written";
  EXPECT_FALSE(page.toggle()->isChecked());
  EXPECT_FALSE(model->pendingPolishEnabled());
  EXPECT_FALSE(model->polishConsent());

  // Asked again; consent given: one patch, and later switch-ons ask no more.
  d.alerts->answers = {0};
  // Put in place before the click, because the switch shows what is read back after the save and
  // not what was clicked.
  fake.replies["get_config_json"] = configJson({{"polish_has_key", true}, {"polish_enabled", true}});
  mark();
  page.toggle()->click();
  EXPECT_EQ(d.alerts->shown.size(), 2u);
  EXPECT_EQ(calls().front(), R"(set_config_json({"polish_enabled":true}))");
  EXPECT_TRUE(page.toggle()->isChecked());
  EXPECT_TRUE(model->polishConsent());

  config({{"polish_has_key", false}, {"polish_enabled", false}, {"polish_level", "off"}});
  // Changes the reply without a refresh, so the model still holds level "off" when the switch is
  // clicked. That is why the patch has to carry a level too: polish switched on at level "off"
  // would change nothing.
  fake.replies["get_config_json"] =
      configJson({{"polish_has_key", false}, {"polish_enabled", true}, {"polish_level", "light"}});
  mark();
  page.toggle()->click();
  EXPECT_EQ(d.alerts->shown.size(), 2u);
  EXPECT_EQ(calls().front(), R"(set_config_json({"polish_enabled":true,"polish_level":"light"}))");
  EXPECT_TRUE(page.toggle()->isChecked());
  // On, but nothing to send it to yet: the page says what is missing.
  EXPECT_EQ(page.keyStateText(),
            QStringLiteral("已开启，但还没填 API Key：填好并保存之前，润色不会生效（照常出原文）。"));
}

}  // namespace
}  // namespace dorv
