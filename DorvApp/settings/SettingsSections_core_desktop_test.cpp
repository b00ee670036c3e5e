// test-labels: desktop
// The audio, hotwords and history sections over the real core on the test
// desktop, in a scratch configuration directory: the level test moves the
// bar while a recording plays into the pipe-source microphone and stops
// when the tab is left, the voice print records from it with the generated
// speaker model, the local network service answers with the saved token
// and refuses without it, typed rules and an adopted suggestion reach
// hotwords.toml, and history entries copy to the X clipboard, delete and
// clear through their dialogs. Pictures go to the build tree's artifacts/.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <memory>

#include "AppModel.h"
#include "Core.h"
#include "MeterBar.h"
#include "platform/Desktop.h"
#include "settings/AudioSection.h"
#include "settings/HistorySection.h"
#include "settings/HotwordsSection.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/FreePort.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::pump;
using testing::waitUntil;

// A file that cannot be opened reads as empty text, so a check that some text is absent cannot
// tell a missing file from an empty one.
QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Runs a program to its end while this process keeps serving its own
// windows and clipboard; its standard output.
std::string runServing(const std::vector<std::string>& argv) {
  Child c(argv);
  std::optional<int> status;
  // waitExit(0ms) only polls, so the wait between polls can serve this process's events. A
  // blocking wait would hang a program that asks this process for the clipboard. After 20 seconds
  // the output so far is returned.
  waitUntil([&] { return (status = c.waitExit(0ms)).has_value(); }, 20000);
  c.readAvailable();
  return c.out();
}

// Builds scratch directory, desktop, core and model in that order for each test, and takes them
// down in reverse, since each later one holds references into the earlier ones. The tests then
// drive one section by hand, as no settings window is there to do it.
class SectionsOverTheCore : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip in the base class returns only from its own SetUp, so this one has to stop as well.
    if (IsSkipped()) return;
    ASSERT_TRUE(dir.isValid());
    // Set before the core is created, so that it starts on the scratch directory.
    qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());
    // The speaker model is installed; the recogniser is the generated one.
    const QString fixtures = qEnvironmentVariable("DORV_TEST_FIXTURES");
    const QString speaker = QStringLiteral("3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx");
    QFile config(dir.filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(testing::generatedModelsConfig(dir.path()).toUtf8());
    config.close();
    // link does not make directories, so models/ must already exist; generatedModelsConfig above
    // is the one call that was given this path.
    ASSERT_TRUE(QFile::link(fixtures + QStringLiteral("/models/") + speaker,
                            dir.filePath(QStringLiteral("models/")) + speaker));
    desktop = platform::makeSystemDesktop();
    core = Core::create(realCoreApi());
    ASSERT_NE(core, nullptr);
    // Made before the event handler is set, because the handler uses model without a null check.
    model = std::make_unique<AppModel>(*core, *desktop->scheduler);
    // Only the level events, the insertion requests and the session's
    // phase matter here: every text counts as inserted.
    core->onEvent = [this](const CoreEvent& e) {
      // The meter bar's levels travel this way: core event, updateMeter, then the section that
      // watches the model.
      if (e.kind == EventKind::Meter) model->updateMeter(e.rms(), e.number("peak"));
      // Answers the request at once with "ok", so no text has to be typed into another window.
      if (e.kind == EventKind::SubmitRequest) core->submitResult(e.taskId(), QStringLiteral("ok"), QString());
      if (e.kind == EventKind::State && e.phase) phase = *e.phase;
    };
    model->refreshAll();
  }
  void TearDown() override {
    // The window goes first, as its section refers to the model, and the model goes before the
    // core it refers to. After a skipped SetUp these pointers are null, which reset accepts and
    // the check on core covers.
    window.reset();
    model.reset();
    if (core) core->freeCore();
    core.reset();
    desktop.reset();
    qunsetenv("DORV_CONFIG_DIR");
  }

  // Shows the section in a window of the settings page's size.
  void show(QWidget* section) {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    // The layout hands the section to the window, which deletes it; callers keep a plain pointer
    // that is good until TearDown or the next show.
    layout->addWidget(section);
    window->resize(736, 500);
    window->show();
    window->activateWindow();
    // Typed keys go to the active window, so a test must not start typing earlier. A failed
    // assertion here leaves this helper, not the test that called it.
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }, 5000));
    pump(200);
  }
  void shoot(const std::string& name) {
    // grab draws the window's own widgets, so a dialog, being a window of its own, is not in the
    // picture.
    EXPECT_TRUE(window->grab().save(QString::fromStdString(testing::artifactPath(name))));
  }

  QTemporaryDir dir;
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<Core> core;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<QWidget> window;
  Phase phase = Phase::Idle;
};

