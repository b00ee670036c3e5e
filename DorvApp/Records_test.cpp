/*
 * Checks how JSON text becomes the shell's records, and the small texts and ids those records
 * derive from their fields. `decodeRecord` yields an optional that is empty on failure, while
 * `decodeInto` reports success and must leave its target as it was on failure. Most cases start
 * from a complete document, change or drop a key and expect either the decoded value or failure of
 * the whole document. The time zone tests change the process environment, so they run in a fixture
 * that restores it.
 */
#include "Records.h"

#include <gtest/gtest.h>
#include <time.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

// The configuration JSON as the core writes it: 41 keys and one the shell ignores.
const char* kConfig = R"({
  "engine": "stub", "num_threads": 4, "model_dir": "~/.dorv/models/sense", "vad_model": "",
  "qwen3_dir": "", "model_mirror": "https://mirror.example/", "model_proxy": "",
  "onboarding_done": true, "onboarding_probe_done": false, "min_record_ms": 300,
  "max_record_secs": 60, "device": "USB Mic", "history_enabled": true, "history_limit": 500,
  "privacy_mode": false, "pause_media": true, "denoise": false, "punct": true,
  "source_lock": false, "voice_lock": true, "voice_lock_threshold": 0.7,
  "voice_enrolled": true, "voice_model_ready": true, "punct_ready": false,
  "lan_enabled": false, "lan_port": 9000, "lan_has_token": true, "lan_allow_lan": false,
  "denoise_ready": true, "insert_mode": "keystroke", "insert_per_app": {"Terminal": "keystroke"},
  "hotkey": "ALT_R", "polish_enabled": false, "polish_level": "light", "polish_endpoint": "",
  "polish_model": "", "polish_has_key": false, "polish_timeout_ms": 3000,
  "launch_at_login": false, "mini_window": false, "load_warning": null,
  "diag_upload_url": "https://ignored.example/"
})";

