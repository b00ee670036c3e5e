/*
 * Tests the first-run wizard from the inside out: the rule that judges a spoken sentence, the
 * probe's state, the controller with its window, and the application's choice at launch. Readings,
 * errors and partial texts go in through the controller or as core events. The effects are read
 * back from the pages, from recorded verdicts and from the fake core's call log. Timing comes from
 * a virtual clock, so delays pass only when a test advances it. Page choice also depends on
 * process-wide environment variables, which the fixtures clear again. The probe takes a dictation
 * only while its page is active, and most of the later tests rest on that.
 */
#include "wizard/Onboarding.h"

#include <gtest/gtest.h>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include "platform/fake/Fakes.h"
#include "testing/DelegateTestSupport.h"
#include "testing/FakeCore.h"
#include "testing/ModelTestSupport.h"
#include "testing/QtTestSupport.h"
#include "wizard/OnboardingMicPage.h"
#include "wizard/OnboardingModelPage.h"
#include "wizard/OnboardingOutputPage.h"
#include "wizard/OnboardingPolishPage.h"
#include "wizard/OnboardingProbePage.h"
#include "wizard/OnboardingView.h"

namespace dorv {
namespace {

using testing::FakeCore;

// ---- the match rule

TEST(ProbeJudge, SelfTestPrintsEveryCaseAndTheSummary) {
  QStringList lines;
  EXPECT_TRUE(OnboardingProbe::runSelfTest([&](const QString& l) { lines.push_back(l); }));
  // Eight judged cases and one summary line. The self-test returns true when its cases come out as
  // expected, so lines for failing readings also begin with OK.
  ASSERT_EQ(lines.size(), 9);
  EXPECT_EQ(lines[0], "PROBE OK 「今天天气不错，我们开始吧」→ 通过 重合率=1.00 期望=通过（整句照读）");
  EXPECT_EQ(lines[2], "PROBE OK 「我们开始吧」→ 不通过 重合率=0.45 期望=不通过（只读后半句（5/11=0.45））");
  EXPECT_EQ(lines[4], "PROBE OK 「」→ 不通过 重合率=0.00 期望=不通过（空结果）");
  // Matched characters over the 11 of the sentence, to two decimals: 6/11 is 0.55, 5/11 is 0.45
  // and 2/11 is 0.18. With the threshold at 0.5, six matches are the fewest that pass.
  const char* ratios[] = {"1.00", "0.55", "0.45", "0.18", "0.00", "1.00", "1.00", "0.00"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(lines[i].startsWith("PROBE OK ")) << lines[i].toStdString();
    EXPECT_TRUE(lines[i].contains(QStringLiteral(" 重合率=") + ratios[i] + " ")) << lines[i].toStdString();
  }
  EXPECT_EQ(lines[8], "PROBE 例句去标点 11 字，阈值 0.5");
}

// The share is matched characters divided by the sentence's length, not the reading's. That is why
// additional words do no harm, while repeating one character cannot raise the count beyond how
// often the sentence has it. In the row with 4 of 11, 气 counts once, 天 twice and 今 once, although
// the reading has 14 characters.
TEST(ProbeJudge, MatchRule) {
  struct Case {
    const char* text;
    bool pass;
  };
  const Case cases[] = {
      {"今天天气不错", true},                          // 6 of 11
      {"我们开始吧", false},                           // 5 of 11
      {"天天天天", false},                             // repeats capped by the sentence: 2 of 11
      {"今天", false},                                 // 3 characters or fewer always fail
      {"今天天", false},                               //
      {"", false},                                     //
      {"hello world", false},                          // 10 characters, no overlap
      {" 今天,天气 不错!\n", true},                    // spaces, line breaks and punctuation change nothing
      {"今天天气不错，我们开始吧！", true},            //
      {"今＄天¥天＋气~不^错", true},                   // symbols go too
      {"气气气气气气天天天天今今今今", false},         // 4 of 11
      {"啊今天天气不错我们开始吧今天天气不错", true},  // extra characters cost nothing
  };
  for (const Case& c : cases) EXPECT_EQ(OnboardingProbe::passes(QString::fromUtf8(c.text)), c.pass) << c.text;
}

TEST(ProbeJudge, NormalisationKeepsClustersAndDropsSingleMarks) {
  struct Case {
    QString text;
    QStringList kept;
  };
  // The unit is the user-perceived character, not the code point. A mark or symbol is dropped when
  // it stands as a single code point, so the thumb with its skin tone stays while the lone face
  // goes. The pair \r\n goes as well, although it is two code points.
  const Case cases[] = {
      {QStringLiteral("今天，好。"), {"今", "天", "好"}},
      {QStringLiteral("A b\tC"), {"A", "b", "C"}},                       // case is kept
      {QStringLiteral("e\u0301!"), {QStringLiteral("e\u0301")}},         // a letter with its accent is one character
      {QStringLiteral("😀x"), {"x"}},                                     // a lone symbol goes
      {QStringLiteral("👍🏽x"), {QStringLiteral("👍🏽"), "x"}},  // a symbol with a modifier is two code points
      {QStringLiteral("«»—_"), {}},
      {QStringLiteral("\u3000a\u2028b\u0085c\u00A0\r\n"), {"a", "b", "c"}},  // White_Space and line breaks
  };
  for (const Case& c : cases) EXPECT_EQ(OnboardingProbe::normalized(c.text), c.kept) << c.text.toStdString();
  EXPECT_EQ(OnboardingProbe::normalized(OnboardingProbe::expectedSentence).size(), 11);
  // Takes lists that are already normalised. The sentence holds 天 twice, so four of them count as
  // min(4, 2) = 2.
  EXPECT_EQ(OnboardingProbe::overlapCount({"天", "天", "天", "天"},
                                          OnboardingProbe::normalized(OnboardingProbe::expectedSentence)),
            2);
}

// ---- the probe's readings

TEST(ProbeReading, EventsCountOnlyWhileActiveAndAPassLastsUntilTheNextRecording) {
  // A new probe is inactive. Phase changes, failures and results must then leave no trace, and
  // finish() returns false to say that it did not take the text.
  OnboardingProbe probe;
  probe.setPhase(Phase::Listening);
  probe.fail(QStringLiteral("x"));
  EXPECT_FALSE(probe.finish(QStringLiteral("今天天气不错")));
  EXPECT_EQ(probe.phase(), Phase::Idle);
  EXPECT_FALSE(probe.passed());
  EXPECT_FALSE(probe.failure());

  // start() makes the probe active, and from here the same calls take effect.
  probe.start();
  probe.setPhase(Phase::Listening);
  EXPECT_EQ(probe.phase(), Phase::Listening);
  probe.setPartial(QStringLiteral("今天"));
  probe.fail(QStringLiteral("太短了"));
  EXPECT_EQ(probe.failure(), "太短了");
  EXPECT_EQ(probe.phase(), Phase::Idle);
  EXPECT_EQ(probe.partial(), "") << "what was shown while listening is no result";
  probe.setPartial(QStringLiteral("今天"));
  // The true returned here means the reading was taken, not that it passed. The failing reading at
  // the end of this test returns true as well, so passed() has to be asked separately.
  EXPECT_TRUE(probe.finish(QStringLiteral("今天天气不错")));
  EXPECT_TRUE(probe.passed());
  EXPECT_FALSE(probe.failure());
  EXPECT_EQ(probe.partial(), "今天") << "a verdict keeps the partial text";
  EXPECT_TRUE(probe.active()) << "the next reading is judged too";

  // Coming back to the page keeps the pass but clears the texts.
  probe.setActive(false);
  // Leaving the page and starting again must not cost the user the pass, because the next button
  // depends on it. Only the texts of the old reading go.
  probe.start();
  EXPECT_TRUE(probe.passed());
  EXPECT_EQ(probe.finalText(), "");
  EXPECT_EQ(probe.partial(), "");

  // A new recording clears it until the new reading is judged.
  probe.setPhase(Phase::Listening);
  EXPECT_FALSE(probe.passed());
  probe.setPhase(Phase::Processing);
  EXPECT_TRUE(probe.finish(QStringLiteral("我们开始吧")));
  EXPECT_FALSE(probe.passed());
  EXPECT_EQ(probe.finalText(), "我们开始吧");
}

// ---- the controller and the frame, on the fake core and the virtual clock

class WizardTest : public ::testing::Test {
 protected:
  // The order matters: the Qt application has to exist before any widget, and the configuration
  // directory and the fake's reply must be in place before the core is created and the model reads
  // its configuration. The model holds on to the core and the controller to the model, so they are
  // built in that order.
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(dir.isValid());
    qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());
    // A value inherited from the shell would otherwise choose the first page and override the
    // startStep that a test sets.
    qunsetenv("DORV_ONBOARDING_STEP");
    fake.replies["get_config_json"] = testing::configJson();
    core = Core::create(FakeCore::api());
    ASSERT_NE(core, nullptr);
    model = std::make_unique<AppModel>(*core, *desktop.scheduler);
    model->refreshConfig();
    controller = std::make_unique<OnboardingController>(*model, desktop.desktop);
    // Records each verdict as one string, in order. For a pass or a misread sentence the text is
    // the reading, and for an error it is the message shown to the user.
    controller->onProbeVerdict = [this](bool passed, const QString& text) {
      verdicts.push_back((passed ? "pass " : "fail ") + text.toStdString());
    };
  }
  void TearDown() override {
    // Taken down in reverse order of creation, since the controller uses the model and the model
    // uses the core.
    controller.reset();
    model.reset();
    core.reset();
    qunsetenv("DORV_CONFIG_DIR");
    qunsetenv("DORV_ONBOARDING_STEP");
  }

