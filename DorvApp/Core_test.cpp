#include "Core.h"

#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "testing/FakeCore.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using testing::ensureApp;
using testing::FakeCore;
using testing::waitUntil;

// The payload is pasted in as raw JSON, so a caller passes a complete object. Session and
// generation are fixed, and seq is what tells the events apart.
std::string event(uint64_t seq, const std::string& type = "state", const std::string& payload = R"({"phase":"idle"})") {
  return R"({"schema":1,"type":")" + type + R"(","seq":)" + std::to_string(seq) +
         R"(,"session":2,"generation":3,"payload":)" + payload + "}";
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    // The lock covers lines logged from a thread other than the one reading them through logged().
    setLogSinkForTests([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log += line;
    });
  }
  void TearDown() override {
    setLogSinkForTests(nullptr);
    // Locals of the test body are gone by now, so a Core made there has already released what it
    // held.
    EXPECT_EQ(fake.liveStrings(), 0) << "every string the core handed out is released";
  }
  std::string logged() {
    std::lock_guard<std::mutex> lock(logMutex);
    return log;
  }

  FakeCore fake;
  std::mutex logMutex;
  std::string log;
};

TEST_F(CoreTest, RefusesAnotherMajorVersionBeforeCreatingAnything) {
  const uint32_t other = DORV_ABI_MAJOR + 1;
  // The major version sits in the upper 16 bits and the minor in the lower 16, so this is the next
  // major with minor 3.
  fake.abiVersion = (other << 16) | 3u;
  EXPECT_EQ(Core::create(FakeCore::api()), nullptr);
  EXPECT_EQ(logged(), "Dorv: ABI 不兼容 major=" + std::to_string(other) + "\n");
  // The version is checked first: a refused library must not have been asked for a core that would
  // then need freeing.
  EXPECT_FALSE(fake.called("core_new"));

  fake.abiVersion = (DORV_ABI_MAJOR << 16) | 99u;  // another minor is fine
  EXPECT_NE(Core::create(FakeCore::api()), nullptr);
}

TEST_F(CoreTest, CreatesWithTheDefaultDirectoryAndFreesWhenTheCallbackIsRefused) {
  {
    // The inner scope destroys this first Core before the fake is told to refuse the callback.
    auto core = Core::create(FakeCore::api());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->handle(), fake.handle());
    EXPECT_EQ(fake.calls().front(), "core_new(NULL)");
    EXPECT_NE(fake.slot().first, nullptr);
  }
  // A nonzero status makes create() give up after core_new has succeeded, so it must free that
  // core itself before returning null.
  fake.setCallbackStatus = -1;
  EXPECT_EQ(Core::create(FakeCore::api()), nullptr);
  EXPECT_EQ(fake.calls().back(), "core_free");

  fake.failNew = true;
  EXPECT_EQ(Core::create(FakeCore::api()), nullptr);
  EXPECT_EQ(logged(), "");  // the core speaks for itself
}

TEST_F(CoreTest, DestructionClearsTheCallbackThenFreesTheCore) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);
  core.reset();
  // Works on one snapshot of the log; the size check below keeps the index of the second-to-last
  // call in range.
  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 2u);
  // The callback has to be cleared while the core still exists, hence this order.
  EXPECT_EQ(calls[calls.size() - 2], "clear_event_cb");
  EXPECT_EQ(calls.back(), "core_free");
  EXPECT_EQ(fake.slot().first, nullptr);
}

TEST_F(CoreTest, EventsFromCoreThreadsReachTheMainThreadInCallOrder) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);
  std::vector<uint64_t> seen;
  bool allOnMain = true;
  core->onEvent = [&](const CoreEvent& e) {
    // Both captured variables are written without a lock, which holds as long as delivery stays on
    // the main thread, the very thing recorded here.
    allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread();
    seen.push_back(e.seq);
  };
  // Two threads take turns under one lock, so the order of the calls is
  // the order of seq, whichever thread makes them.
  constexpr uint64_t kEvents = 400;
  std::mutex order;
  uint64_t next = 1;
  auto emitter = [&] {
    for (;;) {
      // The lock is held across both taking the number and emitting it. Releasing it in between
      // would let the other thread emit number 6 before number 5.
      std::lock_guard<std::mutex> lock(order);
      if (next > kEvents) return;
      fake.emitEvent(event(next++));
    }
  };
  std::thread a(emitter), b(emitter);
  a.join();
  b.join();
  // The main thread has been blocked in join() and has not run its event loop, so all 400 events
  // are still queued.
  EXPECT_TRUE(seen.empty()) << "nothing is delivered on the emitting thread";
  ASSERT_TRUE(waitUntil([&] { return seen.size() == kEvents; }));
  for (uint64_t i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], i + 1);
  EXPECT_TRUE(allOnMain);
}

