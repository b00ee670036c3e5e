/*
 * Feeds JSON texts to CoreEvent::fromJson() and checks the kind, phase, envelope numbers and
 * payload accessors that come out. Two tables cover the event words and the phase words, each with
 * near misses that must not match. The last test covers texts that fail to parse, a complete
 * event, a bare one and payloads with values of the wrong type. Most inputs are built by
 * envelope(), the irregular ones written out as raw JSON.
 */
#include "CoreEvent.h"

#include <gtest/gtest.h>

#include <string>

namespace dorv {
namespace {

// Both arguments are pasted in unescaped: `type` must not contain quotes or backslashes, and
// `payload` must itself be valid JSON. The fixed numbers 7, 2 and 3 differ from one another, so
// that a mix-up of seq, session and generation shows in the last test.
std::string envelope(const std::string& type, const std::string& payload = "{}") {
  return R"({"schema":1,"type":")" + type + R"(","seq":7,"session":2,"generation":3,"payload":)" + payload + "}";
}

// Every word the core sends has its kind; a word the shell does not know
// (or a type that is no text) is Unknown, never another kind.
TEST(CoreEventTest, EveryEventWordHasItsKind) {
  // A new EventKind needs a row here as well as in kKinds. "States" guards against matching by
  // prefix, and "" against an empty word hitting a row.
  const std::pair<const char*, EventKind> table[] = {
      {"state", EventKind::State},
      {"partial_text", EventKind::PartialText},
      {"result", EventKind::Result},
      {"submit_request", EventKind::SubmitRequest},
      {"error", EventKind::Error},
      {"notice", EventKind::Notice},
      {"pending_result", EventKind::PendingResult},
      {"meter", EventKind::Meter},
      {"failed_segments", EventKind::FailedSegments},
      {"segment_retry_started", EventKind::SegmentRetryStarted},
      {"segment_result", EventKind::SegmentResult},
      {"stats", EventKind::Stats},
      {"history_changed", EventKind::HistoryChanged},
      {"hotwords_changed", EventKind::HotwordsChanged},
      {"config_changed", EventKind::ConfigChanged},
      {"model_progress", EventKind::ModelProgress},
      {"model_done", EventKind::ModelDone},
      {"model_failed", EventKind::ModelFailed},
      {"States", EventKind::Unknown},
      {"worker_panic", EventKind::Unknown},
      {"", EventKind::Unknown},
  };
  for (const auto& [word, kind] : table) {
    const auto e = CoreEvent::fromJson(QByteArray::fromStdString(envelope(word)));
    // Stops the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(e) << word;
    EXPECT_EQ(e->kind, kind) << word;
    // Holds for the "state" row too, since the default payload {} has no phase word.
    EXPECT_EQ(e->phase, std::nullopt) << word;
  }
  // A type or payload of the wrong JSON type still gives an event, not a parse failure.
  EXPECT_EQ(CoreEvent::fromJson(R"({"type":5,"payload":[1]})")->kind, EventKind::Unknown);
  EXPECT_EQ(CoreEvent::fromJson(R"({"seq":"5"})")->kind, EventKind::Unknown);
}

TEST(CoreEventTest, AStateEventCarriesItsPhaseAndOnlyAKnownOne) {
  // The last four rows keep the event but give no phase: an unknown word, a wrong case, a number
  // and an absent key.
  const std::pair<const char*, std::optional<Phase>> table[] = {
      {R"({"phase":"idle"})", Phase::Idle},
      {R"({"phase":"starting"})", Phase::Starting},
      {R"({"phase":"listening"})", Phase::Listening},
      {R"({"phase":"processing"})", Phase::Processing},
      {R"({"phase":"inserting"})", Phase::Inserting},
      {R"({"phase":"paused"})", std::nullopt},
      {R"({"phase":"Idle"})", std::nullopt},
      {R"({"phase":1})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [payload, phase] : table) {
    const auto e = CoreEvent::fromJson(QByteArray::fromStdString(envelope("state", payload)));
    ASSERT_TRUE(e) << payload;
    EXPECT_EQ(e->phase, phase) << payload;
    if (phase) {
      EXPECT_EQ(phaseName(*phase), e->string(QStringLiteral("phase")));
    }
  }
  // A phase word in another kind of event is no phase.
  EXPECT_EQ(CoreEvent::fromJson(envelope("model_progress", R"({"phase":"idle"})").c_str())->phase, std::nullopt);
  // Each phase must survive the trip to its word and back. Idle is the one phase for which both
  // isRecording() and isWorking() are false.
  for (Phase p : {Phase::Idle, Phase::Starting, Phase::Listening, Phase::Processing, Phase::Inserting}) {
    EXPECT_EQ(parsePhase(phaseName(p)), p);
    EXPECT_EQ(isRecording(p), p == Phase::Starting || p == Phase::Listening);
    EXPECT_EQ(isWorking(p), p == Phase::Processing || p == Phase::Inserting);
  }
}

TEST(CoreEventTest, EnvelopeFieldsAndPayloadAccessors) {
  for (const char* text : {"not json", "[1,2]", ""}) EXPECT_FALSE(CoreEvent::fromJson(text)) << text;
  // A whole number written with a fraction part still counts as an integer.
  EXPECT_EQ(CoreEvent::fromJson(R"({"type":"meter","seq":3.0})")->seq, 3u);

  auto full = CoreEvent::fromJson(
      envelope("submit_request", R"({"task_id":"t1-1","text":"你好","mode":"keystroke","chars":12,"ms":37.6})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->seq, 7u);
  EXPECT_EQ(full->session, 2u);
  EXPECT_EQ(full->generation, 3u);
  EXPECT_EQ(full->taskId(), "t1-1");
  EXPECT_EQ(full->text(), "你好");
  EXPECT_EQ(full->mode(), "keystroke");
  EXPECT_EQ(full->integer("chars"), 12);
  // The same key reads as 0 through integer() and as 37.6 through number(), so fractional values
  // need number().
  EXPECT_EQ(full->integer("ms"), 0) << "not whole";
  EXPECT_DOUBLE_EQ(full->number("ms"), 37.6);
  EXPECT_TRUE(full->has("chars"));
  EXPECT_FALSE(full->has("rms"));

  // With no payload in the envelope the object stays empty, and each accessor gives its default.
  auto bare = CoreEvent::fromJson(R"({"type":"error"})");
  EXPECT_EQ(bare->payload.size(), 0);
  EXPECT_EQ(bare->code(), "");
  EXPECT_EQ(bare->message(), "");
  EXPECT_EQ(bare->rms(), 0.0);
  EXPECT_EQ(bare->mode(), "paste");
  EXPECT_TRUE(bare->integers("indexes").empty());
  // A numeric text such as "0.5" is not converted; it reads as 0, just like an absent key.
  auto wrongTypes = CoreEvent::fromJson(R"({"type":"meter","payload":{"rms":"0.5","mode":1,"text":2}})");
  EXPECT_EQ(wrongTypes->rms(), 0.0);
  EXPECT_EQ(wrongTypes->mode(), "paste");
  EXPECT_EQ(wrongTypes->text(), "");
  auto list = CoreEvent::fromJson(R"({"type":"failed_segments","payload":{"indexes":[1,2.5,"3",4]}})");
  // 2.5 is not whole and "3" is a text, so both drop out while 1 and 4 keep their order.
  EXPECT_EQ(list->integers("indexes"), (std::vector<int64_t>{1, 4}));
}

}  // namespace
}  // namespace dorv