  // The reference is good as long as the controller keeps its window. Hiding through the title bar
  // keeps it, but finishing or choosing to do it later gives the window up for deletion, so don't
  // use the view after that.
  OnboardingView& show(int startStep = 0) {
    controller->startStep = startStep;
    controller->show();
    EXPECT_NE(controller->view(), nullptr);
    return *controller->view();
  }
  // Core calls since the last mark(), without reads.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const auto all = fake.calls();
    for (size_t i = mark_; i < all.size(); ++i) {
      // rfind with position 0 is a starts-with test. Reads are left out so that expectations list
      // just what changes the core's state: a log of get_config_json, models_list, meter_start
      // gives {"meter_start"}.
      if (all[i].rfind("get_", 0) == 0 || all[i] == "models_list" || all[i] == "list_devices") continue;
      out.push_back(all[i]);
    }
    return out;
  }
  // Remembers a position in the log and does not clear it, so earlier calls remain in
  // fake.calls().
  void mark() { mark_ = fake.calls().size(); }
  void pressReturn(OnboardingView& view) {
    // Sent straight to the view and handled before sendEvent returns, so no window focus or event
    // loop is needed.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &press);
  }
  // A reading on the probe page that the judge passes.
  void passReading() {
    // Listening first clears any earlier pass, so the pass that follows comes from this reading.
    // The probe must be active, or takeProbeResult() returns false.
    controller->probe().setPhase(Phase::Listening);
    EXPECT_TRUE(controller->takeProbeResult(QStringLiteral("今天天气不错，我们开始吧")));
  }
  bool probeActive() { return controller->probe().active(); }

  QTemporaryDir dir;
  FakeCore fake;
  platform::FakeDesktop desktop;
  std::unique_ptr<Core> core;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<OnboardingController> controller;
  std::vector<std::string> verdicts;

 private:
  size_t mark_ = 0;
};

