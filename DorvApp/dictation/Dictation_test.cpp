/*
 * Sends core events as JSON into a launched application that runs on fakes, and checks what comes
 * out at the far end: the status menu, the capsule, the model, the log, standard output, the
 * clipboard and the calls made to the core. Each test launches first, because the events need the
 * whole road and its connected windows. Where an insertion takes time, the fake scheduler is moved
 * on by hand. Marker texts such as <before> are planted ahead of an event, so that a line left
 * alone can be told from one that was rewritten.
 */
#include <gtest/gtest.h>
#include <QAction>

#include "testing/DelegateTestSupport.h"

namespace dorv {
namespace {

using Calls = std::vector<std::string>;
// The sign is followed by U+FE0E, the selector that asks for text rather than emoji presentation.
// The comparisons are exact, so both code points count.
const QString kWarn = QStringLiteral("\u26A0\uFE0E ");

class DictationEventsTest : public testing::DelegateTest {
 protected:
  // The capsule's view, which exists from its first showing on.
  CapsuleView& capsule() {
    if (!app->overlay->view()) app->overlay->show();
    return *app->overlay->view();
  }
  // Runs `f` and returns what it printed on standard output.
  std::string stdoutOf(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time, so `f` must not call stdoutOf() itself.
    f();
    return ::testing::internal::GetCapturedStdout();
  }
};

// The same events run once with the switch off and once with it on. In privacy mode the capsule
// may show a count but no text, and the recent entry stays hidden.
TEST_F(DictationEventsTest, AResultShowsItsTextOrOnlyItsCountInPrivacyMode) {
  for (bool privacy : {false, true}) {
    launch({{"privacy_mode", privacy}});
    state("listening");
    // The blanks are part of the test: two spaces, six characters and a line feed make the count
    // 9, and the capsule keeps them, while the recent entry shows the text trimmed. The latency of
    // 812.6 ms is rounded to 813.
    event(R"({"type":"result","payload":{"text":"  你好，世界。\n","latency_ms":812.6,"decode_ms":90}})");
    EXPECT_EQ(detail(), "已识别 9 字，正在上屏…") << privacy;
    EXPECT_EQ(app->status->latencyItem->text(), "上次：松手→出字 813ms");
    EXPECT_TRUE(app->status->latencyItem->isVisible());
    if (privacy) {
      EXPECT_EQ(capsule().redacted, "已上屏 9 字 · 隐私模式不显示内容");
      EXPECT_TRUE(capsule().partial.isEmpty());
      EXPECT_FALSE(app->status->recentItem->isVisible());
    } else {
      EXPECT_EQ(capsule().partial, "  你好，世界。\n");
      EXPECT_EQ(app->status->recentItem->text(), "最近：你好，世界。");
      EXPECT_TRUE(app->status->recentItem->isVisible());
    }
    EXPECT_TRUE(fake.called("get_history"));
    // Partial texts follow the same switch.
    event(R"({"type":"partial_text","payload":{"text":"你好"}})");
    if (privacy) {
      EXPECT_EQ(capsule().redacted, "识别中…（隐私模式）");
    } else {
      EXPECT_EQ(capsule().partial, "你好");
    }
    // Ends and frees this pass's application before the next pass launches one with the other
    // setting.
    app->applicationWillTerminate();
    app.reset();
  }
}

// Each row gives one event and its three traces. An error without a message shows its code, a code
// that merely starts with partial_result gets the capsule's retry hint, and submit_timeout tells
// on the detail line where the text can be found. Of the two notices, record_limit reaches the
// capsule and polish_failed only the detail line.
TEST_F(DictationEventsTest, ErrorsAndNoticesReachTheCapsuleTheMenuAndTheLog) {
  launch();
  struct Case {
    const char* json;
    QString capsule;  // empty: unchanged
    QString detail;
    std::string log;
  };
  const Case cases[] = {
      {R"({"type":"error","payload":{"code":"mic_open_failed","message":""}})", "mic_open_failed",
       kWarn + "mic_open_failed", "[dorv] 错误 mic_open_failed: \n"},
      {R"({"type":"error","payload":{"code":"partial_result_2","message":"第 2 段没识别出来"}})",
       "有段落没识别成功，已上屏其余部分 · Ctrl+R 重试", kWarn + "第 2 段没识别出来",
       "[dorv] 错误 partial_result_2: 第 2 段没识别出来\n"},
      {R"({"type":"error","payload":{"code":"submit_timeout","message":"应用没回应"}})", "应用没回应",
       "没能上屏：应用没回应。文字已保存，菜单「复制上次结果」可取回", "[dorv] 错误 submit_timeout: 应用没回应\n"},
      {R"({"type":"notice","payload":{"code":"record_limit","message":"已到 120 秒上限"}})", "已到 120 秒上限",
       "已到 120 秒上限", "[dorv] 提示 record_limit: 已到 120 秒上限\n"},
      {R"({"type":"notice","payload":{"code":"polish_failed","message":"润色超时，已用原文"}})", "",
       "润色超时，已用原文", "[dorv] 提示 polish_failed: 润色超时，已用原文\n"},
  };
  for (const Case& c : cases) {
    // Every row starts from the same planted state, so no row can pass on what the row before it
    // left behind.
    capsule().partial = QStringLiteral("<before>");
    capsule().message.reset();
    app->status->setDetail(QStringLiteral("<before>"));
    clearLog();
    event(c.json);
    // Reads the capsule's message if one was set and its partial text otherwise. With the message
    // reset above, <before> can come back only if the event set neither.
    EXPECT_EQ(capsule().message.value_or(capsule().partial),
              c.capsule.isEmpty() ? QStringLiteral("<before>") : c.capsule)
        << c.json;
    EXPECT_EQ(detail(), c.detail) << c.json;
    EXPECT_EQ(logged(), c.log) << c.json;
  }
  // A notice without a message is only logged.
  app->status->setDetail(QStringLiteral("<before>"));
  clearLog();
  event(R"({"type":"notice","payload":{"code":"vad_warmup"}})");
  EXPECT_EQ(detail(), "<before>");
  EXPECT_EQ(logged(), "[dorv] 提示 vad_warmup: \n");
  // None of these errors and notices may end the process.
  EXPECT_TRUE(exits.empty());
}

TEST_F(DictationEventsTest, PendingRetriedAndFailedTextsOfferTheClipboard) {
  launch();
  // The count and the text disagree on purpose: the payload's 12 is shown, not the length of the
  // one-character text. The next event has no count, so the text's own 6 characters are used.
  event(R"({"type":"pending_result","payload":{"chars":12,"text":"短"}})");
  EXPECT_EQ(detail(), "上次有 12 字没确认上屏，已放进「复制上次结果」");
  EXPECT_EQ(app->model->toast(), "上次有 12 字没上屏，菜单可取回");
  event(R"({"type":"pending_result","payload":{"text":"你好，世界。"}})");
  EXPECT_EQ(detail(), "上次有 6 字没确认上屏，已放进「复制上次结果」");

  event(R"({"type":"segment_retry_started","payload":{"index":2}})");
  EXPECT_EQ(detail(), "正在重跑第 2 段…");
  // Plants a text of the user's, so the empty segment result can be seen to leave the clipboard
  // alone. The detail line also keeps the retry message until a result with text arrives.
  desktop.clipboard->writeByOther(QStringLiteral("用户的"));
  event(R"({"type":"segment_result","payload":{"index":2,"chars":0,"text":""}})");
  EXPECT_EQ(desktop.clipboard->text(), "用户的") << "an empty text leaves the clipboard";
  EXPECT_EQ(detail(), "正在重跑第 2 段…");
  event(R"({"type":"segment_result","payload":{"index":2,"chars":4,"text":"第二段话"}})");
  EXPECT_EQ(desktop.clipboard->text(), "第二段话");
  EXPECT_EQ(detail(), "第 2 段重新识别好了（4 字），已复制到剪贴板");

  // The failed-segment entries retry through the delegate.
  event(R"({"type":"failed_segments","payload":{"indexes":[1,3]}})");
  ASSERT_TRUE(app->status->retrySegmentHandler);
  EXPECT_TRUE(app->status->failedSegmentsItem->isVisible());
  // The comparison below is with the complete list of calls, so those made during the launch must
  // be left out of it.
  mark();
  app->status->retrySegmentHandler(3);
  EXPECT_EQ(calls(), (Calls{"retry_segment(3)"}));
  // A refused retry shows the core's own error text. Once that is reset below, the line falls back
  // to the status code, here -4.
  fake.status = DORV_ERR_UNAVAILABLE;
  fake.error = "这段音频已经丢了";
  app->dictation->retrySegment(1);
  EXPECT_EQ(detail(), "这段音频已经丢了");
  fake.error.reset();
  app->dictation->retrySegment(1);
  EXPECT_EQ(detail(), "这段没法重试（错误码 -4）");
}

TEST_F(DictationEventsTest, ASubmitRequestIsInsertedAndReportedBack) {
  launch({{"insert_mode", "keystroke"}});
  clearLog();
  event(R"({"type":"submit_request","payload":{"task_id":"t7","text":"你好，世界。","mode":"keystroke"}})");
  EXPECT_EQ(app->dictation->keyCounts().submits, 1);
  // rfind() with position 0 can match only at the start, so this checks the first log line and
  // lets others follow.
  EXPECT_EQ(logged().rfind("[dorv] submit_request task=t7 mode=keystroke len=6\n", 0), 0u) << logged();
  // The keystrokes go through the fake scheduler, so neither the field nor the report to the core
  // is looked at before time has moved on.
  desktop.scheduler->advance(2);
  EXPECT_EQ(desktop.keySynth->field, "你好，世界。");
  EXPECT_TRUE(fake.called("submit_result(t7,ok,)")) << ::testing::PrintToString(fake.calls());
  EXPECT_EQ(detail(), "已上屏（6 字）");

  // Killed on request before anything is inserted.
  qputenv("DORV_KILL_ON_SUBMIT", "1");
  event(R"({"type":"submit_request","payload":{"task_id":"t8","text":"不该上屏","mode":"keystroke"}})");
  qunsetenv("DORV_KILL_ON_SUBMIT");
  desktop.scheduler->advance(2);
  // The kill is only counted here and the test runs on, which lets it check that the second
  // request was neither counted as a submit nor typed into the field.
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(app->dictation->keyCounts().submits, 1);
  EXPECT_EQ(desktop.keySynth->field, "你好，世界。");
}

// Calls the end of an insertion directly, so that all three results can be produced without an
// injector that really fails. Only ok leaves the user's clipboard alone; the other two put the
// text there and print a line with the reason.
TEST_F(DictationEventsTest, TheInsertionsOutcomeGoesToTheCoreTheClipboardTheMenuAndStdout) {
  launch();
  struct Case {
    Injector::Result result;
    const char* status;
    QString detail;
    std::string out;
    bool onClipboard;
  };
  const Case cases[] = {
      {Injector::Result::ok, "ok", "已上屏（6 字）", "", false},
      {Injector::Result::unknown, "unknown", "粘贴没确认成功：已复制到剪贴板，也可从菜单取回",
       "[dorv] unknown 已复制到剪贴板 why=读不回输入框\n", true},
      {Injector::Result::undelivered, "undelivered", "没上屏（读不回输入框）：已复制到剪贴板，也可从菜单取回",
       "[dorv] undelivered 已复制到剪贴板 why=读不回输入框\n", true},
  };
  for (const Case& c : cases) {
    desktop.clipboard->writeByOther(QStringLiteral("用户的"));
    mark();
    const std::optional<QString> why =
        c.result == Injector::Result::ok ? std::nullopt : std::optional<QString>(QStringLiteral("读不回输入框"));
    const std::string out = stdoutOf([&] { app->dictation->insertionFinished("t1", "你好，世界。", why, c.result); });
    // The reason travels to the core as the third argument, which is empty after a success.
    const std::string detailSent = c.result == Injector::Result::ok ? "" : "读不回输入框";
    EXPECT_EQ(calls(), (Calls{"submit_result(t1," + std::string(c.status) + "," + detailSent + ")"}));
    EXPECT_EQ(desktop.clipboard->text(), c.onClipboard ? "你好，世界。" : "用户的") << c.status;
    EXPECT_EQ(detail(), c.detail);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(DictationEventsTest, DownloadsPrintEverySixtyFourMebibytesAndTheirEnd) {
  launch();
  const std::string out = stdoutOf([&] {
    const double mib = 1048576;
    // Reports at 10 and 100 MiB print nothing. The one at 64.5 MiB does print, as the second
    // 64/200 line, so a multiple of 64 can appear twice when reports come close together.
    for (double received : {0.0, 10 * mib, 64 * mib, 64.5 * mib, 100 * mib, 128 * mib}) {
      event(R"({"type":"model_progress","payload":{"id":"sense","received":)" + std::to_string(received) +
            R"(,"total":)" + std::to_string(200 * mib) + "}}");
    }
    // A total of 0 means there is no size to measure against, and the expected output has no line
    // for it.
    event(R"({"type":"model_progress","payload":{"id":"vad","received":0,"total":0}})");
  });
  EXPECT_EQ(out,
            "MODELPROGRESS sense 0/200 MB\n"
            "MODELPROGRESS sense 64/200 MB\n"
            "MODELPROGRESS sense 64/200 MB\n"
            "MODELPROGRESS sense 128/200 MB\n");
  ASSERT_EQ(app->model->pulling().count("sense"), 1u);
  EXPECT_EQ(app->model->pulling().at("sense").phase, "downloading");

  EXPECT_EQ(stdoutOf([&] { event(R"({"type":"model_done","payload":{"id":"sense","path":"/m/sense"}})"); }),
            "MODELDONE sense\n");
  EXPECT_EQ(app->model->pulling().count("sense"), 0u);
  EXPECT_EQ(app->testModes->pullVerdict(), "PULLTEST OK sense /m/sense");
  EXPECT_EQ(app->model->toast(), "模型已装好，可在引擎列表里切换");
  // This event has no message, so the verdict and the detail line both use the general failure
  // text.
  event(R"({"type":"model_failed","payload":{"id":"vad"}})");
  EXPECT_EQ(app->model->pulling().count("vad"), 0u);
  EXPECT_EQ(app->testModes->pullVerdict(), "PULLTEST FAIL vad 下载失败");
  EXPECT_EQ(detail(), kWarn + "下载失败");
}

TEST_F(DictationEventsTest, ConfigurationChangesFollowThePrivacySwitch) {
  launch();
  CapsuleView& view = capsule();
  event(R"({"type":"meter","payload":{"rms":0.25,"peak":0.5}})");
  // The level follows the rms of 0.25, not the peak of 0.5.
  EXPECT_FLOAT_EQ(view.level, 0.25f);
  // The reply is changed before the event is sent, so settings read back while it is handled are
  // already the new ones.
  fake.replies["get_config_json"] = testing::configJson({{"privacy_mode", true}});
  clearLog();
  event(R"({"type":"config_changed","payload":{"toml":"privacy_mode = true\n# 隐私"}})");
  EXPECT_TRUE(app->dictation->privacyOn());
  // The size is in UTF-8 bytes: 22 ASCII bytes, line feed included, and two Chinese characters of
  // three bytes each make 28.
  EXPECT_EQ(logged(), "[dorv] 配置已更新（28 字节）\n");
  // A correction learned in privacy mode is dropped.
  app->status->setDetail(QString());
  app->dictation->suggestionLearned({QStringLiteral("在见"), QStringLiteral("再见")});
  EXPECT_TRUE(app->model->suggestions().empty());
  EXPECT_EQ(detail(), "");
  fake.replies["get_config_json"] = testing::configJson();
  event(R"({"type":"config_changed","payload":{"toml":""}})");
  // The same correction as before is accepted now, so dropping it in privacy mode left nothing
  // behind that would block it.
  app->dictation->suggestionLearned({QStringLiteral("在见"), QStringLiteral("再见")});
  EXPECT_EQ(app->model->suggestions().size(), 1u);
  EXPECT_EQ(detail(), "学到一个改法：「在见」→「再见」，设置 → 热词里可采纳");
}

// The core sends only the phases it knows: a word from a newer core reaches
// no window and leaves the road where it was.
TEST_F(DictationEventsTest, AnUnknownPhaseWordChangesNothing) {
  launch();
  state("listening");
  // The Esc tap has to exist before the unknown word arrives, or the check after it would prove
  // nothing. Losing it there would leave a running recording that Esc cannot cancel.
  ASSERT_NE(app->dictation->escTap(), nullptr);
  app->status->setDetail(QStringLiteral("<before>"));
  state("paused");
  EXPECT_EQ(app->dictation->phase(), Phase::Listening);
  EXPECT_EQ(app->status->stateItem->text(), "在听…（松开结束）");
  EXPECT_EQ(app->mini->state().phase(), Phase::Listening);
  EXPECT_EQ(app->overlay->currentPhase(), Phase::Listening);
  EXPECT_NE(app->dictation->escTap(), nullptr);
  EXPECT_EQ(detail(), "<before>");
}

}  // namespace
}  // namespace dorv