TEST_F(CoreTest, LastTextFollowsResultsBeforeTheConsumerSeesThem) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);
  std::vector<std::optional<QString>> atDelivery;
  // Records lastText at the moment the consumer is called, which shows that Core updates it before
  // the call and not after.
  core->onEvent = [&](const CoreEvent&) { atDelivery.push_back(core->lastText); };
  fake.emitEvent(event(1, "result", R"({"text":"第一句"})"));
  fake.emitEvent(event(2, "state"));
  // A result without a text key resets lastText to nullopt instead of keeping the earlier
  // sentence; the state event before it leaves the text alone.
  fake.emitEvent(event(3, "result", R"({"raw_text":"x"})"));
  ASSERT_TRUE(waitUntil([&] { return atDelivery.size() == 3; }));
  EXPECT_EQ(atDelivery[0], QStringLiteral("第一句"));
  EXPECT_EQ(atDelivery[1], QStringLiteral("第一句"));
  EXPECT_EQ(atDelivery[2], std::nullopt);
  // No kept text in the core: lastResult() answers with what it has.
  EXPECT_EQ(core->lastResult(), std::nullopt);
  // A text kept by the core is returned by lastResult() and also stored in lastText.
  fake.replies["get_last_result"] = "留着的";
  EXPECT_EQ(core->lastResult(), QStringLiteral("留着的"));
  EXPECT_EQ(core->lastText, QStringLiteral("留着的"));
}

TEST_F(CoreTest, EventsStillQueuedWhenTheCoreGoesAreDropped) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);
  int delivered = 0;
  core->onEvent = [&](const CoreEvent&) { ++delivered; };
  // Joining at once guarantees that the 50 events are queued before the Core is destroyed, while
  // none has been delivered.
  std::thread([&] {
    for (int i = 1; i <= 50; ++i) fake.emitEvent(event(i));
  }).join();
  core.reset();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 0);
}

// A core thread that read the callback before it was cleared calls it after
// the Core is gone (a download thread keeps the core alive past
// dorv_core_free): the call must land nowhere, not in freed memory.
TEST_F(CoreTest, ACallInFlightAfterTheCoreIsGoneLandsNowhere) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);
  int delivered = 0;
  core->onEvent = [&](const CoreEvent&) { ++delivered; };
  // Takes the function and its user pointer before destruction, as a core thread would have read
  // them.
  const auto [cb, user] = fake.slot();
  std::atomic<bool> go{false};
  std::atomic<int> calls{0};
  // The thread owns copies of both values, so clearing the slot in the fake does not change what
  // it calls.
  std::thread late([&, cb = cb, user = user] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) {
      cb(event(i + 1).c_str(), user);
      ++calls;
    }
  });
  core.reset();
  go = true;
  late.join();
  // Reaching 100 shows that each late call returned; the zero below shows that none was delivered.
  EXPECT_EQ(calls, 100);
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 0);
}

// Clearing races with a stream of events from a core thread that the
// core's free joins, as the worker is joined.
TEST_F(CoreTest, DestroyingTheCoreDuringAStreamOfEvents) {
  for (int round = 0; round < 20; ++round) {
    auto core = Core::create(FakeCore::api());
    ASSERT_NE(core, nullptr);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
      for (uint64_t i = 1; !stop; ++i) fake.emitEvent(event(i));
    });
    // Runs when the fake core is freed, so the worker goes on emitting while the callback is being
    // cleared and stops at the free.
    fake.onFree = [&] {
      stop = true;
      worker.join();
    };
    int delivered = 0;
    core->onEvent = [&](const CoreEvent&) { ++delivered; };
    // Teardown starts at a different point of the stream in each round: after at least 1 delivery
    // in round 0 and at least 20 in round 19. A timeout does not fail the test.
    waitUntil([&] { return delivered > round; }, 2000);
    core.reset();
    const int before = delivered;
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, before);
    // The hook refers to locals of this round, so it is removed before they go out of scope.
    fake.onFree = nullptr;
  }
}