TEST_F(WizardTest, CoreEventsReachTheProbeOnlyWhileItIsActive) {
  // False tells the caller that the dictation is not the wizard's and should take its normal way.
  // No verdict may be reported either.
  EXPECT_FALSE(controller->takeProbeResult(QStringLiteral("今天天气不错")));
  controller->probeFailed(QStringLiteral("too_short"), QString());
  controller->probePartial(QStringLiteral("今天"));
  EXPECT_EQ(controller->probe().partial(), "");
  EXPECT_TRUE(verdicts.empty());

  controller->probe().start();
  controller->probePartial(QStringLiteral("今天"));
  EXPECT_EQ(controller->probe().partial(), "今天");
  // With an empty message the shown text is built from the error code, and the next call, which
  // has a message, shows that message as it is. Both forms appear in the verdicts below.
  controller->probeFailed(QStringLiteral("too_short"), QString());
  controller->probeFailed(QStringLiteral("too_quiet"), QStringLiteral("声音太小"));
  EXPECT_EQ(controller->probe().failure(), "声音太小");

  mark();
  // A misread sentence is still consumed, and the probe stays active, so the next reading is
  // judged without another start(). Only the pass is written to the configuration.
  EXPECT_TRUE(controller->takeProbeResult(QStringLiteral("我们开始吧")));
  EXPECT_TRUE(calls().empty()) << "a failed reading records nothing";
  EXPECT_TRUE(controller->takeProbeResult(QStringLiteral("今天天气不错")));
  EXPECT_EQ(calls(), std::vector<std::string>{R"(set_config_json({"onboarding_probe_done":true}))"});
  EXPECT_EQ(verdicts, (std::vector<std::string>{"fail 识别失败（too_short）", "fail 声音太小", "fail 我们开始吧",
                                                "pass 今天天气不错"}));
}