// Builds a variant of `doc` that differs in one top-level key. An Undefined value removes the key,
// whereas a Null value writes an explicit JSON null, so tests can tell "absent" from "null". Text
// that does not parse as an object would be treated as an empty one.
QByteArray withKey(const QByteArray& doc, const QString& key, const QJsonValue& value) {
  QJsonObject o = QJsonDocument::fromJson(doc).object();
  if (value.isUndefined()) {
    o.remove(key);
  } else {
    o[key] = value;
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

TEST(ConfigRecord, DecodesEveryKeyAndIgnoresUnknownOnes) {
  // The checks below touch each kind of value: string, whole number, double, map, boolean and
  // optional. A decoder that rejected unknown keys would already fail here because of
  // `diag_upload_url`.
  const std::optional<DorvConfig> c = decodeRecord<DorvConfig>(kConfig);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->engine, "stub");
  EXPECT_EQ(c->num_threads, 4);
  EXPECT_EQ(c->history_limit, 500);
  EXPECT_DOUBLE_EQ(c->voice_lock_threshold, 0.7);
  EXPECT_EQ(c->insert_per_app, (std::map<QString, QString>{{"Terminal", "keystroke"}}));
  EXPECT_EQ(c->hotkey, "ALT_R");
  EXPECT_FALSE(c->mini_window);
  EXPECT_EQ(c->load_warning, std::nullopt);
}

TEST(ConfigRecord, InitialValueIsTheShellsOwnDefault) {
  // No JSON is involved: these are the member initialisers. They differ from the values in
  // `kConfig` (`CTRL+ALT+SPACE` against `ALT_R`, 0.62 against 0.7), so the decoding test cannot
  // pass on defaults alone.
  const DorvConfig c;
  EXPECT_EQ(c.hotkey, "CTRL+ALT+SPACE");
  EXPECT_EQ(c.engine, "sense");
  EXPECT_EQ(c.polish_level, "off");
  EXPECT_TRUE(c.mini_window);
  EXPECT_DOUBLE_EQ(c.voice_lock_threshold, 0.62);
}

TEST(ConfigRecord, OptionalWarningAbsentNullOrText) {
  EXPECT_EQ(decodeRecord<DorvConfig>(withKey(kConfig, "load_warning", QJsonValue::Undefined))->load_warning,
            std::nullopt);
  EXPECT_EQ(decodeRecord<DorvConfig>(withKey(kConfig, "load_warning", QJsonValue::Null))->load_warning, std::nullopt);
  EXPECT_EQ(decodeRecord<DorvConfig>(withKey(kConfig, "load_warning", "配置文件坏了"))->load_warning,
            QStringLiteral("配置文件坏了"));
  // Present with another type is not "absent": the document fails.
  EXPECT_FALSE(decodeRecord<DorvConfig>(withKey(kConfig, "load_warning", 3)));
}

TEST(ConfigRecord, AMissingNullOrMistypedRequiredKeyFailsTheWholeDocument) {
  // Each row spoils one key of an otherwise complete document. Types are strict: the string "2",
  // the fraction 2.5 and `true` are all refused for an integer, and 1 is refused for a boolean.
  // The map is checked down to its values, so a number under "Terminal" fails too.
  struct Case {
    const char* key;
    QJsonValue value;
  } cases[] = {
      {"history_limit", QJsonValue::Undefined},
      {"history_limit", QJsonValue::Null},
      {"engine", QJsonValue::Null},
      {"engine", 1},
      {"num_threads", "2"},
      {"num_threads", 2.5},
      {"num_threads", true},
      {"onboarding_done", 1},
      {"onboarding_done", "true"},
      {"voice_lock_threshold", "0.6"},
      {"insert_per_app", QJsonObject{{"Terminal", 1}}},
      {"insert_per_app", QJsonValue::Null},
      {"hotkey", QJsonArray{}},
  };
  for (const Case& c : cases) {
    DorvConfig current;
    // A hot key found neither in the defaults nor in `kConfig` makes both a reset and a partial
    // overwrite visible in the comparison with `before`.
    current.hotkey = "F13";
    const DorvConfig before = current;
    EXPECT_FALSE(decodeInto(current, withKey(kConfig, c.key, c.value))) << c.key;
    EXPECT_EQ(current, before) << c.key;  // the previous value stays
  }
  // Numbers that are whole count as integers; any number is a double.
  EXPECT_EQ(decodeRecord<DorvConfig>(withKey(kConfig, "num_threads", 3.0))->num_threads, 3);
  EXPECT_DOUBLE_EQ(decodeRecord<DorvConfig>(withKey(kConfig, "voice_lock_threshold", 1))->voice_lock_threshold, 1.0);
}

TEST(ConfigRecord, TextThatIsNotAnObjectFails) {
  // Covers empty text, text that is not JSON, valid JSON whose top level is not an object, and an
  // object cut off in the middle.
  for (const char* text : {"", "not json", "[]", "null", "\"x\"", "{\"engine\":"}) {
    DorvConfig current;
    EXPECT_FALSE(decodeInto(current, text)) << text;
  }
  // The counterpart: the same call on a good document succeeds and replaces the default hot key.
  DorvConfig current;
  EXPECT_TRUE(decodeInto(current, kConfig));
  EXPECT_EQ(current.hotkey, "ALT_R");
}

TEST(ModelRecord, SizeText) {
  // Zero and negative sizes give a dash. Below 1073741824 bytes the size is in whole units of
  // 1048576 bytes: 524288 is exactly half a unit and gives 0, while 1048575 rounds up to 1. One
  // byte below the GB limit therefore reads 1024 MB, not 1.0 GB. From the limit on there is one
  // decimal: 1610612736 / 1073741824 = 1.5.
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "—"},
      {-5, "—"},
      {1, "0 MB"},
      {524288, "0 MB"},
      {1048575, "1 MB"},
      {1048576, "1 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {1181116006, "1.1 GB"},
  };
  for (const Case& c : cases) {
    ModelInfo m;
    m.size_bytes = c.bytes;
    EXPECT_EQ(m.sizeText(), QString::fromUtf8(c.text)) << c.bytes;
  }
}

TEST(ModelRecord, ListDecodesFromATopLevelArrayAndFailsWhole) {
  const char* ok = R"([{"id":"sense","name":"SenseVoice","engine":true,"installed":true,"active":true,
      "size_bytes":240000000,"approx_mb":228,"note":"中英日韩粤"},
      {"id":"stub","name":"Stub","engine":true,"installed":true,"active":false,
      "size_bytes":0,"approx_mb":0,"note":""}])";
  auto list = decodeRecord<std::vector<ModelInfo>>(ok);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].note, "中英日韩粤");
  EXPECT_EQ((*list)[1].sizeText(), "—");
  // An incomplete entry fails the list instead of being skipped, and a lone object is not taken
  // for a list of one.
  EXPECT_FALSE(decodeRecord<std::vector<ModelInfo>>(R"([{"id":"sense"}])"));
  EXPECT_FALSE(decodeRecord<std::vector<ModelInfo>>(R"({"id":"sense"})"));
  // An empty array is a success with no entries, which callers can tell from the empty optional of
  // a failure.
  EXPECT_EQ(decodeRecord<std::vector<ModelInfo>>("[]")->size(), 0u);
}

