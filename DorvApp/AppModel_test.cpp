/*
 * Drives an AppModel against a fake core and a clock moved by hand, then checks the core calls
 * made, the toast shown and how often each field notified. Most tests put canned replies into
 * `fake.replies`, call a model method and compare `calls()` with the expected order; `mark()`
 * starts a fresh window, so set-up calls are not counted. Work the model does in the background
 * delivers its answer when `clock.advance` runs. The last test replaces the fake with the real
 * core and a temporary configuration directory, to check that each written change comes back when
 * the model reads it.
 */
#include "AppModel.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "CoreApi.h"
#include "testing/ModelTestSupport.h"

namespace dorv {
namespace {

using testing::configJson;
using Calls = std::vector<std::string>;
using Notes = std::map<std::string, int>;

// The two rows are opposites: an installed, active engine and a model that is neither. The first
// size is 1048576 = 1024 * 1024 bytes, which `sizeText()` must show as "1 MB"; the 230 in
// `approx_mb` must not leak into it.
const char* kModels =
    R"([{"id":"sense","name":"SenseVoice","engine":true,"installed":true,"active":true,"size_bytes":1048576,)"
    R"("approx_mb":230,"note":"n"},{"id":"punct","name":"标点","engine":false,"installed":false,"active":false,)"
    R"("size_bytes":0,"approx_mb":70,"note":"p"}])";
const char* kDevices = R"({"devices":[{"name":"USB Mic","default":true}],"selected":"","default":"USB Mic"})";
// `sessions` appears twice, 3 in total and 1 under `today`, so a reader that took the nested value
// would fail the check for 3.
const char* kStats = R"({"sessions":3,"segments":4,"chars":50,"speech_ms":9000,"decode_ms":800,"since":"2025-01-01",)"
                     R"("today":{"date":"2025-01-02","sessions":1,"chars":10,"speech_ms":2000},"days":[],)"
                     R"("history_count":3,"history_enabled":true,"latency":{"count":0}})";
// `latency_ms` is null, and the row must still decode: a null here does not make the history
// unreadable.
const char* kHistory = R"([{"id":"h2","at":"2025-01-02T10:00:00+08:00","text":"你好","status":"inserted","app":"Kate",)"
                       R"("chars":2,"ms":900,"retryable":false,"latency_ms":null}])";
const char* kLanLog = R"([{"at":1700000000,"src":"127.0.0.1","path":"/health","code":200,"ms":1,"bytes":0}])";
const char* kHotwords = R"({"rules":[{"from":"deep seek","to":"DeepSeek"}],"path":"/c/hotwords.toml"})";
// Just one row, 日常, is flagged active. The profile tests rely on that flag when they check which
// name is sent as the active one.
const char* kProfiles =
    R"({"active":"日常","path":"/c/profiles.toml","profiles":[{"name":"日常","icon":"text","level":"light",)"
    R"("prompt":"","slot":"CTRL+ALT+1","active":true},{"name":"正式","icon":"doc","level":"strong",)"
    R"("prompt":"正式","slot":"","active":false}]})";

class AppModelTest : public testing::ModelTest {
 protected:
  // Fills the reply map for the ten reads of `refreshAll` and touches nothing else; the model
  // stays as it was until a refresh is called. Tests then overwrite single entries to make one
  // read fail.
  void serveEverything() {
    fake.replies["get_config_json"] = configJson({{"mini_window", false}});
    fake.replies["models_list"] = kModels;
    fake.replies["list_devices"] = kDevices;
    fake.replies["get_stats"] = kStats;
    fake.replies["get_history"] = kHistory;
    fake.replies["lan_log"] = kLanLog;
    fake.replies["get_hotwords"] = kHotwords;
    fake.replies["get_profiles"] = kProfiles;
    fake.replies["voice_state"] = R"({"enrolled":true,"dim":192,"created":"2025-01-01 10:00"})";
    fake.replies["diagnose"] = "诊断报告";
  }
};

// Ten reads give fourteen notifications: the hotwords document feeds three fields, the profiles
// and voice documents two each, and the other seven one each. Since the counts are compared too, a
// field that notifies twice fails as surely as one that stays silent.
const Notes kEveryRefreshedField = {
    {"configChanged", 1},        {"modelsChanged", 1},   {"deviceListChanged", 1},   {"statsChanged", 1},
    {"lanLogChanged", 1},        {"historyChanged", 1},  {"hotwordsChanged", 1},     {"hotwordsPathChanged", 1},
    {"hotwordsErrorChanged", 1}, {"profilesChanged", 1}, {"profilesPathChanged", 1}, {"voiceDimChanged", 1},
    {"voiceCreatedChanged", 1},  {"diagnoseChanged", 1},
};

TEST_F(AppModelTest, RefreshAllReadsEveryDocumentInOrderAndNotifiesOncePerField) {
  serveEverything();
  model->refreshAll();
  // The whole sequence is compared, so moving, adding or dropping a read inside `refreshAll`
  // breaks this line.
  EXPECT_EQ(calls(), (Calls{"get_config_json", "models_list", "list_devices", "get_stats", "lan_log", "get_history",
                            "get_hotwords", "get_profiles", "voice_state", "diagnose"}));
  EXPECT_FALSE(model->config().mini_window);
  EXPECT_EQ(model->config().hotkey, "ALT_R");
  ASSERT_EQ(model->models().size(), 2u);
  EXPECT_EQ(model->models()[0].sizeText(), "1 MB");
  EXPECT_EQ(model->deviceList().defaultName, QStringLiteral("USB Mic"));
  ASSERT_TRUE(model->stats());
  EXPECT_EQ(model->stats()->sessions, 3);
  ASSERT_EQ(model->history().size(), 1u);
  EXPECT_EQ(model->history()[0].text, "你好");
  ASSERT_EQ(model->lanLog().size(), 1u);
  EXPECT_EQ(model->hotwords(), (std::vector<HotwordRule>{{"deep seek", "DeepSeek"}}));
  EXPECT_EQ(model->hotwordsPath(), "/c/hotwords.toml");
  EXPECT_EQ(model->hotwordsError(), "");
  ASSERT_EQ(model->profiles().size(), 2u);
  EXPECT_EQ(model->profilesPath(), "/c/profiles.toml");
  EXPECT_EQ(model->voiceDim(), 192);
  EXPECT_EQ(model->voiceCreated(), "2025-01-01 10:00");
  EXPECT_EQ(model->diagnose(), "诊断报告");
  // No suggestions file yet: the list is left alone and says nothing.
  EXPECT_EQ(notes->take(), kEveryRefreshedField);

  // The same documents again: every assignment notifies, equal or not.
  model->refreshAll();
  EXPECT_EQ(notes->take(), kEveryRefreshedField);
}

TEST_F(AppModelTest, AFailedReadKeepsTheFieldButEmptiesTheNetworkLog) {
  serveEverything();
  model->refreshAll();
  // Discards the notifications of the good refresh, so that the next `take()` counts those of the
  // failed one alone.
  notes->take();

  fake.replies["get_config_json"] = configJson({{"history_limit", QJsonValue()}});  // a required key is null
  // Each reply from here on is broken in its own way: the wrong top-level type, no reply at all,
  // text that is not JSON, a missing `rules` list, or a row without a needed key.
  fake.replies["models_list"] = R"({"not":"an array"})";
  fake.replies["list_devices"] = std::nullopt;
  fake.replies["get_stats"] = "not json";
  fake.replies["get_history"] = R"({"id":"h1"})";
  fake.replies["lan_log"] = R"({"not":"an array"})";
  fake.replies["get_hotwords"] = R"({"path":"/x"})";
  fake.replies["get_profiles"] = R"({"profiles":[{"name":"a","icon":"","level":"light","prompt":"","active":true}]})";
  fake.replies["voice_state"] = "[192]";
  fake.replies["diagnose"] = std::nullopt;
  model->refreshAll();

  // These are the values of the first, good refresh. A document that cannot be decoded leaves its
  // field untouched and silent, and the other reads still take place.
  EXPECT_FALSE(model->config().mini_window);
  EXPECT_EQ(model->models().size(), 2u);
  EXPECT_EQ(model->deviceList().devices.size(), 1u);
  EXPECT_TRUE(model->stats());
  EXPECT_EQ(model->history().size(), 1u);
  // The network log is the exception among the JSON reads: an unreadable reply replaces the one
  // entry with an empty list and notifies.
  EXPECT_TRUE(model->lanLog().empty());
  EXPECT_EQ(model->hotwords().size(), 1u);
  EXPECT_EQ(model->hotwordsPath(), "/c/hotwords.toml");
  EXPECT_EQ(model->profiles().size(), 2u);  // a row without `slot` fails the table
  EXPECT_EQ(model->voiceDim(), 192);
  // The report is plain text, so there is no decoding to fail. A missing reply simply becomes an
  // empty string, which is assigned and notified like any other.
  EXPECT_EQ(model->diagnose(), "");
  EXPECT_EQ(notes->take(), (Notes{{"lanLogChanged", 1}, {"diagnoseChanged", 1}}));

  // A voice state holding only dim 0 clears both voice fields.
  fake.replies["voice_state"] = R"({"dim":0})";
  model->refreshVoiceState();
  EXPECT_EQ(model->voiceDim(), 0);
  EXPECT_EQ(model->voiceCreated(), "");
}

TEST_F(AppModelTest, WithoutACoreNothingIsCalledAndEachOperationSaysWhy) {
  model.reset();
  // This core has no handle behind it. It is a local, while `model` belongs to the fixture, so the
  // test has to destroy the model itself before returning.
  auto bare = Core::withoutHandle(testing::FakeCore::api());
  model = std::make_unique<AppModel>(*bare, clock);
  // Switched on before `mark()` so that the later `stopMeter()` has something to stop. It must
  // then clear the flag without calling the core.
  model->setMeterActive(true);
  mark();

  // `what` is printed on failure to name the row. The wording differs between operations, and
  // `setEngine` reports the code -1 instead of a sentence.
  struct Case {
    const char* what;
    std::function<void()> run;
    QString toast;
  } cases[] = {
      {"setConfig",
       [&] {
         model->setConfig({{"device", "x"}}, true);
       },
       "保存失败：核心未初始化"},
      {"setEngine", [&] { model->setEngine("qwen3"); }, "切换失败（-1）"},
      {"pullModel", [&] { model->pullModel("punct"); }, "core 未就绪"},
      {"setActiveProfile", [&] { model->setActiveProfile("日常"); }, "切换失败：core 未初始化"},
      {"saveProfiles", [&] { model->saveProfiles({}); }, "保存 profile 失败：core 未初始化"},
      {"saveHotwords",
       [&] {
         model->saveHotwords({{"a", "b"}});
       },
       "核心未就绪"},
      {"clearVoice", [&] { model->clearVoice(); }, "core 未初始化"},
      {"enrollVoice",
       [&] {
         model->enrollVoice(8);
         // Enrolment answers in the background, so the clock has to run what is due before the
         // toast is read.
         clock.advance(0);
       },
       "core 未初始化"},
  };
  for (const Case& c : cases) {
    c.run();
    EXPECT_EQ(toast(), c.toast) << c.what;
  }
  model->refreshAll();
  model->stopMeter();
  model->testPolish();
  model->detectPolishModels();
  // One step of the clock delivers the outcomes of both the polish test and the model detection.
  clock.advance(0);
  EXPECT_EQ(model->polishTestResult(), "core 未初始化");
  EXPECT_EQ(model->polishModelsHint(), "检测失败：核心未初始化");
  EXPECT_FALSE(model->meterActive());
  // The network log is the one read made with a null handle.
  EXPECT_EQ(calls(), (Calls{"lan_log"}));
  // With no configuration read, the model still holds the default-constructed one, even after
  // `refreshAll` and a refused `setConfig`.
  EXPECT_EQ(model->config(), DorvConfig{});
  // Must come before `bare` goes out of scope. Left to the fixture, the model would be destroyed
  // after the core it was built on.
  model.reset();
}

TEST_F(AppModelTest, ConfigWriterPatchesThenReadsTheCoreBack) {
  fake.replies["get_config_json"] = configJson({{"device", "USB Mic"}});
  model->setConfig({{"device", "USB Mic"}}, true);
  // The configuration is read back after the write, so the model shows what the core stored and
  // not what was asked for. The model list follows it.
  EXPECT_EQ(calls(), (Calls{R"(set_config_json({"device":"USB Mic"}))", "get_config_json", "models_list"}));
  EXPECT_EQ(model->config().device, "USB Mic");
  EXPECT_EQ(toast(), "已保存");

  mark();
  fake.status = DORV_ERR_FAILED;
  fake.error = "没有这个引擎：x";
  model->setConfig({{"engine", "x"}}, false);
  // A refused write is followed by a read-back too, which undoes whatever the screen assumed. The
  // failure is shown even though this call passes false as its second argument.
  EXPECT_EQ(calls(), (Calls{R"(set_config_json({"engine":"x"}))", "get_config_json"}));
  EXPECT_EQ(toast(), "保存失败：没有这个引擎：x");
  // Without a reason from the core, the same prefix is completed with a generic "unknown error".
  fake.error.reset();
  model->setConfig({{"engine", "x"}}, false);
  EXPECT_EQ(toast(), "保存失败：未知错误");

  // A number JSON cannot carry is not sent at all.
  mark();
  model->setConfig({{"voice_lock_threshold", std::nan("")}}, true);
  // The whole patch is dropped, and no read-back follows either.
  EXPECT_TRUE(calls().empty());
}

TEST_F(AppModelTest, OneKeyWrappers) {
  // Both stored values already equal what is about to be asked for. The wrappers compare with the
  // configuration last read, so `refreshConfig()` has to come first.
  fake.replies["get_config_json"] = configJson({{"mini_window", true}, {"onboarding_probe_done", true}});
  model->refreshConfig();
  mark();
  model->setMiniWindow(true);
  model->markOnboardingProbeDone();
  EXPECT_TRUE(calls().empty()) << "nothing to change";
  EXPECT_EQ(model->toast(), std::nullopt);

  // The first row changes the window flag and shows no toast; it runs before the rows that do show
  // one. The mirror row also checks trimming: the leading space and trailing line break are gone
  // from the patch, while the slash at the end stays.
  struct Case {
    std::function<void()> run;
    std::string patch;
    QString toast;
  } cases[] = {
      {[&] { model->setMiniWindow(false); }, R"({"mini_window":false})", "<none>"},
      {[&] { model->setModelProxy(""); }, R"({"model_proxy":""})", "下载代理已改为自动（跟随系统）"},
      {[&] { model->setModelProxy("http://127.0.0.1:7890"); }, R"({"model_proxy":"http://127.0.0.1:7890"})",
       "下载代理已保存：http://127.0.0.1:7890"},
      {[&] { model->setModelMirror(" https://m.example/\n"); }, R"({"model_mirror":"https://m.example/"})",
       "模型下载地址已保存"},
  };
  for (const Case& c : cases) {
    mark();
    c.run();
    const Calls made = calls();
    // `front()` on an empty vector is undefined, so an absent call has to stop the test here. Only
    // the first call is compared, which leaves the read-backs behind it free to change.
    ASSERT_FALSE(made.empty()) << c.patch;
    EXPECT_EQ(made.front(), "set_config_json(" + c.patch + ")");
    EXPECT_EQ(toast(), c.toast) << c.patch;
  }
  // The wrapper's own message replaces the writer's, also after a failure.
  fake.status = DORV_ERR_FAILED;
  model->setModelMirror("x");
  EXPECT_EQ(toast(), "模型下载地址已保存");
}

TEST_F(AppModelTest, EngineSwitchAndDownloadOutcomes) {
  // After a successful switch the model list is read before the configuration, the reverse of
  // `setConfig`. After a failure nothing is read. Status -4 has its own message, while another
  // code is put into the general one, as -2 is here.
  struct EngineCase {
    int32_t status;
    QString toast;
    Calls after;
  } engines[] = {
      {0, "已切换，下次录音生效", {"set_engine(qwen3)", "models_list", "get_config_json"}},
      {-4, "模型未安装：先下载再切换", {"set_engine(qwen3)"}},
      {-2, "切换失败（-2）", {"set_engine(qwen3)"}},
  };
  for (const EngineCase& c : engines) {
    mark();
    fake.status = c.status;
    model->setEngine("qwen3");
    EXPECT_EQ(toast(), c.toast);
    EXPECT_EQ(calls(), c.after) << c.status;
  }

  // Drops the notifications of the engine switches, so the count at the end covers just the four
  // download attempts.
  notes->take();
  // A reason given by the core is shown word for word; without one the code is shown, as for -3.
  // The accepted download stands last because its entry stays in `pulling()` and would upset the
  // rows expecting none.
  struct PullCase {
    int32_t status;
    std::optional<std::string> error;
    QString toast;
    bool pulling;
  } pulls[] = {
      {-5, "这个模型已经装好了", "这个模型已经装好了", false},
      {-4, "已经有模型在下载了，等它完成", "已经有模型在下载了，等它完成", false},
      {-3, std::nullopt, "下载没能开始（-3）", false},
      {0, std::nullopt, "开始下载…", true},
  };
  for (const PullCase& c : pulls) {
    mark();
    fake.status = c.status;
    fake.error = c.error;
    model->pullModel("punct");
    EXPECT_EQ(toast(), c.toast) << c.status;
    EXPECT_EQ(calls().front(), "models_pull(punct)");
    EXPECT_EQ(model->pulling().count("punct") == 1, c.pulling) << c.status;
  }
  // The entry exists as soon as the core accepts the download, with zero counts, before any
  // progress has arrived.
  EXPECT_EQ(model->pulling().at("punct"), (PullProgress{0, 0, "starting"}));
  EXPECT_EQ(notes->take()["pullingChanged"], 1) << "one change of the map";
}

TEST_F(AppModelTest, ProfilesSendTheActiveNameByPreference) {
  // 日常 is flagged active in these edited rows, yet the first save below sends 新档. The flag in the
  // rows passed in is not consulted; the one in the model's own profiles is.
  const std::vector<PolishProfile> edited = {{"新档", "star", "medium", "p", "", false},
                                             {"日常", "text", "light", "", "CTRL+ALT+1", true}};
  // `active` is left out of the rows, as the name is sent once beside them. The keys are in
  // alphabetical order because QJsonObject keeps them sorted, and the comparison is on the exact
  // text.
  const std::string rows = R"([{"icon":"star","level":"medium","name":"新档","prompt":"p","slot":""},)"
                           R"({"icon":"text","level":"light","name":"日常","prompt":"","slot":"CTRL+ALT+1"}])";

  // Nothing flagged active in the model yet: the first row of the list.
  EXPECT_TRUE(model->saveProfiles(edited));
  EXPECT_EQ(calls().front(), R"(set_profiles({"active":"新档","profiles":)" + rows + "})");
  EXPECT_EQ(toast(), "profile 已保存（2 档）");

  fake.replies["get_profiles"] = kProfiles;  // 日常 is flagged active
  model->refreshProfiles();
  mark();
  model->saveProfiles(edited);
  EXPECT_EQ(calls().front(), R"(set_profiles({"active":"日常","profiles":)" + rows + "})");
  mark();
  // A name passed in wins over the model's flagged 日常, so the order of preference is argument,
  // then flagged profile, then first row.
  model->saveProfiles(edited, QStringLiteral("正式"));
  EXPECT_EQ(calls().front(), R"(set_profiles({"active":"正式","profiles":)" + rows + "})");

  model.reset();
  // A new model on the same core has no profiles loaded. With the reply erased too and no rows
  // passed, there is nothing to take a name from, and the active name goes out empty.
  model = std::make_unique<AppModel>(*core, clock);
  fake.replies.erase("get_profiles");
  mark();
  model->saveProfiles({});
  EXPECT_EQ(calls().front(), R"(set_profiles({"active":"","profiles":[]}))");

  fake.status = DORV_ERR_FAILED;
  fake.error = "至少要留一档";
  // The return value tells the caller whether the core accepted the rows; the reason goes to the
  // toast.
  EXPECT_FALSE(model->saveProfiles({}));
  EXPECT_EQ(toast(), "保存 profile 失败：至少要留一档");
  EXPECT_TRUE(model->profiles().empty());
}

TEST_F(AppModelTest, ActiveProfileSwitch) {
  fake.replies["get_profiles"] = kProfiles;
  model->setActiveProfile("正式");
  // The switch is followed by a fresh read of the profiles, which is where the model gets its new
  // active flag.
  EXPECT_EQ(calls(), (Calls{"set_active_profile(正式)", "get_profiles"}));
  EXPECT_EQ(toast(), "润色档已切到「正式」，下一条录音生效");

  fake.status = DORV_ERR_FAILED;
  fake.error = "没有这个 profile：无";
  model->setActiveProfile("无");
  EXPECT_EQ(toast(), "切换失败：没有这个 profile：无");
  fake.error.reset();
  model->setActiveProfile("无");
  EXPECT_EQ(toast(), "切换失败：未知错误");
}

TEST_F(AppModelTest, HotwordsDropBlankSidesAndReportTheCount) {
  fake.replies["get_hotwords"] = kHotwords;
  // A line break is content; spaces, tabs and the ideographic space are not.
  model->saveHotwords({{"gpt", "GPT"}, {" ", "x"}, {"y", "\t"}, {"z", "\u3000"}, {"a\n", "b"}});
  EXPECT_EQ(calls(),
            (Calls{R"(set_hotwords({"rules":[{"from":"gpt","to":"GPT"},{"from":"a\n","to":"b"}]}))", "get_hotwords"}));
  // The count is that of the rules sent, 2, and not of the list the core returns, which holds 1 in
  // this test.
  EXPECT_EQ(toast(), "热词已保存（2 条），下一条录音生效");
  EXPECT_EQ(model->hotwords().size(), 1u) << "what the core reports back";

  mark();
  fake.status = DORV_ERR_FAILED;
  fake.error = "热词表坏了";
  model->saveHotwords({{"gpt", "GPT"}});
  // The list is read back after a refused save as well, so the model drops back to what the core
  // holds. Here the core's reason is shown without a prefix, unlike the profile save.
  EXPECT_EQ(calls(), (Calls{R"(set_hotwords({"rules":[{"from":"gpt","to":"GPT"}]}))", "get_hotwords"}));
  EXPECT_EQ(toast(), "热词表坏了");
  fake.error.reset();
  model->saveHotwords({{"gpt", "GPT"}});
  EXPECT_EQ(toast(), "热词保存失败（错误码 -3）");
}

TEST_F(AppModelTest, VoiceEnrolmentRunsOnceInTheBackground) {
  fake.replies["voice_state"] = R"({"dim":192,"created":"今天"})";
  model->enrollVoice(8);
  model->enrollVoice(8);  // still busy: the answer has not come back
  EXPECT_TRUE(model->voiceBusy());
  EXPECT_EQ(toast(), "开始录 8 秒：请用平时说话的音量念一句话…");
  clock.advance(0);
  // A single `voice_enroll_mic` for two requests: the second was ignored while the first was busy.
  // The configuration and the voice state are read again once the recording is over.
  EXPECT_EQ(calls(), (Calls{"voice_enroll_mic(8)", "get_config_json", "voice_state"}));
  EXPECT_FALSE(model->voiceBusy());
  // The 192 in the message is the `dim` of the voice state read after the recording.
  EXPECT_EQ(toast(), "声纹已保存（192 维）");

  fake.status = DORV_ERR_FAILED;
  fake.error = "没听到声音";
  model->enrollVoice(3);
  clock.advance(0);
  EXPECT_EQ(toast(), "没听到声音");
  fake.error.reset();
  model->enrollVoice(3);
  clock.advance(0);
  EXPECT_EQ(toast(), "声纹没录成（-3）");
  // Three enrolments ran, one successful and two failed, and each turned the busy flag on and off:
  // 3 * 2 = 6. The ignored request adds nothing, and a failure must not leave the flag set.
  EXPECT_EQ(notes->take()["voiceBusyChanged"], 6);

  // The model goes while the core records: the answer lands nowhere.
  fake.status = DORV_OK;
  model->enrollVoice(3);
  model.reset();
  // Gives the waiting answer its chance to run. It must not reach into the destroyed model.
  clock.advance(1);
}

TEST_F(AppModelTest, ClearingTheVoicePrint) {
  fake.replies["voice_state"] = R"({"dim":0,"created":""})";
  model->clearVoice();
  // Clearing runs without the clock, unlike enrolment: the calls are there as soon as the method
  // returns.
  EXPECT_EQ(calls(), (Calls{"voice_clear", "get_config_json", "voice_state"}));
  EXPECT_EQ(toast(), "已删除声纹：不再区分谁在说话");
  fake.status = DORV_ERR_FAILED;
  model->clearVoice();
  EXPECT_EQ(toast(), "删除失败（-3）");
}

TEST_F(AppModelTest, MeterMovesOnlyWhileActive) {
  // While the meter is off, a level is dropped without a notification, and stopping it again does
  // not bother the core.
  model->updateMeter(0.5, 0.9);
  model->stopMeter();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(model->meterRms(), 0.0);
  EXPECT_TRUE(notes->take().empty());

  model->setMeterActive(true);
  model->updateMeter(0.5, 0.9);
  EXPECT_EQ(model->meterRms(), 0.5);
  EXPECT_EQ(model->meterPeak(), 0.9);
  model->updateMeter(0.0, 0.0);  // a level the event did not carry as a number
  EXPECT_EQ(model->meterRms(), 0.0);
  EXPECT_EQ(model->meterPeak(), 0.0);
  model->stopMeter();
  EXPECT_EQ(calls(), (Calls{"meter_stop"}));
  EXPECT_FALSE(model->meterActive());
  // The flag changes on start and on stop, hence 2. The two updates account for two of the three
  // level notifications; the third belongs to starting or stopping the meter.
  EXPECT_EQ(notes->take(), (Notes{{"meterActiveChanged", 2}, {"meterRmsChanged", 3}, {"meterPeakChanged", 3}}));
}

TEST_F(AppModelTest, AToastStaysUntilTwoPointFourSecondsAfterTheLastCall) {
  model->showToast("一");
  clock.advance(2.0);
  model->showToast("二");
  // The clock now stands at 4.35. The first message would have expired at 2.4 and the second does
  // at 2.0 + 2.4 = 4.4, so this moment tells the two timers apart.
  clock.advance(2.35);
  EXPECT_EQ(toast(), "二") << "the first message's timer must not clear the second";
  clock.advance(0.1);
  EXPECT_EQ(model->toast(), std::nullopt);
  // Two messages shown and one cleared. The replaced message's timer adds no notification of its
  // own.
  EXPECT_EQ(notes->take(), (Notes{{"toastChanged", 3}}));

  model->showToast("三");
  model.reset();  // the timer dies with the model
  clock.advance(3);
  // Nothing may be left in the scheduler, or a callback could later fire on a destroyed model.
  EXPECT_EQ(clock.pending(), 0u);
}

// ---- Polish ----

class PolishTest : public AppModelTest {
 protected:
  // Puts the model into a given stored state through the normal read path. `mark()` comes last so
  // that this read does not show up in the calls a test compares.
  void stored(const QString& level, bool enabled, bool hasKey) {
    fake.replies["get_config_json"] =
        configJson({{"polish_level", level}, {"polish_enabled", enabled}, {"polish_has_key", hasKey}});
    model->refreshConfig();
    mark();
  }
};

TEST_F(PolishTest, ConsentIsAskedOncePerRunAndCancelAsksAgain) {
  stored("off", false, true);
  // Without consent the wish is parked in `pendingPolishEnabled` and nothing is written.
  model->setPolishEnabled(true);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(model->pendingPolishEnabled());

  // The dialog's cancel: both pending fields cleared, the stored value re-read.
  model->setPendingPolishLevel(std::nullopt);
  model->setPendingPolishEnabled(false);
  model->refreshConfig();
  model->setPolishEnabled(true);
  EXPECT_TRUE(model->pendingPolishEnabled()) << "no consent yet: asked again";
  // Since `stored` there has been one call, the read belonging to the cancel. Neither request to
  // switch on wrote anything.
  EXPECT_EQ(calls(), (Calls{"get_config_json"}));

  // Confirming sends polish_enabled alone, even with the level off.
  mark();
  model->confirmPolishConsent();
  EXPECT_TRUE(model->polishConsent());
  EXPECT_FALSE(model->pendingPolishEnabled());
  // A plain switch-on after consent would add `polish_level` light when the stored level is off;
  // confirming does not.
  EXPECT_EQ(calls().front(), R"(set_config_json({"polish_enabled":true}))");
  EXPECT_EQ(toast(), "已保存");

  // A level waiting for the consent is sent on confirmation.
  mark();
  model->setPendingPolishLevel(QStringLiteral("strong"));
  model->confirmPolishConsent();
  EXPECT_EQ(model->pendingPolishLevel(), std::nullopt);
  EXPECT_EQ(calls().front(), R"(set_config_json({"polish_level":"strong"}))");
  mark();
  // With nothing pending, confirming writes nothing. Other tests use this to grant consent without
  // side effects.
  model->confirmPolishConsent();
  EXPECT_TRUE(calls().empty());
}

TEST_F(PolishTest, SwitchingAfterConsent) {
  model->confirmPolishConsent();
  // The first row shows the level being raised: switching on with the level off sends light in the
  // same patch. Without a key the write still goes out, but the toast warns instead of saying
  // saved. The last two rows ask for the state already stored, so no patch is expected.
  struct Case {
    QString level;
    bool enabled;
    bool hasKey;
    bool on;
    std::optional<std::string> patch;
    QString toast;
  } cases[] = {
      {"off", false, true, true, R"({"polish_enabled":true,"polish_level":"light"})", "已保存"},
      {"medium", false, true, true, R"({"polish_enabled":true})", "已保存"},
      {"medium", false, false, true, R"({"polish_enabled":true})", "润色已开启，但还没填 API Key：填好之前不会生效"},
      {"light", true, true, false, R"({"polish_enabled":false})", "已保存"},
      {"light", true, true, true, std::nullopt, "<none>"},
      {"light", false, true, false, std::nullopt, "<none>"},
  };
  for (const Case& c : cases) {
    // Plants a known text, so that a row expecting no message does not read the one left by the
    // row before it.
    model->showToast("<none>");
    stored(c.level, c.enabled, c.hasKey);
    model->setPolishEnabled(c.on);
    const Calls made = calls();
    if (c.patch) {
      ASSERT_FALSE(made.empty());
      EXPECT_EQ(made.front(), "set_config_json(" + *c.patch + ")");
    } else {
      EXPECT_TRUE(made.empty()) << c.level.toStdString();
    }
    EXPECT_EQ(toast(), c.toast) << c.level.toStdString() << c.on;
  }
  // Without consent, switching off still goes through.
  model.reset();
  // Consent lives in the model and is not stored, so a new model starts without it.
  model = std::make_unique<AppModel>(*core, clock);
  stored("light", true, true);
  model->setPolishEnabled(false);
  EXPECT_EQ(calls().front(), R"(set_config_json({"polish_enabled":false}))");
}

TEST_F(PolishTest, ApiKeyIsTrimmedAndABlankOneIsNotSent) {
  // Spaces, tabs and line breaks count as blank. No call is made, so a blank entry leaves the
  // stored key as it was.
  model->savePolishApiKey(" \n\t ");
  EXPECT_TRUE(calls().empty());
  model->savePolishApiKey("  sk-123\n");
  EXPECT_EQ(calls().front(), R"(set_config_json({"polish_api_key":"sk-123"}))");
  EXPECT_EQ(toast(), "已保存");
}

TEST_F(PolishTest, ModelDetectionAndTestCallRunInTheBackground) {
  fake.replies["polish_models"] = R"(["a","b","c"])";
  model->detectPolishModels();
  // The progress hint is set at once, before the clock moves; the list itself arrives with the
  // answer.
  EXPECT_EQ(model->polishModelsHint(), "正在问服务端…");
  clock.advance(0);
  EXPECT_EQ(model->polishModels(), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(model->polishModelsHint(), "检测到 3 个模型");

  fake.replies["polish_models"] = std::nullopt;
  fake.error = "401 未授权";
  model->detectPolishModels();
  clock.advance(0);
  // A failed detection empties the list found earlier, so that it cannot be mistaken for what the
  // service offers now.
  EXPECT_TRUE(model->polishModels().isEmpty());
  EXPECT_EQ(model->polishModelsHint(), "检测失败：401 未授权");

  fake.replies["polish_test"] = "今天天气很好。";
  fake.error.reset();
  model->testPolish();
  clock.advance(0);
  EXPECT_EQ(model->polishTestResult(), "润色后：今天天气很好。");
  // `fake.error` was reset above, so the failure has no reason to add and the short message is
  // expected.
  fake.replies["polish_test"] = std::nullopt;
  model->testPolish();
  EXPECT_EQ(model->polishTestResult(), "润色后：今天天气很好。") << "kept until the new outcome arrives";
  clock.advance(0);
  EXPECT_EQ(model->polishTestResult(), "测试失败");
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// The records against the documents the real core writes, and the round trip
// of each writer: patch, the core saves, the model reads the change back.
TEST(AppModelOnTheRealCore, WritersRoundTripThroughTheCore) {
  testing::ensureApp();
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  // Has to be set before the core is created, so that the core works in the temporary directory
  // and not in the user's own configuration.
  qputenv("DORV_CONFIG_DIR", QFile::encodeName(config.path()));
  platform::FakeScheduler clock;
  auto core = Core::create(realCoreApi());
  ASSERT_NE(core, nullptr);
  {
    AppModel model(*core, clock);
    model.refreshAll();
    EXPECT_EQ(model.config().hotkey, "ALT_R") << "the core's configuration was decoded";
    EXPECT_FALSE(model.models().empty());
    EXPECT_TRUE(model.stats());
    EXPECT_FALSE(model.profiles().empty());
    EXPECT_FALSE(model.diagnose().isEmpty());

    // The new value is taken as the opposite of the current one, since a request for the stored
    // value would write nothing and prove nothing.
    const bool mini = model.config().mini_window;
    model.setMiniWindow(!mini);
    EXPECT_EQ(model.config().mini_window, !mini);
    EXPECT_EQ(model.toast(), std::nullopt);
    model.setModelMirror("  https://mirror.example/models/\n");
    EXPECT_EQ(model.config().model_mirror, "https://mirror.example/models/");
    // The core rejects the unknown level, and the read-back that follows shows the level still at
    // off.
    model.setConfig({{"polish_level", "loud"}}, true);
    EXPECT_TRUE(model.toast()->startsWith("保存失败：")) << model.toast()->toStdString();
    EXPECT_EQ(model.config().polish_level, "off");

    // Grants consent with nothing pending. The next call then finds the level off and raises it to
    // light while switching on.
    model.confirmPolishConsent();
    model.setPolishEnabled(true);
    EXPECT_TRUE(model.config().polish_enabled);
    EXPECT_EQ(model.config().polish_level, "light");
    EXPECT_EQ(model.toast(), QStringLiteral("润色已开启，但还没填 API Key：填好之前不会生效"));
    model.savePolishApiKey(" sk-test \n");
    EXPECT_TRUE(model.config().polish_has_key);

    model.saveHotwords({{"gpt", "GPT"}, {"deep seek", "DeepSeek"}, {" ", "x"}});
    // The rules come back in a different order from the one sent: "deep seek" now precedes "gpt".
    // The blank rule was dropped before sending.
    EXPECT_EQ(model.hotwords(), (std::vector<HotwordRule>{{"deep seek", "DeepSeek"}, {"gpt", "GPT"}}));
    EXPECT_FALSE(model.hotwordsPath().isEmpty());
    // This pair is already a rule, and no suggestion is left at the end although just the other
    // one is accepted. Accepting "gpt" replaces the right side of the existing rule, so there are
    // still two rules and not three.
    model.addSuggestion("deep seek", "DeepSeek");
    model.addSuggestion("gpt", "ChatGPT");
    model.acceptSuggestion("gpt", "ChatGPT");
    EXPECT_EQ(model.hotwords(), (std::vector<HotwordRule>{{"deep seek", "DeepSeek"}, {"gpt", "ChatGPT"}}));
    EXPECT_TRUE(model.suggestions().empty());

    std::vector<PolishProfile> rows = model.profiles();
    // Starts from the core's own rows and appends one, so the save replaces the list without
    // losing any. The new row is expected to stay last, which the check on `back()` below depends
    // on.
    rows.push_back({"会议", "person.2", "medium", "写成纪要", "CTRL+ALT+9", false});
    model.saveProfiles(rows);
    ASSERT_EQ(model.profiles().size(), rows.size());
    model.setActiveProfile("会议");
    EXPECT_TRUE(model.profiles().back().active);
    EXPECT_EQ(model.toast(), QStringLiteral("润色档已切到「会议」，下一条录音生效"));

    model.setEngine("qwen3");  // not installed in an empty directory
    EXPECT_EQ(model.toast(), QStringLiteral("模型未安装：先下载再切换"));
  }
  core.reset();
}

}  // namespace
}  // namespace dorv