TEST_F(CoreTest, WrappersCopyAndReleaseEveryString) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);

  fake.status = DORV_ERR_FAILED;
  fake.error = "WAV 读不了";
  // Repeating the call makes the fake hand out a second error string, which TearDown expects to be
  // released too.
  EXPECT_EQ(core->voiceEnrollWav("/tmp/a.wav").status, DORV_ERR_FAILED);
  EXPECT_EQ(core->voiceEnrollWav("/tmp/a.wav").error, QStringLiteral("WAV 读不了"));
  EXPECT_EQ(core->decodeWav("/tmp/b.wav").error, QStringLiteral("WAV 读不了"));
  EXPECT_EQ(core->setConfigJson(R"({"hotkey":"F13"})").status, DORV_ERR_FAILED);
  EXPECT_TRUE(fake.called(R"(set_config_json({"hotkey":"F13"}))"));
  fake.status = DORV_OK;
  // With no error string the wrapper reports nullopt, not an empty text.
  fake.error.reset();
  EXPECT_EQ(core->voiceClear().error, std::nullopt);
  EXPECT_EQ(core->setEngine("stub"), 0);
  EXPECT_EQ(core->deleteHistory("h3"), 0);

  core->submitResult("t1-1", "undelivered", "没有焦点");
  EXPECT_EQ(fake.calls().back(), "submit_result(t1-1,undelivered,没有焦点)");
  core->noteForegroundApp("Kate");
  EXPECT_EQ(fake.calls().back(), "note_foreground_app(Kate)");
  core->debugSubmitText("测试");
  EXPECT_EQ(fake.calls().back(), "debug_submit_text(测试)");

  // The count proves that the oversized index is turned down inside the wrapper: 2 to the 40th is
  // 1099511627776, far above the 32-bit maximum.
  const size_t before = fake.calls().size();
  EXPECT_EQ(core->retrySegment(int64_t(1) << 40).status, DORV_ERR_INVALID);  // does not fit 32 bits: not called
  EXPECT_EQ(fake.calls().size(), before);
  EXPECT_EQ(core->retrySegment(2).status, DORV_OK);
  EXPECT_EQ(fake.calls().back(), "retry_segment(2)");
}

TEST_F(CoreTest, FailedSegmentsAcceptOnlyAnArrayOfIntegers) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);
  // One bad element voids the whole list: [0,"a"] gives an empty result, not {0}. A null reply and
  // broken JSON also end up empty.
  struct Case {
    std::optional<std::string> reply;
    std::vector<int64_t> indexes;
  } cases[] = {
      {"[0,2]", {0, 2}}, {"[]", {}}, {"[0,\"a\"]", {}}, {"[1.5]", {}}, {"{}", {}}, {"oops", {}}, {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    fake.replies["failed_segments"] = c.reply;
    EXPECT_EQ(core->failedSegments(), c.indexes) << c.reply.value_or("NULL");
  }
}

TEST_F(CoreTest, PolishModelsAndCommandReplies) {
  auto core = Core::create(FakeCore::api());
  ASSERT_NE(core, nullptr);

  fake.replies["polish_models"] = R"(["gpt-4o-mini","deepseek-chat"])";
  // A usable reply wins over an error string set at the same time.
  fake.error = "ignored";
  auto [models, error] = core->polishModels();
  EXPECT_EQ(models, (QStringList{"gpt-4o-mini", "deepseek-chat"}));
  EXPECT_EQ(error, std::nullopt);

  // The reply is 212 characters long: 10 before the x's, 200 x's and 2 after. The message quotes
  // the first 120, thus 110 x's.
  const std::string longReply = "{\"error\":\"" + std::string(200, 'x') + "\"}";
  fake.replies["polish_models"] = longReply;
  fake.error.reset();
  auto bad = core->polishModels();
  EXPECT_TRUE(bad.first.isEmpty());
  EXPECT_EQ(bad.second, QStringLiteral("返回格式不对：") + QString::fromStdString(longReply.substr(0, 120)));
  fake.replies["polish_models"] = "[\"a\",1]";
  EXPECT_EQ(core->polishModels().second, QStringLiteral("返回格式不对：[\"a\",1]"));

  // Without a reply the library's error is shown, and a fixed text when there is none either.
  fake.replies["polish_models"] = std::nullopt;
  fake.error = "连不上";
  EXPECT_EQ(core->polishModels().second, QStringLiteral("连不上"));
  fake.error.reset();
  EXPECT_EQ(core->polishModels().second, QStringLiteral("没有返回"));

  fake.replies["run_command"] = "改好的";
  fake.error = "dropped";
  auto done = core->runCommand("改正式", "原文");
  EXPECT_EQ(done.text, QStringLiteral("改好的"));
  EXPECT_EQ(done.error, std::nullopt);
  // runCommand has a fallback text of its own, different from that of polishModels.
  fake.replies["run_command"] = std::nullopt;
  fake.error.reset();
  EXPECT_EQ(core->runCommand("改正式", "原文").error, QStringLiteral("改写失败"));

  fake.replies["polish_test"] = std::nullopt;
  fake.error = "没有 key";
  auto test = core->polishTest();
  EXPECT_EQ(test.text, std::nullopt);
  EXPECT_EQ(test.error, QStringLiteral("没有 key"));
}

}  // namespace
}  // namespace dorv