// Without a model the stub's fixed text reached the probe while listening;
// the failure replaces it, and says where the wizard gets a model.
TEST_F(WizardTest, WithoutAModelTheProbeShowsWhatIsMissingNotTheStandInText) {
  const QString asrFailed = QStringLiteral("语音模型还没下载：打开设置 →「引擎」页，选一个模型后点「下载选中模型」。");
  // Page 2 is the probe page, and opening it activates the probe, so the events below are taken.
  OnboardingView& view = show(2);
  controller->probe().setPhase(Phase::Listening);
  controller->probePartial(QStringLiteral("测试文本：你好，Dorv。"));
  controller->probe().setPhase(Phase::Processing);
  controller->probeFailed(QStringLiteral("asr_failed"), asrFailed);
  const QString missing = QStringLiteral("还没有语音模型：回到第一步「选一个识别模型」下载一个，装好后再来试。");
  // The partial text from listening has to vanish with the failure, or the user would take it for
  // a recognised sentence.
  EXPECT_EQ(view.probePage()->shownText(), QString());
  EXPECT_EQ(view.probePage()->statusText(), missing);
  EXPECT_EQ(verdicts, std::vector<std::string>{"fail " + missing.toStdString()});

  // With an engine installed the core's words stand.
  fake.replies["models_list"] =
      R"([{"id":"sense","name":"n","engine":true,"installed":true,"active":true,"size_bytes":0,"approx_mb":1,)"
      R"("note":""}])";
  // The choice of message depends on the model list held by the AppModel, so the new reply has no
  // effect before this refresh.
  model->refreshModels();
  controller->probeFailed(QStringLiteral("asr_failed"), asrFailed);
  EXPECT_EQ(view.probePage()->statusText(), asrFailed);
}