TEST(StatsRecord, LatencyAbsentCountOnlyOrFull) {
  // Has no `latency` key. The variants below add it or damage other parts.
  const QByteArray base = R"({"sessions":3,"segments":5,"chars":120,"speech_ms":9000,"decode_ms":800,
      "since":"2025-01-01T10:00:00+08:00","today":{"date":"2025-01-02","sessions":1,"chars":40,"speech_ms":3000},
      "days":[{"date":"2025-01-02","sessions":1,"chars":40,"speech_ms":3000}],
      "history_count":3,"history_enabled":true})";
  auto none = decodeRecord<StatsInfo>(base);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->latency, std::nullopt);
  EXPECT_EQ(none->today.chars, 40);
  ASSERT_EQ(none->days.size(), 1u);

  // Latency is optional on two levels: the object may be missing, and inside it the figures may be
  // missing while `count` is present.
  auto countOnly = decodeRecord<StatsInfo>(withKey(base, "latency", QJsonObject{{"count", 0}}));
  ASSERT_TRUE(countOnly && countOnly->latency);
  EXPECT_EQ(countOnly->latency->count, 0);
  EXPECT_EQ(countOnly->latency->p50, std::nullopt);
  EXPECT_EQ(countOnly->latency->max, std::nullopt);

  auto full = decodeRecord<StatsInfo>(
      withKey(base, "latency", QJsonObject{{"count", 4}, {"min", 300}, {"p50", 420}, {"p95", 900}, {"max", 950}}));
  ASSERT_TRUE(full && full->latency);
  EXPECT_EQ(full->latency->p95, 900);

  EXPECT_FALSE(decodeRecord<StatsInfo>(withKey(base, "latency", QJsonObject{{"p50", 1}})));  // count is required
  EXPECT_FALSE(decodeRecord<StatsInfo>(withKey(base, "today", QJsonValue::Undefined)));
  // Strictness reaches into nested rows: a day with just a date fails the whole record.
  EXPECT_FALSE(decodeRecord<StatsInfo>(withKey(base, "days", QJsonArray{QJsonObject{{"date", "x"}}})));
}

TEST(HistoryRecord, StatusTextAndWholeListFailure) {
  const char* ok = R"([{"id":"h12","at":"2025-01-02T09:00:00+08:00","text":"你好","status":"inserted","app":"Kate",
      "chars":2,"ms":1500,"retryable":false,"latency_ms":null},
      {"id":"h11","at":"2025-01-02T08:00:00+08:00","text":"","status":"queued","app":"",
      "chars":0,"ms":0,"retryable":true,"latency_ms":420}])";
  auto items = decodeRecord<std::vector<HistoryItem>>(ok);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].statusText(), "已上屏");
  EXPECT_EQ((*items)[1].statusText(), "queued");  // unknown words stay as they are
  for (const char* s : {"pending", "failed"}) {
    HistoryItem h;
    h.status = s;
    // The `std::string` on one side makes this compare the characters; two `const char*` would
    // compare addresses.
    EXPECT_EQ(h.statusText(), s == std::string("pending") ? QStringLiteral("待复制") : QStringLiteral("识别失败"));
  }
  // One entry without `retryable` fails the whole list.
  EXPECT_FALSE(decodeRecord<std::vector<HistoryItem>>(
      R"([{"id":"h1","at":"","text":"","status":"failed","app":"","chars":0,"ms":0}])"));
}

// Restores TZ after each test, since the variable belongs to the whole process and would change
// local times in later tests.
class LanTimeText : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = qgetenv("TZ"); }
  void TearDown() override {
    // A null array means TZ was not set at all. Writing it back as an empty value would be a
    // different setting, so the variable is removed instead.
    if (saved_.isNull()) {
      qunsetenv("TZ");
    } else {
      qputenv("TZ", saved_);
    }
    // The C library keeps the zone it has read; changing the variable needs this call to take
    // effect reliably.
    tzset();
  }
  QByteArray saved_;
};