TEST_F(SectionsOverTheCore, LevelTestVoicePrintAndTheNetworkService) {
  auto* audio = new AudioSection(*model);
  show(audio);
  // Called by hand, in the place of the settings window that would report the tab as current.
  audio->shown();
  QStringList devices;
  for (int i = 0; i < audio->devicePicker()->count(); ++i) devices << audio->devicePicker()->itemText(i);
  // Passes when an entry names testmic or when the picker has at least two entries.
  EXPECT_TRUE(devices.join('|').contains(QStringLiteral("testmic")) || devices.size() >= 2)
      << devices.join('|').toStdString();

  {
    // The block limits the life of the playback object, so it is gone before the voice print plays
    // its own file.
    testing::SpokenIntoTheMicrophone voice(qEnvironmentVariable("DORV_TEST_FIXTURES") +
                                           QStringLiteral("/wav/two_phrases.wav"));
    ASSERT_TRUE(voice.started());
    audio->meterButton()->click();
    EXPECT_EQ(audio->meterButton()->text(), QStringLiteral("停止测试"));
    ASSERT_TRUE(waitUntil([&] { return audio->meterBar()->rms() >= 0.003; }, 10000)) << "the bar moves";
    EXPECT_EQ(audio->levelLine()->text(), QStringLiteral("有声音，正常"));
    // The form scrolls, so the bar is brought into view before the picture is taken.
    audio->findChild<QScrollArea*>()->ensureWidgetVisible(audio->meterBar());
    pump(200);
    shoot("settings-audio-level.png");
  }
  // Another tab and back: the test is off.
  audio->hidden();
  audio->shown();
  EXPECT_EQ(audio->meterButton()->text(), QStringLiteral("开始测试"));
  // Compared with exact zero: leaving the tab must reset the bar, not leave the last level on it.
  EXPECT_EQ(audio->meterBar()->rms(), 0.0);

  // The voice print from the microphone, with the generated speaker model.
  ASSERT_TRUE(model->config().voice_model_ready);
  {
    const QString longer = dir.filePath(QStringLiteral("twelve.wav"));
    const QString wav = qEnvironmentVariable("DORV_TEST_FIXTURES") + QStringLiteral("/wav/");
    // Given two inputs and one output, sox joins them end to end, so the recording gets more
    // speech than one file holds.
    Child sox({"/usr/bin/sox", (wav + "voice_a.wav").toStdString(), (wav + "voice_b.wav").toStdString(),
               longer.toStdString()});
    ASSERT_EQ(sox.waitExit(30s), 0);
    testing::SpokenIntoTheMicrophone voice(longer);
    ASSERT_TRUE(voice.started());
    QPushButton* record = nullptr;
    for (QPushButton* b : audio->findChildren<QPushButton*>()) {
      // Found by its idle text and kept as a pointer, because the click changes that text.
      if (b->text() == QStringLiteral("录 8 秒当声纹")) record = b;
    }
    ASSERT_NE(record, nullptr);
    record->click();
    EXPECT_EQ(record->text(), QStringLiteral("正在录…"));
    ASSERT_TRUE(waitUntil([&] { return !model->voiceBusy(); }, 30000));
    // value_or turns a missing toast into empty text, so the check fails instead of throwing. The
    // number of dimensions between the two checked ends is left open.
    EXPECT_TRUE(model->toast().value_or("").startsWith(QStringLiteral("声纹已保存（")))
        << model->toast().value_or("").toStdString();
    EXPECT_TRUE(model->toast().value_or("").endsWith(QStringLiteral(" 维）")));
    EXPECT_TRUE(audio->voiceLockSwitch()->isEnabled());
  }

  // The network service on a free port with a token.
  const int port = testing::freePort();
  // Ports below 1024 usually need extra rights to listen on.
  ASSERT_GT(port, 1024);
  audio->portField()->setText(QString::number(port));
  // setText does not emit editingFinished, so the end of the edit is signalled by hand.
  emit audio->portField()->editingFinished();
  ASSERT_EQ(model->config().lan_port, port);
  // The spaces around the token must be gone once it is saved, since the request below sends it
  // without them.
  audio->tokenField()->setText(QStringLiteral(" s3cret-token "));
  audio->tokenSave()->click();
  ASSERT_TRUE(model->config().lan_has_token);
  audio->lanSwitch()->click();
  ASSERT_TRUE(model->config().lan_enabled);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  const auto code = [&](std::vector<std::string> headers) {
    // curl throws the body away and prints just the status code; -m 5 ends a stuck request after
    // five seconds.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5"};
    for (const std::string& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back(url);
    return runServing(argv);
  };
  std::string withToken;
  // Tried again until it works, since the service may not be listening yet; curl prints 000 when
  // it gets no answer. The last code is kept for the failure message.
  ASSERT_TRUE(waitUntil([&] { return (withToken = code({"x-dorv-token: s3cret-token"})) == "200"; }, 10000))
      << withToken;
  // The service has just answered 200, so this 403 comes from the missing token and not from a
  // service still starting.
  EXPECT_EQ(code({}), "403");
  // The window never shows the token.
  EXPECT_TRUE(audio->tokenField()->text().isEmpty());
  // findChildren also returns hidden labels, so those are checked too.
  for (QLabel* l : audio->findChildren<QLabel*>())
    EXPECT_FALSE(l->text().contains("s3cret")) << l->text().toStdString();
  EXPECT_EQ(audio->tokenField()->placeholderText(), QStringLiteral("已设置 token（留空不改）"));
  shoot("settings-audio-lan.png");
}

TEST_F(SectionsOverTheCore, TypedRulesAndAnAdoptedPairReachTheRulesFile) {
  const QString hotwords = dir.filePath(QStringLiteral("hotwords.toml"));
  auto* section = new HotwordsSection(*model);
  show(section);
  section->shown();
  // Both rules go in through real key presses, each into the row that addRule has just put at the
  // end.
  for (auto [from, to] : {std::pair<const char*, const char*>{"deep seek", "DeepSeek"}, {"dorv notes", "Dorv Notes"}}) {
    section->addRule();
    QLineEdit* f = section->fields().back().first;
    f->setFocus();
    // Lets the focus change take effect before the keys are sent, or they could land in another
    // field.
    pump(100);
    testing::xdotool({"type", "--delay", "20", from});
    // Key presses arrive through the X server after xdotool has run, so the text is waited for.
    ASSERT_TRUE(waitUntil([&] { return f->text() == QString::fromUtf8(from); }, 5000)) << f->text().toStdString();
    section->fields().back().second->setFocus();
    pump(100);
    testing::xdotool({"type", "--delay", "20", to});
    ASSERT_TRUE(waitUntil([&] { return section->fields().back().second->text() == QString::fromUtf8(to); }, 5000));
  }
  // The save is a shortcut too, so a cleared dirty mark shows that the keys reached the section
  // and that it saved.
  testing::xdotool({"key", "ctrl+s"});
  ASSERT_TRUE(waitUntil([&] { return !section->dirty(); }, 5000)) << "Ctrl+S saves";
  QString file = readFile(hotwords);
  EXPECT_TRUE(file.contains(QStringLiteral("deep seek")) && file.contains(QStringLiteral("DeepSeek")))
      << file.toStdString();
  EXPECT_TRUE(file.contains(QStringLiteral("dorv notes")) && file.contains(QStringLiteral("Dorv Notes")));

  // A learned pair, seeded in suggestions.json, adopted.
  QFile seeded(suggestionsPath());
  ASSERT_TRUE(seeded.open(QIODevice::WriteOnly));
  // Written behind the model's back, so the pair appears only after loadSuggestions reads the file
  // again.
  seeded.write(R"([{"from":"朵维","to":"Dorv"}])");
  seeded.close();
  model->loadSuggestions();
  QPushButton* adopt = nullptr;
  for (QPushButton* b : section->findChildren<QPushButton*>()) {
    // isVisibleTo leaves out a matching button that is hidden somewhere below the section.
    if (b->text() == QStringLiteral("采纳") && b->isVisibleTo(section)) adopt = b;
  }
  ASSERT_NE(adopt, nullptr);
  shoot("settings-hotwords-core.png");
  adopt->click();
  file = readFile(hotwords);
  EXPECT_TRUE(file.contains(QStringLiteral("朵维"))) << file.toStdString();
  // Adopting must add to the saved rules, not replace them: the typed DeepSeek is still there, and
  // the pair has left the suggestions file.
  EXPECT_TRUE(file.contains(QStringLiteral("DeepSeek")));
  EXPECT_FALSE(readFile(suggestionsPath()).contains(QStringLiteral("朵维")));
}

TEST_F(SectionsOverTheCore, EntriesCopyDeleteAndClearThroughTheirDialogs) {
  const QString historyFile = dir.filePath(QStringLiteral("history.json"));
  auto* section = new HistorySection(*model, *desktop->clipboard);
  show(section);
  for (const char* text : {"第一条：设置窗口的历史", "second entry for the search"}) {
    // Taken anew in each round, so the wait below sees this round's entry: more than 0 first, then
    // more than 1.
    const size_t before = model->history().size();
    // A dictation with a scripted text: it records from the microphone first.
    testing::SpokenIntoTheMicrophone voice(qEnvironmentVariable("DORV_TEST_FIXTURES") +
                                           QStringLiteral("/wav/two_phrases.wav"));
    core->debugSubmitText(QString::fromUtf8(text));
    ASSERT_TRUE(waitUntil(
        [&] {
          // The list is fetched again at each poll. Waiting for Idle as well keeps the next
          // dictation from starting inside this one.
          model->refreshHistory();
          return model->history().size() > before && phase == Phase::Idle;
        },
        15000));
  }
  section->shown();
  ASSERT_EQ(section->shownRows().size(), 2u);
  EXPECT_TRUE(readFile(historyFile).contains(QStringLiteral("第一条")));

  // Upper case on purpose: the one entry with "search" in lower case must match, and the other has
  // no such word.
  section->setQuery(QStringLiteral("SEARCH"));
  ASSERT_EQ(section->shownRows().size(), 1u);
  shoot("settings-history-core.png");
  section->shownRows().at(0)->copy->click();
  // This process owns the clipboard and must answer xclip while it runs, hence runServing.
  EXPECT_EQ(runServing({"/usr/bin/xclip", "-o", "-selection", "clipboard"}), "second entry for the search");
  EXPECT_EQ(model->toast(), std::optional<QString>(QStringLiteral("已复制这条")));

  section->setQuery(QString());
  section->shownRows().at(0)->remove->click();
  QMessageBox* box = section->dialog();
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }, 5000));
  // Gives the dialog time to be painted; screenshot is used because grab would leave it out.
  pump(300);
  testing::screenshot(testing::artifactPath("settings-history-delete.png"));
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == QStringLiteral("删除")) b->click();
  }
  EXPECT_EQ(model->history().size(), 1u);
  // Each contains counts as 0 or 1, so a sum of 1 means exactly one entry is left in the file,
  // whichever row came first.
  EXPECT_EQ(readFile(historyFile).contains(QStringLiteral("second entry")) +
                readFile(historyFile).contains(QStringLiteral("第一条")),
            1);

  section->clearButton()->click();
  box = section->dialog();
  ASSERT_NE(box, nullptr);
  for (QAbstractButton* b : box->buttons()) {
    // The button's text carries the count, 2 entries less the 1 deleted. With a wrong count no
    // button matches, nothing is clicked and the next check fails.
    if (b->text() == QStringLiteral("清空 1 条记录")) b->click();
  }
  EXPECT_TRUE(model->history().empty());
  EXPECT_FALSE(readFile(historyFile).contains(QStringLiteral("第一条")));
  EXPECT_FALSE(readFile(historyFile).contains(QStringLiteral("second entry")));
  EXPECT_EQ(section->emptyText(), QStringLiteral("还没有记录。按住快捷键说一句试试。"));
}

}  // namespace
}  // namespace dorv