TEST_F(WizardTest, TheWindowIsANormalFixedWindowWithItsTitle) {
  show();
  QWidget* window = controller->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->windowTitle(), "欢迎使用 Dorv");
  EXPECT_EQ(window->size(), QSize(640, 480));
  // Equal minimum and maximum sizes are what makes the window fixed.
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
  EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(window->windowType(), Qt::Window);
  // The wizard is operated by keyboard too, with Return as its next button, so it must accept the
  // focus and be activated when shown.
  EXPECT_FALSE(window->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_FALSE(window->testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(WizardTest, TheEnvironmentChoosesTheFirstPageWhenItIsAPageNumber) {
  struct Case {
    const char* env;  // null: unset
    int startStep;
    Step first;
  };
  // The variable wins if it is a whole number from 0 to 4, with an optional plus sign. Otherwise
  // startStep decides, and if that is out of range too, the model page opens. So "-1" with start 3
  // gives output, and an unset variable with start 9 gives model. Spaces, trailing letters and
  // numbers too large for an integer count as no number, and an empty value behaves like an unset
  // one.
  const Case cases[] = {
      {"2", 0, Step::probe},
      {"+3", 0, Step::output},
      {"0", 4, Step::model},
      {"7", 1, Step::mic},
      {"-1", 3, Step::output},
      {"x", 1, Step::mic},
      {"", 4, Step::polish},
      {nullptr, 2, Step::probe},
      {" 2", 0, Step::model},
      {"2x", 0, Step::model},
      {"+", 0, Step::model},
      {nullptr, 9, Step::model},
      {"99999999999999999999", 1, Step::mic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(onboarding::firstStep(c.env ? std::optional<QByteArray>(c.env) : std::nullopt, c.startStep), c.first)
        << (c.env ? c.env : "<unset>") << " start " << c.startStep;
  }

  // Read when the window first shows: 2 opens the probe page, active.
  qputenv("DORV_ONBOARDING_STEP", "2");
  OnboardingView& view = show(0);
  EXPECT_EQ(view.step(), Step::probe);
  EXPECT_TRUE(probeActive());
  EXPECT_EQ(view.titleText(), "说一句，看到字上屏");
  // The current page counts as filled, so page index 2 shows three dots.
  EXPECT_EQ(view.filledDots(), 3);
}

TEST_F(WizardTest, AnIgnoredVariableFallsBackToTheStartPage) {
  qputenv("DORV_ONBOARDING_STEP", "7");
  OnboardingView& view = show(3);
  EXPECT_EQ(view.step(), Step::output);
  // The output page needs neither microphone level nor probe, so opening directly on it must start
  // neither.
  EXPECT_FALSE(probeActive());
  EXPECT_FALSE(model->meterActive());
  EXPECT_EQ(view.nextButton()->text(), "下一步");
  EXPECT_TRUE(view.backButton()->isVisible());
}

TEST_F(WizardTest, TheMeterRunsOnlyOnTheMicrophonePageAndTheProbeOnlyOnTheProbePage) {
  OnboardingView& view = show(0);
  EXPECT_EQ(view.step(), Step::model);
  EXPECT_FALSE(view.backButton()->isVisible());
  EXPECT_EQ(view.titleText(), "选一个识别模型");
  mark();

  view.next();  // → microphone
  EXPECT_EQ(view.step(), Step::mic);
  EXPECT_TRUE(model->meterActive());
  EXPECT_FALSE(probeActive());
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_start"});
  EXPECT_EQ(view.subtitleText(), "这一步只是确认能收到声音，不保存也不上传。没反应就换个设备或检查系统权限。");

  mark();
  view.next();  // → probe: meter off and probe on in one step
  EXPECT_EQ(view.step(), Step::probe);
  EXPECT_FALSE(model->meterActive());
  EXPECT_TRUE(probeActive());
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_stop"});

  // Needed to get any further: next() does nothing on the probe page without a pass.
  passReading();
  view.next();  // → output
  EXPECT_FALSE(probeActive());
  EXPECT_FALSE(model->meterActive());
  view.back();
  EXPECT_TRUE(probeActive());
  view.back();  // → microphone again
  EXPECT_TRUE(model->meterActive());
  EXPECT_FALSE(probeActive());
  view.back();  // → model
  EXPECT_FALSE(model->meterActive());
  mark();
  view.next();
  // Exactly one start is expected. A second one, or a stop left over from the earlier visit, would
  // show up in this list.
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_start"}) << "the meter starts again";
}

TEST_F(WizardTest, NextWaitsForAPassOnTheProbePageAndReturnFollowsIt) {
  OnboardingView& view = show(1);
  pressReturn(view);  // Return is the next button
  ASSERT_EQ(view.step(), Step::probe);
  EXPECT_FALSE(view.nextButton()->isEnabled());
  pressReturn(view);
  // The action is guarded itself, not just the disabled button, because Return and direct calls do
  // not go through a mouse click.
  view.next();
  EXPECT_EQ(view.step(), Step::probe) << "neither Return nor the action moves on before a pass";

  controller->probe().setPhase(Phase::Listening);
  EXPECT_TRUE(controller->takeProbeResult(QStringLiteral("我们开始吧")));
  EXPECT_FALSE(view.nextButton()->isEnabled());
  passReading();
  EXPECT_TRUE(view.nextButton()->isEnabled());

  // Back and forth keeps the pass.
  view.back();
  view.next();
  EXPECT_EQ(view.step(), Step::probe);
  EXPECT_TRUE(view.nextButton()->isEnabled());
  pressReturn(view);
  EXPECT_EQ(view.step(), Step::output);

  // A new recording on the page takes the pass away again.
  view.back();
  // Starting is enough to withdraw the pass. The button must not stay enabled in the time before
  // the phase reaches Listening.
  controller->probe().setPhase(Phase::Starting);
  EXPECT_FALSE(view.nextButton()->isEnabled());
}

TEST_F(WizardTest, ReturnInATextFieldDoesNotMoveOn) {
  OnboardingView& view = show(0);
  auto* field = new QLineEdit(view.modelPage());
  field->show();
  field->setFocus();
  // The key goes to the field, not to the view. Qt passes a key event that a widget ignores on to
  // its parent, which is how a Return typed here could reach the wizard's own handler.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(view.step(), Step::model);
}

TEST_F(WizardTest, LaterMarksOnboardingDoneAndClosesWithoutFinishing) {
  int finished = 0;
  controller->onFinish = [&] { ++finished; };
  OnboardingView& view = show(1);
  ASSERT_TRUE(model->meterActive());
  mark();
  view.cancelButton()->click();
  // The meter stops before the configuration is written, and onboarding_probe_done is not set.
  // That leaves the next launch able to open on the probe page.
  EXPECT_EQ(calls(), (std::vector<std::string>{"meter_stop", R"(set_config_json({"onboarding_done":true}))"}));
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(controller->window(), nullptr);
  EXPECT_FALSE(probeActive());
}

TEST_F(WizardTest, StartOnTheLastPageFinishesAndCloses) {
  std::vector<std::string> order;
  controller->onFinish = [&] {
    order.push_back("finish");
    EXPECT_NE(controller->window(), nullptr) << "the window closes after onFinish";
  };
  OnboardingView& view = show(4);
  ASSERT_EQ(view.nextButton()->text(), "开始使用");
  mark();
  // A QPointer turns null when its object is destroyed, which lets the test tell a window that was
  // merely let go from one that was deleted.
  QPointer<QWidget> window = controller->window();
  view.nextButton()->click();
  EXPECT_EQ(order, std::vector<std::string>{"finish"});
  EXPECT_EQ(calls(), std::vector<std::string>{R"(set_config_json({"onboarding_done":true}))"});
  EXPECT_EQ(controller->window(), nullptr);
  // The clicked button belongs to the window, so deleting it during the click would destroy the
  // sender in the middle of its own signal. The deletion is therefore deferred, and the test has
  // to deliver it by hand because no event loop runs here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull()) << "the window is deleted once its click is over";
}

TEST_F(WizardTest, TheTitleBarCloseOnlyHidesTheWindowAndStopsProbeAndMeter) {
  OnboardingView& view = show(2);
  ASSERT_TRUE(probeActive());
  QWidget* window = controller->window();
  mark();
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(controller->window(), window) << "kept for the next show";
  EXPECT_FALSE(probeActive());
  // Closing by the title bar is no decision: neither onboarding flag is written. No meter_stop
  // appears either, since the meter does not run on the probe page.
  EXPECT_TRUE(calls().empty()) << "neither finish nor cancel ran";

  view.go(Step::mic, false);
  window->show();
  EXPECT_TRUE(model->meterActive());
  window->close();
  EXPECT_FALSE(model->meterActive());

  controller->show();
  EXPECT_EQ(controller->window(), window);
  // startStep is still 2, so showing an existing window does not choose a first page again.
  EXPECT_EQ(view.step(), Step::mic) << "the same page comes back";
  EXPECT_TRUE(model->meterActive());
}

// The application quitting closes every window; a refused close would
// cancel the quit.
TEST_F(WizardTest, AQuitIsNotRefused) {
  show();
  QWidget* window = controller->window();
  // A close event starts out accepted, and a handler refuses it by calling ignore(). Sending it
  // directly shows the handler's answer itself.
  QCloseEvent close;
  QCoreApplication::sendEvent(window, &close);
  EXPECT_TRUE(close.isAccepted());
}

TEST_F(WizardTest, TheTickReachesTheMicrophonePageOnly) {
  // Shown with the level steady under the threshold: the warning comes at
  // the first tick 3 s after the page was entered.
  OnboardingView& view = show(1);
  // The level 0.009 is just under the limit, and 0.01 further down already clears the warning, so
  // the limit itself counts as sound. The second value of 0.02 does not hold the warning off.
  model->updateMeter(0.009, 0.02);
  desktop.scheduler->advance(2.75);
  EXPECT_FALSE(view.micPage()->quietWarn());
  desktop.scheduler->advance(0.25);
  EXPECT_TRUE(view.micPage()->quietWarn());
  model->updateMeter(0.01, 0.02);
  EXPECT_FALSE(view.micPage()->quietWarn());

  // Leaving to the model page and coming back restarts meter and warning.
  model->updateMeter(0.0, 0.0);
  desktop.scheduler->advance(3.5);
  ASSERT_TRUE(view.micPage()->quietWarn());
  view.back();
  EXPECT_FALSE(model->meterActive());
  // Time spent on another page must not count. After coming back, a full 3 s are needed again:
  // 2.75 s gives no warning, and another 0.25 s does.
  desktop.scheduler->advance(5);
  mark();
  view.next();
  EXPECT_EQ(calls(), std::vector<std::string>{"meter_start"});
  EXPECT_FALSE(view.micPage()->quietWarn());
  desktop.scheduler->advance(2.75);
  EXPECT_FALSE(view.micPage()->quietWarn());
  desktop.scheduler->advance(0.25);
  EXPECT_TRUE(view.micPage()->quietWarn());
}

// ---- the launch's decision

class WizardLaunch : public testing::DelegateTest {
 protected:
  void TearDown() override {
    qunsetenv("DORV_ONBOARDING_STEP");
    DelegateTest::TearDown();
  }
  // The mini window is created on demand or not at all, so a null pointer counts as not shown.
  bool miniShown() const { return app->mini && app->mini->isVisible(); }
};

TEST_F(WizardLaunch, TheWizardOpensAfterASecondInsteadOfTheMiniWindow) {
  struct Case {
    QJsonObject config;
    QStringList args;
    std::optional<int> startStep;  // none: no wizard
  };
  const QJsonObject done{{"onboarding_done", true}, {"onboarding_probe_done", true}};
  // Without options, an unfinished setup starts at 0, a finished one whose probe never passed
  // starts at 2, and with both flags set no wizard comes. The onboarding options open it even
  // then, on page 0, on the page named, or on page 2 for the self-test. A request to show the
  // settings wins over all of that.
  const Case cases[] = {
      {{}, {}, 0},
      {{{"onboarding_done", true}}, {}, 2},
      {{{"onboarding_probe_done", true}}, {}, 0},
      {done, {}, std::nullopt},
      {done, {"--onboarding"}, 0},
      {done, {"--onboarding-step=3"}, 3},
      {{{"onboarding_done", true}}, {"--onboarding-step", "1"}, 1},
      {done, {"--onboarding-selftest"}, 2},
      {{}, {"--show-settings"}, std::nullopt},
      {{}, {"--show-settings=hotwords", "--onboarding"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString() + " " + QJsonDocument(c.config).toJson().toStdString());
    QJsonObject config = c.config;
    // Switched on in each case, so that a missing mini window can only be due to the wizard.
    config["mini_window"] = true;
    launch(config, c.args);
    if (!c.startStep) {
      EXPECT_EQ(app->onboarding, nullptr);
      EXPECT_TRUE(miniShown());
    } else {
      ASSERT_NE(app->onboarding, nullptr);
      EXPECT_EQ(app->onboarding->startStep, *c.startStep);
      EXPECT_FALSE(miniShown());
      // The window must not exist at 0.55 s and must be there at 0.65 s. The tests below advance
      // 0.6 s to get it.
      desktop.scheduler->advance(0.55);
      EXPECT_EQ(app->onboarding->window(), nullptr);
      desktop.scheduler->advance(0.1);
      ASSERT_NE(app->onboarding->window(), nullptr);
      EXPECT_TRUE(app->onboarding->window()->isVisible());
      EXPECT_EQ(static_cast<int>(app->onboarding->view()->step()), *c.startStep);
      EXPECT_FALSE(miniShown());
    }
    // Each round needs a complete shutdown, because the next launch() builds a new application on
    // the same fixture.
    app->applicationWillTerminate();
    app.reset();
  }
}

// Quitting on the microphone page: the meter stops before the core goes.
TEST_F(WizardLaunch, TerminationStopsTheMeterBeforeFreeingTheCore) {
  qputenv("DORV_ONBOARDING_STEP", "1");
  launch();
  desktop.scheduler->advance(0.6);
  ASSERT_TRUE(app->model->meterActive());
  app->applicationWillTerminate();
  const auto all = fake.calls();
  const auto stop = std::find(all.begin(), all.end(), "meter_stop");
  // Compares positions in the call log. If meter_stop were missing, find would return the end,
  // whose position is not less than any other, and the check would fail.
  EXPECT_LT(stop - all.begin(), std::find(all.begin(), all.end(), "core_free") - all.begin())
      << ::testing::PrintToString(all);
}

TEST_F(WizardLaunch, TheSelfTestOptionJudgesTheScriptedCasesFirst) {
  ::testing::internal::CaptureStdout();
  // The output is captured around the launch because the cases are judged during it, before the
  // clock moves and the wizard's window opens.
  launch({}, {"--onboarding-selftest"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("PROBE 例句去标点 11 字，阈值 0.5\nONBOARDING SELFTEST 判定函数 OK\n"), std::string::npos) << out;
  EXPECT_TRUE(app->onboardingSelftest);
}

TEST_F(WizardLaunch, LaterThenTheNextLaunchOpensOnTheProbePage) {
  launch({{"mini_window", true}});
  desktop.scheduler->advance(0.6);
  mark();
  app->onboarding->view()->cancelButton()->click();
  const auto made = calls();
  // Searched for among the calls instead of compared with the whole list, so other calls made by
  // the application don't matter here.
  EXPECT_NE(std::find(made.begin(), made.end(), R"(set_config_json({"onboarding_done":true}))"), made.end());
  EXPECT_FALSE(miniShown());
  EXPECT_EQ(app->onboarding->window(), nullptr);
  app->applicationWillTerminate();
  app.reset();

  // The second launch is given by hand the flag that the first one stored. With the probe flag
  // still missing, that leads to page 2.
  launch({{"onboarding_done", true}});
  EXPECT_EQ(app->onboarding->startStep, 2);
}

// While the probe page shows, the dictation ends in the wizard: the capsule
// and the status menu's error stay quiet and nothing is inserted.
TEST_F(WizardLaunch, TheProbeTakesTheDictationWhileItsPageShows) {
  // With setup done but no pass stored, the wizard opens on the probe page. The keystroke mode
  // makes any text that got past the probe visible in the fake key synthesiser.
  launch({{"onboarding_done", true}, {"insert_mode", "keystroke"}});
  desktop.scheduler->advance(0.6);
  OnboardingProbe& probe = app->onboarding->probe();
  ASSERT_TRUE(probe.active());
  const QString detailBefore = detail();

  state("listening");
  EXPECT_EQ(probe.phase(), Phase::Listening);
  EXPECT_EQ(app->overlay->currentPhase(), Phase::Idle) << "the capsule stays away";
  // The mini window's state still follows the dictation. Only the capsule is held back.
  EXPECT_EQ(app->mini->state().phase(), Phase::Listening);
  event(R"({"type":"partial_text","payload":{"text":"今天天"}})");
  EXPECT_EQ(probe.partial(), "今天天");
  EXPECT_EQ(app->overlay->view() ? app->overlay->view()->partial : QString(), "");
  event(R"({"type":"error","payload":{"code":"too_short","message":""}})");
  EXPECT_EQ(probe.failure(), "识别失败（too_short）");
  EXPECT_EQ(detail(), detailBefore) << "the status menu shows no error";

  state("listening");
  mark();
  event(R"({"type":"result","payload":{"text":"今天天气不错，我们开始吧","latency_ms":300}})");
  event(R"({"type":"submit_request","payload":{"task_id":"t1","text":"今天天气不错，我们开始吧","mode":"keystroke"}})");
  // Gives an insertion that was wrongly scheduled the time to run, so that the empty field below
  // means something.
  desktop.scheduler->advance(2);
  EXPECT_TRUE(probe.passed());
  // The submit request is answered with ok although nothing is typed, so for the core the task is
  // completed. The pass is stored first, when the result arrives, before the submit request.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{R"(set_config_json({"onboarding_probe_done":true}))", "submit_result(t1,ok,)"}));
  EXPECT_EQ(desktop.keySynth->field, "") << "nothing typed";
  EXPECT_TRUE(desktop.keySynth->typed.empty());
  EXPECT_EQ(detail(), detailBefore);

  // Off the probe page the dictation is inserted again.
  app->onboarding->view()->go(Step::output, false);
  state("listening");
  EXPECT_EQ(app->overlay->currentPhase(), Phase::Listening);
  event(R"({"type":"submit_request","payload":{"task_id":"t2","text":"你好","mode":"keystroke"}})");
  desktop.scheduler->advance(2);
  // The same kind of request is typed now, which shows that the silence before came from the
  // active probe and not from the setup of the test.
  EXPECT_EQ(desktop.keySynth->field, "你好");
}

TEST_F(WizardLaunch, StartUsingShowsTheMiniWindowAndRemembersIt) {
  // Starts with the mini window switched off, so its appearance and the stored true can only come
  // from the last button.
  launch({{"mini_window", false}});
  desktop.scheduler->advance(0.6);
  OnboardingView* view = app->onboarding->view();
  ASSERT_NE(view, nullptr);
  view->go(Step::polish, false);
  mark();
  view->nextButton()->click();
  // The order is fixed: the wizard is recorded as done before the mini window's setting is stored.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"(set_config_json({"onboarding_done":true}))",
                                               R"(set_config_json({"mini_window":true}))"}));
  EXPECT_TRUE(miniShown());
  EXPECT_EQ(app->onboarding->window(), nullptr);
}

}  // namespace
}  // namespace dorv