TEST_F(LanTimeText, FollowsTheLocalTimeZone) {
  auto log = decodeRecord<std::vector<LanLogEntry>>(
      R"([{"at":3661,"src":"192.168.1.5","path":"/transcribe","code":200,"ms":812,"bytes":64044}])");
  ASSERT_TRUE(log);
  const LanLogEntry& e = log->front();
  // The id joins time, source, path, code and duration. `bytes` is not part of it.
  EXPECT_EQ(e.id(), "3661-192.168.1.5-/transcribe-200-812");
  qputenv("TZ", "UTC0");
  tzset();
  EXPECT_EQ(e.timeText(), "01:01:01");
  // POSIX writes the offset with the sign reversed, so CST-8 is eight hours ahead of UTC. 3661 s
  // is 01:01:01 in UTC and 09:01:01 here.
  qputenv("TZ", "CST-8");
  tzset();
  EXPECT_EQ(e.timeText(), "09:01:01");
  LanLogEntry late;
  // 1700000000 is 22:13:20 UTC, or 06:13:20 the next morning in the zone still set here. Thirteen
  // hours later it is 19:13:20, which a 12-hour clock would show as 07:13:20.
  late.at = 1700000000 + 13 * 3600;  // 24-hour clock
  EXPECT_EQ(late.timeText(), "19:13:20");
}

TEST(DeviceRecord, DefaultNameMayBeNull) {
  auto d = decodeRecord<DeviceList>(
      R"({"devices":[{"name":"Built-in","default":true},{"name":"USB","default":false}],"selected":"","default":null})");
  ASSERT_TRUE(d);
  // The JSON key `default` feeds two members: the name at the top level, which may be null, and
  // the flag `isDefault` in each device row.
  EXPECT_EQ(d->defaultName, std::nullopt);
  EXPECT_TRUE(d->devices[0].isDefault);
  EXPECT_EQ(d->devices[1].id(), "USB");
  EXPECT_EQ(decodeRecord<DeviceList>(R"({"devices":[],"selected":"USB","default":"Built-in"})")->defaultName,
            QStringLiteral("Built-in"));
  EXPECT_FALSE(decodeRecord<DeviceList>(R"({"devices":[{"name":"USB"}],"selected":""})"));
}

TEST(HotwordRecord, IdentitiesKeepTheTwoTextsApart) {
  // Plain joining would give "abc" for both rules. The character U+0001 between the texts keeps
  // the ids different.
  const HotwordRule a{"a", "bc"}, b{"ab", "c"};
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id(), QStringLiteral("a") + QChar(1) + QStringLiteral("bc"));
  auto t = decodeRecord<HotwordTable>(R"({"rules":[{"from":"deep seek","to":"DeepSeek"}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, std::nullopt);
  EXPECT_EQ(t->error, std::nullopt);
  EXPECT_EQ(t->rules, (std::vector<HotwordRule>{{"deep seek", "DeepSeek"}}));
  // The rule has no `to`, so the table fails although its `path` is good.
  EXPECT_FALSE(decodeRecord<HotwordTable>(R"({"rules":[{"from":"x"}],"path":"/h.toml"})"));
}

TEST(ProfileRecord, ARowWithoutSlotFailsAndThePreviousProfilesStay) {
  ProfileTable current;
  ASSERT_TRUE(decodeInto(current, R"({"active":"日常","path":null,"profiles":[
      {"name":"日常","icon":"sparkles","level":"light","prompt":"","slot":"CTRL+ALT+1","active":true}]})"));
  EXPECT_EQ(current.profiles.front().slot, "CTRL+ALT+1");
  EXPECT_EQ(current.path, std::nullopt);
  // A copy of the table after a successful decode. The second document names another active
  // profile, so a partial write would show up in the comparison.
  const ProfileTable before = current;
  EXPECT_FALSE(decodeInto(current, R"({"active":"x","profiles":[
      {"name":"x","icon":"i","level":"light","prompt":"","active":true}]})"));
  EXPECT_EQ(current, before);
}

TEST(PullProgressRecord, StartsAsStarting) {
  const PullProgress p;
  EXPECT_EQ(p, (PullProgress{0, 0, "starting"}));
}

}  // namespace
}  // namespace dorv
