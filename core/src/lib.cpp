/*
 * Runs a dictation core as a public object called by the shell and one worker thread that owns the
 * session. Public methods answer from shared state behind locks, or post a command to a channel
 * that the worker empties one command per turn. After a command the worker does its periodic work:
 * it fills the recording, sends meters and ends sessions that are due. Decoding, progressive runs,
 * segment retries and engine loading happen on detached threads, which hold the shared block and
 * report back through the same channel. A stop passes through on_release, begin_decode, decode_run
 * and finish_decode, which asks the shell to insert the text; submit_result then closes the
 * session.
 */
#include "lib.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "audio.h"
#include "denoise.h"
#include "events.h"
#include "fsutil.h"
#include "models.h"
#include "polish.h"
#include "punct.h"
#include "sourcelock.h"
#include "util.h"
#include "vad.h"
#include "voicelock.h"

namespace dorv::lib {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using session::Phase;
using Kind = session::Action::Kind;
using Clock = session::Clock;

namespace {

constexpr uint32_t kRate = 16000;
// The longest the loop sleeps without a command, so it also sets the pace at which the microphone
// is drained and deadlines are checked.
constexpr auto kRecvTimeout = 15ms;
// The test is a strict greater-than. With idle turns of 15 ms, 60 ms after an event is still too
// early and the next event goes out at about 75 ms.
constexpr int64_t kMeterIntervalMs = 65;  // an event needs more than this
// At 16 kHz this is the last 150 ms of the recording.
constexpr size_t kMeterWindow = 2400;
// Both meters compare with this one value, so a recording and the level test agree on what counts
// as silent.
constexpr double kSilentRms = 0.003;
constexpr auto kDebugTextRecording = 40ms;
// One day is 86,400,000 ms. Compared with a strict greater-than, this limit first lets go of a
// file at 86,401,000 ms, that is once its age in whole seconds has passed 86,400.
constexpr uint64_t kPendingMaxAgeMs = 86'400'999;
constexpr auto kShutdownWait = 5s;
constexpr auto kShutdownPoll = 20ms;
// begin_decode spends this wait on the worker thread itself, where no command is handled
// meanwhile, so it has to stay short.
constexpr auto kProgressiveWait = 200ms;
constexpr auto kProgressiveDefer = 900ms;
constexpr uint64_t kProgressiveCover = 8000;  // a run this close to the end covers the recording
// At 16 kHz this is a quarter of a second.
constexpr size_t kMinDecodeSamples = 4000;    // a shorter rest is not decoded
constexpr size_t kTailPadding = 8000;         // 0.5 s of silence after the speech
constexpr size_t kInjectedKeep = 32000;       // audio kept by an injected failure

constexpr const char* kLastResultFile = "last_result.txt";

// Gives whole milliseconds, cut and not rounded, so 1.9 ms counts as 1. An earlier `now` yields 0,
// because the unsigned result would otherwise wrap to a huge number.
uint64_t ms_since(session::Instant since, session::Instant now) {
  if (now <= since) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// A decimal number as text ("4", "0.5", "1e1"), the whole text; none otherwise.
std::optional<double> parse_decimal(std::string_view s) {
  double v = 0;
  const char* end = s.data() + s.size();
  // from_chars takes a leading minus but no plus, so one plus is dropped by hand. The end pointer
  // was taken before and stays right, since only the front moves.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // Text left over, as in "4x", is refused, and so are an empty string and a number out of range.
  // Spelled infinities do pass, which feed_simulated allows for.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Rounds by printf's rules, so 12.6 gives "13". snprintf cuts an overlong number at the buffer's
// end instead of writing past it, and the two helpers below work alike.
std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string fixed4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// Room for `more` samples and the stop's padding after them, growing
// geometrically: the padding then never moves a long recording.
void reserve_with_tail(std::vector<float>& v, size_t more) {
  // For example, 10,000 samples held and 16,000 coming need 34,000 with the padding. From a
  // capacity of 20,000 the vector grows to 40,000, the double, rather than to the bare need.
  size_t need = v.size() + more + kTailPadding;
  if (v.capacity() < need) v.reserve(std::max(need, v.capacity() * 2));
}

// The error_code overload does not throw for a file that is absent or cannot be deleted. Callers
// are not told which of these happened.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A write killed between its write and its rename leaves its temporary
// behind (config.toml.tmp may hold the API key). Ours are removed at start,
// only as regular files of these names; nothing writes them yet.
void remove_stale_temporaries(const fs::path& dir) {
  // The configuration has a temporary name of its own. Those of the other files are derived from
  // the final path by tmp_path_for.
  fsutil::remove_stale(dir / config::kTmpName);
  for (const char* name :
       {store::kHistoryFile, store::kStatsFile, hotwords::kFileName, profiles::kFileName, voicelock::kPrintFile})
    fsutil::remove_stale(fsutil::tmp_path_for(dir / name));
  fsutil::remove_stale(fsutil::tmp_path_for(dir / "pending" / kLastResultFile));
}

// A path that cannot be examined, for instance for lack of permission, counts as absent instead of
// throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// --- shared state -------------------------------------------------------------------

Shared::Shared(config::Config cfg, store::Store st, hotwords::Hotwords hw, profiles::Profiles pr, EngineBox e)
    : dir(cfg.dir),
      config(std::move(cfg)),
      store(std::move(st)),
      hotwords(std::move(hw)),
      profiles(std::move(pr)),
      engine(std::move(e)) {}

// Entry for commands from the core object, refused once shutdown has begun. The detached threads
// and shutdown itself post to the channel directly, because their messages must get through while
// the flag is up.
bool Shared::send(Command cmd) {
  if (shutting_down.load(std::memory_order_acquire)) return false;
  return channel.send(std::move(cmd));
}

// Returns a copy made under the lock. A caller can work with it for a long time, but will not see
// later changes in it.
config::Config Shared::config_snapshot() { return *config.lock(); }

void Shared::deliver(const std::string& envelope) {
  // The slot is copied and its lock dropped before the call, so a callback may itself set or clear
  // the callback without blocking on that lock. The text pointer belongs to the caller's string
  // and is good only during the call.
  CallbackSlot slot = *callback.lock();
  if (slot.cb) slot.cb(envelope.c_str(), slot.user);
}

// --- the core object ------------------------------------------------------------------

Result<std::shared_ptr<DorvCore>> DorvCore::start(const std::optional<fs::path>& dir) {
  // A load warning is the shell's to show (load_warning), not printed here.
  config::Config cfg = config::Config::load(dir);
  remove_stale_temporaries(cfg.dir);
  store::Store st = store::Store::load(cfg);
  hotwords::Hotwords hw = hotwords::Hotwords::load(cfg.dir);
  profiles::Profiles pr = profiles::Profiles::load(cfg.dir);

  EngineBox engine;
  bool fallback = false;
  // A failed engine does not stop the start: the stub takes its place, so settings and downloads
  // stay reachable. The fallback flag lets stub_answer tell the stub's text from dictation until
  // engine_loaded lowers it.
  if (auto built = asr::make_engine(cfg)) {
    engine = std::move(*built);
  } else {
    util::log_line(std::string(kFallbackLine) + built.error());
    engine = std::make_unique<asr::StubEngine>();
    fallback = true;
  }

  auto sh = std::make_shared<Shared>(std::move(cfg), std::move(st), std::move(hw), std::move(pr), std::move(engine));
  sh->engine_fallback.store(fallback);

  // The thread's closure holds the worker and the worker holds the shared block. Both therefore
  // outlive the core object when shutdown has to detach the thread.
  auto worker = std::make_shared<Worker>(sh);
  std::shared_ptr<DorvCore> core(new DorvCore(sh));
  try {
    std::thread t = spawn_named("dorv-worker", [worker] { worker->run(); });
    *core->worker_thread_.lock() = std::move(t);
  } catch (const std::system_error& e) {
    // Nothing runs yet: the shutdown below finds no thread to join.
    return err(std::string("启动 worker 线程失败：") + e.what());
  }
  return core;
}

// No exception may leave a destructor, as that would end the process, so whatever shutdown throws
// stops here.
DorvCore::~DorvCore() {
  try {
    shutdown();
  } catch (...) {
    // A poisoned lock here has nothing left to protect.
  }
}

// The flag goes up first, so that new commands are refused; the command then wakes the worker from
// its wait. The callback is dropped last, so that events sent while the worker winds down still
// reach the shell. A repeated call finds no thread in the slot and joins nothing.
void DorvCore::shutdown() {
  sh_->shutting_down.store(true, std::memory_order_release);
  (void)sh_->channel.send(Command::Shutdown{});
  bool on_worker = false;
  {
    auto slot = worker_thread_.lock();
    if (slot->has_value()) {
      // Taken out of the slot so that it is joined or detached once. The slot stays locked through
      // the join, which makes a second caller wait until the worker has ended.
      std::thread t = std::move(**slot);
      slot->reset();
      if (t.get_id() == std::this_thread::get_id()) {
        // Freed from the event callback on the worker itself: it cannot be
        // joined from here. It sees the flag when the callback returns and
        // ends by itself; it holds its own reference to the shared state.
        on_worker = true;
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
  // A segment retry still transcribing: give it a bounded while. Only the
  // worker lowers the flag, so on the worker there is nothing to wait for.
  auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  while (!on_worker && sh_->busy.load()) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kShutdownPoll);
  }
  sh_->callback.lock()->cb = nullptr;
}

// Function and user pointer change under one lock, so deliver cannot pair a new function with an
// old pointer. Returns -2 once shutdown has begun.
int32_t DorvCore::set_cb(EventCallback cb, void* user) {
  if (shutting_down()) return -2;
  auto slot = sh_->callback.lock();
  slot->cb = cb;
  slot->user = user;
  return 0;
}

// Clearing the function is enough: deliver and emit_event test it before they touch the user
// pointer.
void DorvCore::clear_cb() { sh_->callback.lock()->cb = nullptr; }

// Sends an event on the caller's thread. Sequence, session and generation are 0, because the real
// counters belong to the worker and are not read from here.
void DorvCore::emit_event(std::string_view kind, std::string_view payload_json) {
  CallbackSlot slot = *sh_->callback.lock();
  if (!slot.cb) return;
  // Parses without exceptions. Malformed text becomes an empty object, so the shell still receives
  // an event of this kind.
  json payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = json::object();
  std::string text = events::envelope(kind, 0, 0, 0, std::move(payload));
  slot.cb(text.c_str(), slot.user);
}

// Publishes the new configuration at once and leaves saving, reloading and engine switching to the
// worker's apply_config. A snapshot taken right after this call already shows the change. Returns
// 0 when the command was posted and -2 when the worker no longer takes any.
int32_t DorvCore::apply_config_now(const config::Config& cfg) {
  // Every change gets the next number, 1 above the last one issued. The worker uses it to skip a
  // configuration that a later call has already replaced.
  uint64_t v = sh_->config_issuer.fetch_add(1) + 1;
  {
    auto l = sh_->config.lock();
    *l = cfg;
    // Stored under the configuration's lock, so number and content change together.
    sh_->config_latest.store(v);
  }
  if (shutting_down()) return -2;
  return sh_->channel.send(Command::ApplyConfig{std::make_unique<config::Config>(cfg), v}) ? 0 : -2;
}

// The mutex makes reading, editing and publishing one step. Without it two callers changing
// different fields could start from the same snapshot, and the later one would undo the earlier
// one's edit. A refused edit returns -3 with its message and publishes nothing.
int32_t DorvCore::change_config(const std::function<Status(config::Config&)>& edit, std::string& message) {
  std::lock_guard<std::mutex> serial(sh_->config_change);
  config::Config cfg = config_snapshot();
  if (Status s = edit(cfg); !s) {
    message = s.error();
    return -3;
  }
  return apply_config_now(cfg);
}

// Returns -1 for an unknown name, -4 for a model that is not installed, -2 during shutdown and 0
// once the switch is posted. A 0 does not mean that the engine is loaded; that is reported later
// by an event from engine_loaded.
int32_t DorvCore::set_engine(std::string_view name) {
  if (name != "sense" && name != "qwen3" && name != "stub") return -1;
  std::lock_guard<std::mutex> serial(sh_->config_change);
  config::Config cfg = config_snapshot();
  // Set on the copy before readiness is asked, so the question concerns the requested engine. The
  // copy is thrown away when the answer is -4.
  cfg.engine.active = std::string(name);
  if (name == "sense" && !cfg.models_ready()) return -4;
  if (name == "qwen3" && !path_exists(cfg.models.qwen3 / "encoder.int8.onnx")) return -4;
  if (shutting_down()) return -2;
  // Published before the worker switches, so that a change made right after
  // starts from the new engine instead of undoing it.
  *sh_->config.lock() = cfg;
  return send(Command::SetEngine{std::string(name)}) ? 0 : -2;
}

std::string DorvCore::hotwords_json() { return sh_->hotwords.lock()->to_json(); }

// Parses first, then saves, then installs, so text that does not parse or a failed save leaves the
// table in memory as it was.
Status DorvCore::set_hotwords_json(std::string_view text) {
  auto table = hotwords::Hotwords::from_json(text, sh_->dir / hotwords::kFileName);
  if (!table) return err(table.error());
  // Read here because the table is moved into the shared slot below.
  uint64_t count = table->rules.size();
  {
    // Held across both the save and the install. apply_config takes the same mutex around its
    // reload, so it cannot read the old file and install it over this table.
    std::lock_guard<std::mutex> file(sh_->hotwords_file);
    if (Status s = table->save(); !s) return s;
    *sh_->hotwords.lock() = std::move(*table);
  }
  (void)sh_->send(Command::HotwordsChanged{count});
  return {};
}

std::string DorvCore::profiles_json() { return sh_->profiles.lock()->to_json(); }

// The text is parsed before the lock is taken, so bad input never touches the stored profiles and
// readers do not wait for the parsing.
Status DorvCore::set_profiles_json(std::string_view text) {
  auto parsed = profiles::Profiles::from_json(text);
  if (!parsed) return err(parsed.error());
  return sh_->profiles.lock()->replace(parsed->rows, parsed->active);
}

Status DorvCore::set_active_profile(std::string_view name) { return sh_->profiles.lock()->set_active(name); }

std::string DorvCore::store_json_history(int32_t limit) {
  // A negative limit becomes 0 before the conversion; -1 would otherwise turn into the largest
  // unsigned number and ask for the whole history.
  return sh_->store.lock()->history_json(static_cast<uint64_t>(std::max(limit, 0)));
}

std::string DorvCore::store_json_stats() { return sh_->store.lock()->stats_json(); }

// The figures are gathered under the store's lock and the event is sent after it is released, so a
// callback that reads the history does not block on it. Returns -1, without an event, when nothing
// was removed for this id.
int32_t DorvCore::store_delete(std::string_view id) {
  std::string stats;
  {
    auto st = sh_->store.lock();
    if (!st->remove(id)) return -1;
    stats = st->stats_json();
  }
  emit_event("history_changed", stats);
  return 0;
}

// Follows the same order as store_delete, with the event outside the lock. An empty store is no
// error: the event is sent and 0 returned.
int32_t DorvCore::store_clear() {
  std::string stats;
  {
    auto st = sh_->store.lock();
    st->clear();
    stats = st->stats_json();
  }
  emit_event("history_changed", stats);
  return 0;
}

std::optional<std::string> DorvCore::last_result() { return *sh_->last_result.lock(); }

// Deletes the file alone. The text in memory stays available through last_result until it is
// replaced or the process ends.
void DorvCore::clear_pending_result_files() { remove_quietly(sh_->dir / "pending" / kLastResultFile); }

std::string DorvCore::devices_json() { return audio::devices_json(config_snapshot().audio.device); }

// Records on the calling thread and then computes the print there, so the call lasts at least as
// long as the recording. The model is checked first, so that nobody speaks into a recording that
// could not be used.
Status DorvCore::voice_enroll_mic(int32_t secs) {
  config::Config cfg = config_snapshot();
  fs::path model = voicelock::model_path(sh_->dir);
  std::error_code ec;
  if (!fs::exists(model, ec)) return err("声纹模型还没下载：" + util::lossy_utf8(model.native()));
  // A request of 1 second records 3, and one of 60 records 20.
  secs = std::clamp(secs, 3, 20);
  // The default input, undenoised: the print is of the voice as it is.
  auto rec = audio::record_for(std::chrono::seconds(secs));
  if (!rec) return err(rec.error());
  constexpr size_t kMaxSamples = 20 * kRate;
  // Keeps the newest 20 seconds, 320,000 samples. A recording of 336,000 samples loses its first
  // 16,000.
  if (rec->size() > kMaxSamples) rec->erase(rec->begin(), rec->end() - static_cast<ptrdiff_t>(kMaxSamples));
  // Less than one second of samples is treated as a microphone that delivered nothing.
  if (rec->size() < kRate) return err("没录到声音：检查麦克风权限和设备");
  return store_print(voicelock::embed(model, *rec));
}

// Takes the print from a file instead of the microphone. One second is the least it accepts, and
// there is no upper cut here: the whole file goes to embed.
Status DorvCore::voice_enroll_wav(const fs::path& path) {
  auto samples = audio::read_wav16(path);
  if (!samples) return err(samples.error());
  if (samples->size() < kRate) return err("样本太短了：至少说 1 秒（建议 8–10 秒）");
  fs::path model = voicelock::model_path(sh_->dir);
  if (!path_exists(model)) return err("声纹模型还没下载：" + util::lossy_utf8(model.native()));
  return store_print(voicelock::embed(model, *samples));
}

// Common end of both enrolments. An empty value means that no print could be computed, and the
// print stored earlier is then left in place.
Status DorvCore::store_print(std::optional<std::vector<float>> vec) {
  if (!vec) return err("这段音频算不出声纹（可能太安静或全是噪声）");
  voicelock::VoicePrint print;
  print.model = std::string(voicelock::kModelFile);
  // The size is taken before the vector is moved into the print two lines below.
  print.dim = vec->size();
  print.created = util::local_time(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
  print.vec = std::move(*vec);
  if (Status s = voicelock::save(sh_->dir, print); !s) return s;
  // recognise builds its gate when the slot is empty and then reuses it, so without this reset it
  // would go on comparing with the old voice. It holds this lock for its whole run, so the call
  // may wait for a decode under way.
  sh_->voice_gate.lock()->reset();
  return {};
}

// The cached gate goes too, or segments would still be judged by a print that has been deleted.
Status DorvCore::voice_clear() {
  if (Status s = voicelock::clear(sh_->dir); !s) return s;
  sh_->voice_gate.lock()->reset();
  return {};
}

// Reads print and model from the disk at each call, so it also reflects files changed since the
// last decode. Without a print, `created` is empty and `dim` is 0.
std::string DorvCore::voice_state_json() {
  config::Config cfg = config_snapshot();
  auto print = voicelock::load(sh_->dir);
  fs::path model = voicelock::model_path(sh_->dir);
  json j{{"created", print ? print->created : std::string()},
         {"dim", print ? print->dim : 0},
         {"enabled", cfg.audio.voice_lock},
         {"enrolled", print.has_value()},
         {"model_path", util::lossy_utf8(model.native())},
         {"model_ready", path_exists(model)},
         {"threshold", static_cast<double>(cfg.audio.voice_lock_threshold)}};
  return j.dump();
}

// When the lock yields nothing the answer is an empty list. retry_segment then says that there is
// nothing to retry instead of waiting.
std::vector<uint64_t> DorvCore::failed_indexes() {
  auto l = sh_->failed_indexes.try_lock_or_empty();
  if (!l) return {};
  return **l;
}

// The file is read on the calling thread, so a long one does not hold up the worker. Success means
// that the samples were queued; a busy worker refuses them later with an event.
Status DorvCore::decode_wav(const fs::path& path) {
  auto samples = audio::read_wav16(path);
  if (!samples) return err(samples.error());
  // The stop pads the samples in place: make room here, off the worker.
  samples->reserve(samples->size() + kTailPadding);
  if (!sh_->send(Command::DecodeWav{std::move(*samples)})) return err("Dorv 正在退出");
  return {};
}

// Checks the published copy to give the caller a direct answer. The worker looks the index up
// again in its own list, since a new recording may have cleared it by the time the command
// arrives.
Status DorvCore::retry_segment(uint64_t index) {
  std::vector<uint64_t> failed = failed_indexes();
  if (std::find(failed.begin(), failed.end(), index) == failed.end())
    return err("第 " + std::to_string(index) + " 段没有可重试的音频");
  if (!sh_->send(Command::RetrySegment{index})) return err("Dorv 正在退出，没法重试");
  return {};
}

std::string DorvCore::models_list_json() { return models::list_json(config_snapshot()); }

int32_t DorvCore::models_pull(std::string_view id) {
  // The download thread keeps the shared block, not this object: freeing the
  // core must still run the shutdown, whose flag cancels the transfer.
  std::shared_ptr<Shared> sh = sh_;
  // These pointers aim at members but share ownership of the whole shared block, so the slot and
  // the flag stay valid as long as the download uses them.
  models::PullHandles handles{std::shared_ptr<models::Slot>(sh, &sh->model_download),
                              std::shared_ptr<const std::atomic<bool>>(sh, &sh->shutting_down),
                              [sh](std::string_view kind, const nlohmann::json& payload) {
                                // Skips building the envelope when nobody listens. deliver looks
                                // at the slot again, so a callback cleared in between is still
                                // respected.
                                if (!sh->callback.lock()->cb) return;
                                sh->deliver(events::envelope(kind, 0, 0, 0, payload));
                              }};
  return models::pull(id, config_snapshot(), std::move(handles));
}

Result<std::string> DorvCore::polish_test() {
  config::Config cfg = config_snapshot();
  // The row is copied and the lock released at the end of this statement, so the test runs without
  // holding up changes to the profiles.
  profiles::Row active = sh_->profiles.lock()->active_row();
  return polish::sample_test(cfg, active);
}

Result<std::string> DorvCore::run_command(std::string_view instruction, std::string_view text) {
  config::Config cfg = config_snapshot();
  // The configured time-out is raised to at least 15 seconds: 8,000 ms becomes 15,000, while
  // 30,000 stays as it is.
  return polish::run_command(cfg.polish.endpoint, cfg.polish.model, cfg.polish.api_key,
                             std::max<uint64_t>(cfg.polish.timeout_ms, 15000), instruction, text);
}

// --- diagnose report ---------------------------------------------------------------------------

namespace {

std::string on_off(bool on) { return on ? "开" : "关"; }
std::string yes_no(bool v) { return v ? "true" : "false"; }
std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

// Resident memory in bytes, from the second field of /proc/self/statm (pages).
std::optional<double> resident_bytes() {
  std::ifstream in("/proc/self/statm");
  // The first field is read merely to get to the second. A line that does not hold two numbers
  // gives no value.
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  // With pages of 4,096 bytes, 25,600 resident pages make 104,857,600 bytes, which diagnose
  // divides by 1,048,576 and prints as 100 MB.
  return static_cast<double>(resident) * static_cast<double>(page);
}

}  // namespace

// Builds the report from a configuration snapshot and takes the store, profile and hotword locks
// one at a time, each for a moment. Model files are looked up on the disk as it runs, so the
// report shows what is there now and not what was found at the start.
std::string DorvCore::diagnose() {
  config::Config cfg = config_snapshot();
  const fs::path& dir = sh_->dir;
  std::string r;
  auto line = [&r](const std::string& text) { r += text + "\n"; };

  line("Dorv core 0.8.1 (ABI " + std::to_string(kAbiMajor) + "." + std::to_string(kAbiMinor) + ")");
  line("配置目录：" + path_text(dir));
  line("引擎：" + cfg.engine.active + "（SenseVoice 就绪=" + yes_no(cfg.models_ready()) +
       " / Qwen3 就绪=" + yes_no(path_exists(cfg.models.qwen3 / "encoder.int8.onnx")) + "）");
  line("VAD：" + path_text(cfg.models.vad) + " (" + (path_exists(cfg.models.vad) ? "有" : "缺失") + ")");

  // One connection to the sound server, no core lock held.
  std::unique_ptr<audio::Host> host = audio::default_host();
  std::vector<std::string> devices = audio::list_input_devices(*host);
  std::optional<std::string> def = audio::default_input_name(*host);
  // Closes the connection to the sound server as soon as the names are copied, before the locks
  // below are taken.
  host.reset();
  std::string names = "（无）";
  if (!devices.empty()) {
    // Drops the placeholder for an empty list. The separator goes in front of every name but the
    // first, giving "a / b" for two devices.
    names.clear();
    for (size_t i = 0; i < devices.size(); ++i) names += (i ? " / " : "") + devices[i];
  }
  line("输入设备：" + names + (def ? "（默认：" + *def + "）" : "（无默认设备）"));
  if (!util::is_blank(cfg.audio.device)) line("已指定设备：" + cfg.audio.device);

  {
    auto st = sh_->store.lock();
    bool on = st->enabled();
    // With the history switched off the count is given as 0, whatever the store holds.
    line("历史：" + std::to_string(on ? st->history().size() : 0) + " 条（" + (on ? "开启" : "已关闭") + "）");
  }
  profiles::Row active;
  size_t rows = 0;
  {
    // The active row is copied out, so the lock is gone before the text is put together.
    auto pr = sh_->profiles.lock();
    active = pr->active_row();
    rows = pr->rows.size();
  }
  line("润色档：" + active.name + "（" + active.level + "，" + (active.slot.empty() ? "未绑快捷键" : active.slot) +
       "）共 " + std::to_string(rows) + " 档");
  size_t rules = sh_->hotwords.lock()->rules.size();
  line("热词：" + std::to_string(rules) + " 条（" + path_text(dir / hotwords::kFileName) + "）");
  line("最短录音：" + std::to_string(cfg.audio.min_record_ms) + "ms；会话上限：" +
       std::to_string(cfg.audio.max_record_secs) + "s");

  std::string denoise = "关";
  if (cfg.audio.denoise)
    denoise = path_exists(denoise::gtcrn_path(dir)) ? "开（GTCRN）" : "开（但模型没装，实际不降噪）";
  line("上屏方式：" + cfg.insert.mode + "（按应用覆盖 " + std::to_string(cfg.insert.per_app.size()) +
       " 条）；隐私模式：" + on_off(cfg.privacy.enabled) + "；降噪：" + denoise + "；暂停播放：" +
       on_off(cfg.audio.pause_media));
  line("快捷键：" + cfg.hotkey.keys);

  std::string print = "未注册声纹";
  if (auto p = voicelock::load(dir)) print = "已注册 " + std::to_string(p->dim) + " 维，" + p->created;
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%.2f", static_cast<double>(cfg.audio.voice_lock_threshold));
  line("只录我的声音：" + on_off(cfg.audio.voice_lock) + "（" + print + "；阈值 " + threshold + "）");

  fs::path punct_model = punct::model_path(dir);
  line("标点模型：" + on_off(cfg.audio.punct) +
       (path_exists(punct_model) ? "（已装 " + path_text(punct_model) + "，补逗号/句号）"
                                 : std::string("（未装，只在句末补「。」）")));

  if (auto rss = resident_bytes()) line("常驻内存：" + fixed0(*rss / 1048576.0) + " MB");
  // No recorded latencies give an empty text, and the line is then left out of the report.
  std::string latency = store::latency_line(sh_->store.lock()->stats().latencies);
  if (!latency.empty()) line("最近延迟：" + latency);
  if (cfg.load_warning) line("上次加载提示：" + *cfg.load_warning);
  return r;
}

// --- worker: emission ---------------------------------------------------------------------

Worker::Worker(std::shared_ptr<Shared> sh)
    : sh_(std::move(sh)), last_meter_(Clock::now() - 66ms), last_meter_only_(Clock::now()) {
  // The engine last asked for on this thread. apply_config compares with it to decide whether a
  // change needs a model to be loaded.
  engine_in_force_ = sh_->config.lock()->engine.active;
}

config::Config Worker::config() { return sh_->config_snapshot(); }

// Stamps the event with the worker's next number and with the session and generation the machine
// holds at this moment. Callers therefore change the phase first and emit afterwards. The counter
// has no lock, so this must stay on the worker thread.
void Worker::emit(std::string_view kind, json payload) {
  ++seq_;
  sh_->deliver(events::envelope(kind, seq_, machine_.session, machine_.generation, std::move(payload)));
}

void Worker::emit_error(std::string_view code, std::string_view message) {
  emit("error", events::error_payload(code, message));
}

// A notice has the same payload as an error, a code and a message; the kind alone tells the shell
// that nothing went wrong.
void Worker::emit_notice(std::string_view code, std::string_view message) {
  emit("notice", events::error_payload(code, message));
}

void Worker::emit_state() { emit("state", events::state_payload(session::phase_name(machine_.phase))); }

// The figures are copied under the lock and sent once it is released, so the callback may use the
// store.
void Worker::emit_stats() {
  json stats = sh_->store.lock()->stats_value();
  emit("stats", std::move(stats));
}

// --- worker: the loop -------------------------------------------------------------------------

void Worker::run() {
  // Whatever is thrown during startup or a turn ends in panic, and every way out passes through
  // leave, which closes the channel. A worker that died thus does not go on accepting commands.
  try {
    startup();
    loop();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown fault");
  }
  leave();
}

// Logs first, because the event may not get through. It does not clean up: run calls leave right
// after it.
void Worker::panic(std::string_view what) {
  util::log_line("[dorv] worker 内部错误：" + std::string(what));
  // Raised before the event, so a shell reacting to it already meets -2.
  sh_->shutting_down.store(true, std::memory_order_release);
  try {
    emit_error("worker_panic", "核心内部错误，请重启 Dorv（详情见控制台日志）");
  } catch (...) {
    // The callback slot itself is poisoned: nobody can be told.
  }
}

void Worker::leave() {
  // An inserting session is left as it stands, since its text has already been handed to the
  // shell. The other running phases are ended without an event.
  if (machine_.phase == Phase::Starting || machine_.phase == Phase::Listening || machine_.phase == Phase::Processing) {
    machine_.phase = Phase::Idle;
    machine_.release_pending = false;
    machine_.start_deadline.reset();
    machine_.processing_since.reset();
  }
  // From here on every send is refused: the exports answer -2.
  sh_->channel.close();
  recording_.clear();
  // No upload is taken in once the core is gone, and a new core can bind
  // the port at once.
  if (lan_) lan_->shutdown();
}

// Runs once before the loop: deletes kept files that have expired, offers the last text that was
// not confirmed as inserted, and then starts the network service.
void Worker::startup() {
  // Kept files expire after a day.
  fs::path pending = pending_dir();
  std::error_code ec;
  if (fs::is_directory(pending, ec)) {
    uint64_t now = util::unix_millis();
    // The error_code forms end the scan on a failure instead of throwing, so an unreadable
    // directory does not bring the worker down.
    for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // lstat looks at the entry itself, so a link is judged by its own age and not by that of its
      // target. An entry that cannot be examined is left alone.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      uint64_t mtime =
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
      // A file dated in the future, after a clock change for example, gets age 0 and is kept; the
      // unsigned difference would otherwise be enormous.
      uint64_t age = now > mtime ? now - mtime : 0;
      if (age > kPendingMaxAgeMs) {
        // A separate error code, because the loop stops on `ec` and one entry that cannot be
        // deleted must not end the scan.
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
  }

  // A file that is not UTF-8 counts as unreadable: it is left alone.
  fs::path last = pending / kLastResultFile;
  if (auto text = fsutil::read_file(last); text && util::valid_utf8(*text)) {
    std::string kept = util::trim(*text);
    // Nothing but white space is not worth offering, and deleting the file saves the next start
    // from looking at it again.
    if (kept.empty()) {
      remove_quietly(last);
    } else {
      *sh_->last_result.lock() = kept;
      uint64_t chars = util::char_count(kept);
      emit("pending_result", json{{"chars", chars}, {"text", kept}});
    }
  }
  start_lan();
}

// Each turn takes at most one command and then does the periodic work, so a full queue cannot keep
// the microphone from being drained. The loop ends on a shutdown command, a closed channel or the
// shutdown flag.
void Worker::loop() {
  for (;;) {
    auto timeout = std::chrono::duration_cast<Clock::duration>(kRecvTimeout);
    // Shortens the wait when a timed recording is about to end: with 4 ms left it waits 4 ms
    // instead of 15. A moment already past gives 1 ms, since the wait must not be negative.
    if (auto_stop_) {
      auto now = Clock::now();
      timeout =
          *auto_stop_ > now ? std::min(timeout, *auto_stop_ - now) : std::chrono::duration_cast<Clock::duration>(1ms);
    }
    if (auto cmd = sh_->channel.recv_for(timeout)) {
      if (handle(std::move(*cmd))) return;
    } else if (sh_->channel.closed()) {
      return;
    }
    housekeeping(Clock::now());
    // Checked apart from the command, so the worker also ends when the flag was raised while it
    // was inside a callback and other commands are still queued ahead.
    if (sh_->shutting_down.load(std::memory_order_acquire)) return;
  }
}

// The order matters: new audio comes in first, then the limits are checked, and meter and
// progressive planning see the result. Several reasons to stop may fall into one turn. The first
// takes the session out of Listening, and release then does nothing for the others.
void Worker::housekeeping(Instant now) {
  // A release that waited for a progressive run waits no longer.
  if (deferred_until_ && now >= *deferred_until_) {
    deferred_until_.reset();
    // The task is moved out before the call because begin_decode takes it by reference and clears
    // deferred_task_ itself.
    if (auto task = std::exchange(deferred_task_, std::nullopt)) begin_decode(*task, std::nullopt);
  }
  // Drained as long as a capture is open, not just while listening. While a stop waits for a
  // progressive run, the microphone thus still adds to the recording that will be decoded.
  if (capture_) {
    reserve_with_tail(recording_, kRate);  // a drain brings far less than a second
    capture_->drain(recording_);
  }
  feed_simulated(now);

  // The recording limit.
  uint64_t limit_secs = sh_->config.lock()->audio.max_record_secs;
  // A limit of 60 seconds keeps 960,000 samples. The floor of one second prevents a limit of 0
  // from asking for an empty recording.
  size_t keep = static_cast<size_t>(std::max<uint64_t>(limit_secs, 1) * kRate);
  if (machine_.phase == Phase::Listening && recording_.size() >= limit_secs * kRate) {
    // Cut before the release, so the decode starts from a recording within the limit and the
    // progressive positions already account for the cut.
    trim_recording(keep);
    emit_notice("record_limit",
                "到 " + std::to_string(limit_secs) + " 秒上限了，已自动结束并开始识别（上限可在设置里调）");
    release();
  }
  // Applies in the other phases too, as audio can still arrive while a stop is deferred.
  trim_recording(keep);

  // A lost microphone (or a simulated loss): what was recorded is decoded.
  if (machine_.phase == Phase::Listening && forced_loss_ && now >= *forced_loss_) {
    // Cleared first, so that one simulated loss is reported once.
    forced_loss_.reset();
    emit_error("mic_unplugged", "麦克风中断了（模拟拔掉）：已保留中断前录到的内容");
    release();
  } else if (machine_.phase == Phase::Listening && capture_ && capture_->stream_errors() > 0) {
    emit_error("mic_unplugged", "麦克风中断了（可能被拔掉或被其他应用占用）：已保留中断前录到的内容");
    release();
  }

  // The recording meter.
  if (machine_.phase == Phase::Listening &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_meter_).count() > kMeterIntervalMs) {
    // The constructor sets this 66 ms into the past, just over the limit of 65, so that the first
    // recording does not wait for its first meter.
    last_meter_ = now;
    // A recording shorter than the window is measured whole, and an empty one gives n = 0, for
    // which the rms is set to 0 instead of dividing by zero.
    size_t n = std::min(recording_.size(), kMeterWindow);
    float peak = 0;
    double sum = 0;
    for (size_t i = recording_.size() - n; i < recording_.size(); ++i) {
      float x = recording_[i];
      peak = std::max(peak, std::fabs(x));
      sum += static_cast<double>(x) * static_cast<double>(x);
    }
    float rms = n ? static_cast<float>(std::sqrt(sum / static_cast<double>(n))) : 0.0f;
    if (util::env::is_set("DORV_DEBUG_METER"))
      util::log_line("[dorv][meter] rms=" + fixed4(rms) + " peak=" + fixed4(peak));
    float secs = static_cast<float>(recording_.size()) / static_cast<float>(kRate);
    // `live` and `secs` are present here and absent from the level test's event, so the shell can
    // tell the two apart.
    emit("meter", json{{"live", true},
                       {"peak", static_cast<double>(peak)},
                       {"rms", static_cast<double>(rms)},
                       {"secs", static_cast<double>(secs)},
                       {"silent", rms < kSilentRms}});
  }

  // Comes after the trimming, so the plan is made on the samples that remain.
  start_progressive(now);

  meter_only(now);

  // The end of a timed recording.
  if (auto_stop_ && now >= *auto_stop_) {
    // Cleared before the release, so the end is handled once. When the session is still in
    // Starting, release notes it as pending.
    auto_stop_.reset();
    release();
  }

  // Session time-outs.
  machine_.stall_timeout = std::chrono::milliseconds(sh_->stall_timeout_ms.load());
  session::Action a = machine_.tick(now);
  switch (a.kind) {
    case Kind::Listening:
      emit_state();
      // The key came up while the session was still starting. The stop noted then is carried out
      // now that there is a recording to end.
      if (machine_.phase == Phase::Listening && machine_.release_pending) {
        machine_.release_pending = false;
        release();
      }
      break;
    case Kind::SubmitTimeout:
      emit_error("submit_timeout", "上屏结果未知（任务 " + a.task + "），文字已保存，可从菜单复制");
      emit_state();
      break;
    case Kind::DecodeStalled:
      // A decode thread that died never reports: later stops must not be
      // refused for it. A live one's late outcome is still kept (the
      // message promises the audio).
      if (decode_task_ == a.task) decode_task_.reset();
      // Remembered so that finish_decode recognises the late outcome and hands it to
      // finish_stalled, instead of dropping it as outdated.
      stalled_.push_back(a.task);
      emit_error("decode_stalled", "识别超时（任务 " + a.task + "），音频已保留，可重试");
      emit_state();
      break;
    default:
      break;
  }
}

// Returns true for the shutdown command alone, which ends the loop. The command is owned by this
// call and visited by reference, so a branch may move samples or text out of it.
bool Worker::handle(Command cmd) {
  return std::visit(
      [this](auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::HotkeyDown>) {
          // The level test gives up its capture first, so the recording opens the input without a
          // second one running beside it.
          meter_capture_.reset();
          meter_buffer_.clear();
          start_capture(std::nullopt);
        } else if constexpr (std::is_same_v<T, Command::HotkeyUp>) {
          if (machine_.phase == Phase::Listening) {
            session::Action a = machine_.begin_processing(Clock::now());
            on_release(a.task, std::nullopt);
          } else if (machine_.phase == Phase::Starting) {
            // There is no recording to end yet. housekeeping performs this release when the
            // machine reaches Listening; in the remaining phases a key coming up is ignored.
            machine_.release_pending = true;
          }
        } else if constexpr (std::is_same_v<T, Command::Cancel>) {
          cancel();
        } else if constexpr (std::is_same_v<T, Command::SubmitResult>) {
          submit_result(c);
        } else if constexpr (std::is_same_v<T, Command::DecodeDone>) {
          finish_decode(std::move(c.outcome));
        } else if constexpr (std::is_same_v<T, Command::DebugSubmitText>) {
          // Set before start_capture, which looks at it to decide against opening a microphone.
          override_text_ = std::move(c.text);
          start_capture(kDebugTextRecording);
        } else if constexpr (std::is_same_v<T, Command::DebugRecord>) {
          // Not-a-number is replaced first, because clamp would let it through and lround has no
          // defined result for it. A request of 0.2 becomes 0.5 and records 500 ms; 25 becomes 10.
          float secs = std::isnan(c.secs) ? 0.5f : std::clamp(c.secs, 0.5f, 10.0f);
          start_capture(std::chrono::milliseconds(static_cast<int64_t>(std::lround(secs * 1000.0f))));
        } else if constexpr (std::is_same_v<T, Command::DecodeWav>) {
          if (machine_.phase != Phase::Idle) {
            emit_error("busy", "正在处理上一次录音，稍后再试");
          } else {
            Instant now = Clock::now();
            (void)machine_.down(now);
            // Samples from a file need no time for starting or listening. Press, start deadline
            // and release share one instant, and begin_processing then gives the task under which
            // they are decoded.
            machine_.start_deadline = now;
            (void)machine_.up(now);
            session::Action a = machine_.begin_processing(now);
            on_release(a.task, std::move(c.samples));
          }
        } else if constexpr (std::is_same_v<T, Command::RetryFailed>) {
          if (machine_.phase != Phase::Idle) {
            emit_error("busy", "正在录音或识别，稍后再重试");
            return false;
          }
          // A copy, so the audio stays available if this retry fails as well. The file is tried
          // when memory holds nothing, for example after a restart.
          std::optional<std::vector<float>> samples = kept_failed_;
          if (!samples) {
            if (auto read = audio::read_wav16(config().failed_clip_path()); read && !read->empty())
              samples = std::move(*read);
          }
          if (!samples || samples->empty()) {
            emit_error("retry_unavailable", "没有可重试的音频（暂存已过期或从未失败）");
            return false;
          }
          session::Action a = machine_.begin_retry(Clock::now());
          // With no start time begin_decode takes the length from the samples: 48,000 of them
          // count as 3,000 ms.
          record_start_.reset();
          on_release(a.task, std::move(samples));
        } else if constexpr (std::is_same_v<T, Command::Partial>) {
          on_partial(c);
        } else if constexpr (std::is_same_v<T, Command::RetrySegment>) {
          retry_segment(c.index);
        } else if constexpr (std::is_same_v<T, Command::SegmentDone>) {
          segment_done(c);
        } else if constexpr (std::is_same_v<T, Command::MeterStart>) {
          meter_start();
        } else if constexpr (std::is_same_v<T, Command::MeterStop>) {
          meter_capture_.reset();
          meter_buffer_.clear();
        } else if constexpr (std::is_same_v<T, Command::ApplyConfig>) {
          apply_config(c);
        } else if constexpr (std::is_same_v<T, Command::SetEngine>) {
          set_engine(c.name);
        } else if constexpr (std::is_same_v<T, Command::HotwordsChanged>) {
          emit("hotwords_changed", json{{"count", c.count}});
        } else if constexpr (std::is_same_v<T, Command::NoteForegroundApp>) {
          foreground_app_ = std::move(c.app);
        } else if constexpr (std::is_same_v<T, Command::EngineLoaded>) {
          engine_loaded(c);
        } else if constexpr (std::is_same_v<T, Command::DebugPanic>) {
          // Unwinds out of the loop into run, so the path through panic and leave can be tried on
          // purpose.
          throw Fault("debug panic");
        } else if constexpr (std::is_same_v<T, Command::Shutdown>) {
          return true;
        }
        return false;
      },
      cmd.v);
}

// --- worker: recording start and stop ------------------------------------------------------------

void Worker::start_capture(std::optional<std::chrono::milliseconds> auto_stop) {
  Instant now = Clock::now();
  if (auto_stop)
    auto_stop_ = now + *auto_stop;
  else
    auto_stop_.reset();
  forced_loss_.reset();
  // The bound is the largest number of milliseconds that still fits into 64 bits when converted to
  // nanoseconds. Larger or unreadable values are ignored.
  if (auto v = util::env::get("DORV_FORCE_MIC_FAIL_MS"))
    if (auto ms = util::parse_u64(*v); ms && *ms <= static_cast<uint64_t>(INT64_MAX / 1'000'000))
      forced_loss_ = now + std::chrono::milliseconds(static_cast<int64_t>(*ms));

  // A press while a session runs changes nothing of it: its progressive
  // front and failed segments stay.
  if (machine_.phase != Phase::Idle) return;
  // Gives the recording a new number, so a run still working on the previous one reports to
  // nobody.
  end_progressive();
  failed_.clear();
  publish_failed_indexes();
  (void)machine_.down(now);
  emit_state();
  recording_.clear();
  device_name_.reset();
  sim_.reset();
  config::Config cfg = config();

  // A WAV in place of the microphone; one that cannot be read counts as none.
  if (auto path = util::env::get("DORV_MIC_WAV")) {
    if (auto samples = audio::read_wav16(*path)) {
      fs::path model = denoise::gtcrn_path(cfg.dir);
      // Simulated input goes through the same denoising as a microphone. When the model cannot be
      // loaded the samples are used as they are.
      if (cfg.audio.denoise && path_exists(model))
        if (auto d = denoise::Gtcrn::load(model)) *samples = denoise::run(*d, *samples);
      util::log_line("[dorv][sim] 用 WAV 代替麦克风（" + std::to_string(samples->size()) + " 采样）");
      sim_ = SimInput{std::make_shared<const std::vector<float>>(std::move(*samples)), 0, now};
      // A capture still open would be drained by housekeeping into the same recording and mix with
      // the simulated sound.
      capture_.reset();
      device_name_ = "模拟麦克风（DORV_MIC_WAV）";
      record_start_ = now;
      return;
    }
  }

  // An injected text never opens an input.
  if (!override_text_) {
    auto cap = open_microphone();
    if (!cap) {
      machine_.processing_since.reset();
      record_start_.reset();
      // Back to Idle before the events, so both of them and any query made by the shell while
      // handling them find the session ended.
      machine_.phase = Phase::Idle;
      emit_error("mic_unavailable", cap.error());
      emit_state();
      return;
    }
    device_name_ = cap->device_name();
    util::log_line("[dorv] 采音开始 " + cap->device_name() + " " + std::to_string(cap->sample_rate()) + "Hz " +
                   std::to_string(cap->channels()) + "ch");
    capture_ = std::move(*cap);  // a previous one stops here
  }
  // This is the time taken on entry, so opening the device counts towards the length that is later
  // compared with the minimum.
  record_start_ = now;
}

// Plays the simulated input into the recording at DORV_SIM_SPEED; its end
// releases like the key.
void Worker::feed_simulated(Instant now) {
  // Real time decides how much is due: 15 ms at speed 2 make 0.015 × 16,000 × 2 = 480 samples.
  if (machine_.phase != Phase::Listening || !sim_) return;
  double speed = 1.0;
  // Text that is no number, and values of 0.1 or less, leave the speed at 1.
  if (auto v = util::env::get("DORV_SIM_SPEED"))
    if (auto parsed = parse_decimal(*v); parsed && *parsed > 0.1) speed = *parsed;
  const std::vector<float>& src = *sim_->samples;
  size_t left = src.size() - sim_->pos;
  double due = std::chrono::duration<double>(now - sim_->last_feed).count() * kRate * speed;
  // Also covers an infinite speed: everything at once.
  size_t count = due < static_cast<double>(left) ? static_cast<size_t>(std::max(due, 0.0)) : left;
  if (count > 0) {
    auto from = src.begin() + static_cast<ptrdiff_t>(sim_->pos);
    reserve_with_tail(recording_, count);
    recording_.insert(recording_.end(), from, from + static_cast<ptrdiff_t>(count));
    sim_->pos += count;
    // Moves on when samples were delivered. A turn too short for one sample leaves the clock
    // alone, so its time adds to the next turn.
    sim_->last_feed = now;
  }
  // An empty file gets here on its first turn and is released at once.
  if (sim_->pos == src.size()) release();
}

// The configured input device, denoised when that is on and its model exists.
Result<audio::Capture> Worker::open_microphone() {
  // Used by both the recording and the level test, so the test shows the signal that a recording
  // would get. A missing denoise model means plain audio rather than a failed start.
  config::Config cfg = config();
  audio::StartOpts opts;
  if (cfg.audio.denoise) {
    fs::path model = denoise::gtcrn_path(sh_->dir);
    std::error_code ec;
    if (fs::exists(model, ec)) opts.denoise_model = model;
  }
  return audio::start_with_opts(cfg.audio.device, opts);
}

void Worker::meter_start() {
  // A test already running goes on undisturbed. If the input cannot be opened the slot stays
  // empty, and meter_only does nothing.
  if (meter_capture_) return;
  auto cap = open_microphone();
  if (!cap) return emit_error("mic_unavailable", cap.error());
  meter_capture_ = std::move(*cap);
  meter_buffer_.clear();
  // Starts the interval here, so the first event has more than 65 ms of sound behind it and not a
  // nearly empty buffer.
  last_meter_only_ = Clock::now();
}

// The level test's meter: the whole buffer since the last event, scaled by
// 100 and capped (what the settings page draws), then emptied.
void Worker::meter_only(Instant now) {
  if (!meter_capture_) return;
  // Done every turn, before asking whether an event is due, so sound collects here between two
  // events.
  meter_capture_->drain(meter_buffer_);
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_meter_only_).count() <= kMeterIntervalMs) return;
  last_meter_only_ = now;
  float peak = 0;
  double sum = 0;
  for (float x : meter_buffer_) {
    peak = std::max(peak, std::fabs(x));
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  float r =
      meter_buffer_.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(meter_buffer_.size())));
  // A peak of 1.2 becomes 120, is capped at 100 and goes out as 1.0. `silent` is judged by the
  // uncapped value, and an empty buffer counts as silent.
  float peak_pct = std::min(peak * 100.0f, 100.0f);
  meter_buffer_.clear();
  emit("meter", json{{"peak", static_cast<double>(peak_pct / 100.0f)},
                     {"rms", static_cast<double>(std::min(r * 100.0f, 100.0f) / 100.0f)},
                     {"silent", static_cast<double>(r) < kSilentRms}});
}

// The common end for recordings not stopped by the key: the limit, a lost microphone, the end of a
// simulated input and the timer. In the phases not named here it does nothing, so a second call is
// harmless.
void Worker::release() {
  if (machine_.phase == Phase::Listening) {
    session::Action a = machine_.begin_processing(Clock::now());
    on_release(a.task, std::nullopt);
  } else if (machine_.phase == Phase::Starting) {
    machine_.release_pending = true;
  }
}

// Decides whether to decode now or to wait for a progressive run. Waiting does not block the
// worker: the task is put aside, and on_partial or the deadline in housekeeping starts the decode.
void Worker::on_release(const std::string& task, std::optional<std::vector<float>> given) {
  Instant now = Clock::now();
  // begin_decode subtracts this from its own start to report how long the stop was put off.
  release_time_ = now;
  // A run that will cover the recording to within 0.5 s (or commit) is
  // waited for, at most 900 ms, instead of decoding that audio twice.
  const progressive::State& p = progressive_;
  // Both sides count from the recording's first sample, including those dropped. A run over the
  // first 150,000 samples covers a recording of 156,000, as 158,000 is not less. It does not cover
  // one of 165,000, and the decode then starts at once.
  bool covers = p.in_flight_commit || p.whole_end + kProgressiveCover >= p.dropped + recording_.size();
  // Given samples and an injected text owe nothing to the progressive run, so there is nothing to
  // wait for.
  if (!p.in_flight || !covers || given || override_text_) return begin_decode(task, std::move(given));
  deferred_task_ = task;
  deferred_until_ = now + kProgressiveDefer;
}

// Ends a session that has nothing worth decoding. The audio is not kept for a retry.
void Worker::reject(std::string_view code, const std::string& message) {
  machine_.processing_since.reset();
  machine_.phase = Phase::Idle;
  emit_error(code, message);
  emit_state();
}

// Polls every 2 ms on the calling thread and returns how long that took. It gives up at the limit,
// so the flag may still be up when it returns.
uint64_t wait_while_busy(const std::atomic<bool>& busy, std::chrono::milliseconds limit) {
  auto t0 = Clock::now();
  if (!busy.load(std::memory_order_acquire)) return 0;
  while (busy.load(std::memory_order_acquire) && Clock::now() - t0 < limit) std::this_thread::sleep_for(2ms);
  return ms_since(t0, Clock::now());
}

// Turns a stop into a decode job. It first settles the progressive run, then refuses if an earlier
// decode holds the slot, then handles an injected text, and at last checks the audio. Each refusal
// leaves the machine in Idle; otherwise spawn_decode takes the job over.
void Worker::begin_decode(const std::string& task, std::optional<std::vector<float>> given) {
  deferred_task_.reset();
  deferred_until_.reset();
  Instant now = Clock::now();
  // The time between the stop and this point, sent to the shell as `wait_ms`. It stays 0 when no
  // release time was noted.
  release_delay_ms_ = release_time_ ? ms_since(*release_time_, now) : 0;
  release_time_.reset();

  // A progressive run still in flight stops before its next segment; its
  // thread lowers the busy flag when it is done, which ends the wait.
  sh_->progressive_cancel.store(true, std::memory_order_release);
  progressive_wait_ms_ = wait_while_busy(sh_->progressive_busy, kProgressiveWait);

  // What progressive decoding committed belongs to the recording, not to
  // given samples; either way the recording's runs end here.
  progressive::State front;
  // Moved out before end_progressive wipes it. With given samples the front stays empty, or text
  // from an unrelated recording would be put before theirs.
  if (!given) front = std::move(progressive_);
  end_progressive();

  if (decode_task_) return refuse_busy(std::move(given));

  // An injected text skips audio, engine and polishing. Its finished outcome is posted to the
  // worker's own channel, so history, events and insertion run through finish_decode as for
  // speech.
  if (override_text_) {
    std::string text = std::move(*override_text_);
    override_text_.reset();
    capture_.reset();
    DecodeOutcome o;
    o.task = task;
    o.raw_text = util::trim(text);
    Recognized r;
    r.text = text;
    pipeline::SegmentResult seg;
    seg.text = text;
    r.segments.push_back(std::move(seg));
    o.outcome = std::move(r);
    o.recording_ms = record_start_ ? ms_since(*record_start_, now) : 0;
    record_start_.reset();
    (void)sh_->channel.send(Command::DecodeDone{std::move(o)});
    return;
  }

  std::vector<float> samples = given ? std::move(*given) : take_recording();
  config::Config cfg = config();
  size_t keep = static_cast<size_t>(std::max<uint64_t>(cfg.audio.max_record_secs, 1) * kRate);
  if (samples.size() > keep) {
    // Counted as dropped, because the committed position refers to the recording's first sample
    // and is converted with this number below.
    front.dropped += samples.size() - keep;
    samples.erase(samples.begin(), samples.end() - static_cast<ptrdiff_t>(keep));
  }

  // 16 samples make one millisecond. When a start time is known, the time elapsed since then
  // replaces this figure.
  uint64_t recording_ms = samples.size() / 16;
  if (record_start_) {
    recording_ms = ms_since(*record_start_, now);
    record_start_.reset();
  }
  float peak = audio::peak(samples);
  bool speech = audio::looks_like_speech(samples);
  if (util::env::is_set("DORV_DEBUG_GAIN"))
    util::log_line("[dorv][gain] peak=" + fixed4(peak) + " speech=" + (speech ? "true" : "false"));

  std::string no_audio = device_name_
                             ? "麦克风「" + *device_name_ + "」没有收到声音：检查它是否被静音，或换一个输入设备"
                             : "麦克风没有收到声音：检查系统「声音 → 输入」是否选对设备，以及设备是否被静音";
  if (samples.empty()) return reject("no_audio", no_audio);
  // Speech with a peak under 0.02 is reported as too quiet: a peak of 0.013 shows as 1%. Sound
  // that does not look like speech, loud or soft, is reported as a microphone that got nothing.
  if (!(peak >= 0.02f && speech)) {
    if (peak < 0.02f && speech)
      return reject("too_quiet", "声音太小了（峰值 " + fixed0(static_cast<double>(peak) * 100.0) +
                                     "%）：靠近麦克风一点，或把系统「声音 → 输入」的音量调高。这次没有上屏");
    return reject("no_audio", no_audio);
  }
  // Comes after the checks of the sound, so a short press on a muted microphone names the
  // microphone and not the length.
  if (recording_ms < cfg.audio.min_record_ms)
    return reject("too_short", "按住 " + std::to_string(recording_ms) + "ms 太短了（至少 " +
                                   std::to_string(cfg.audio.min_record_ms) + "ms）：按住说完整句再松开");

  // Takes the single decode slot. finish_decode, the stall time-out or a failed thread start frees
  // it, and until then further stops are refused as busy.
  decode_task_ = task;
  emit_state();

  // Progressive decoding already recognised the front up to the committed
  // position; only the rest is decoded now. The position counts from the
  // recording's first sample, the samples from the first one still kept.
  DecodeJob job;
  job.committed = std::move(front.committed);
  job.committed_stub = front.committed_stub;
  // With 320,000 committed and 80,000 dropped, the kept samples start their undecoded part at
  // 240,000. If more was dropped than committed the result is 0, and everything kept is decoded.
  uint64_t committed_pos = front.committed_pos > front.dropped ? front.committed_pos - front.dropped : 0;
  size_t from = static_cast<size_t>(std::min<uint64_t>(committed_pos, samples.size()));
  // A rest under 4,000 samples leaves the job without samples. decode_run then calls no engine,
  // and the text is what was committed before.
  size_t rest = samples.size() - from;
  if (util::env::is_set("DORV_DEBUG_TAIL"))
    util::log_line("[dorv][tail] 总 " + fixed1(static_cast<double>(samples.size()) / kRate) + "s 已提交 " +
                   fixed1(static_cast<double>(from) / kRate) + "s 尾巴 " + fixed1(static_cast<double>(rest) / kRate) +
                   "s 前缀 " + std::to_string(util::char_count(job.committed)) + " 字");
  // The recording itself becomes the decode samples (it is not kept beyond
  // this point): gained in place, padded into the room kept for it.
  if (rest >= kMinDecodeSamples) {
    if (from > 0) {
      samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(from));
      // Measured again because the loudest moment may have been in the part just removed, and the
      // gain has to suit what is left.
      peak = audio::peak(samples);
    }
    audio::apply_auto_gain(samples, peak);
    // Added after the gain, as silence needs none. The room was reserved while recording or
    // reading, so this normally does not copy the samples.
    samples.resize(samples.size() + kTailPadding, 0.0f);
    job.samples = std::move(samples);
  }
  samples = {};

  job.task = task;
  // App and profile are fixed at the stop, so switching either while the decode runs does not
  // change how this text is polished.
  job.app = foreground_app_.value_or("");
  job.profile = sh_->profiles.lock()->active_row();
  // The voice lock needs a stored print to compare with. The source lock needs just the model, as
  // it compares with the recording's own first voice.
  job.voice_lock = cfg.audio.voice_lock && voicelock::load(cfg.dir).has_value();
  job.source_lock = cfg.audio.source_lock && path_exists(voicelock::model_path(cfg.dir));
  job.recording_ms = recording_ms;
  // Moved last, because the lines above still read the configuration.
  job.cfg = std::move(cfg);
  spawn_decode(std::move(job));
}

// A stop while an earlier decode still runs (a cancelled session's, say):
// the session ends at once, and its audio is kept for a retry instead of
// being lost.
void Worker::refuse_busy(std::optional<std::vector<float>> given) {
  std::vector<float> samples;
  if (given) {
    samples = std::move(*given);
  } else if (override_text_) {
    override_text_.reset();  // it belonged to this recording
    capture_.reset();
  } else {
    samples = take_recording();
  }
  config::Config cfg = config();
  size_t keep = static_cast<size_t>(std::max<uint64_t>(cfg.audio.max_record_secs, 1) * kRate);
  if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - static_cast<ptrdiff_t>(keep));
  record_start_.reset();
  machine_.processing_since.reset();
  machine_.phase = Phase::Idle;
  emit_error("busy", "上一段还在识别，请稍后再试");
  // Outside privacy and test mode the audio also goes to disk; otherwise it is kept in memory for
  // this run alone.
  if (!samples.empty()) keep_failed_audio(samples, !cfg.privacy.enabled && !sh_->test_mode.load());
  emit_state();
}

std::vector<float> Worker::take_recording() {
  std::vector<float> samples = std::move(recording_);
  // A moved-from vector has no promised content, so it is emptied explicitly before the next
  // recording uses it.
  recording_.clear();
  if (capture_) {
    // Stops the capture and appends what it still held, so the last syllables are not cut off.
    std::move(*capture_).finish(samples);  // the last chunks
    capture_.reset();
  }
  return samples;
}

void Worker::trim_recording(size_t keep) {
  if (recording_.size() <= keep) return;
  // With room for 960,000 samples and 960,240 present, the oldest 240 go, and the dropped count
  // below rises by the same 240.
  size_t drop = recording_.size() - keep;
  recording_.erase(recording_.begin(), recording_.begin() + static_cast<ptrdiff_t>(drop));
  // Progressive positions count from the recording's first sample.
  progressive_.dropped += drop;
}

// Starts the decode on a detached thread that holds the shared block and the job but not the
// worker. Its outcome comes back through the channel alone.
void Worker::spawn_decode(DecodeJob job) {
  auto sh = sh_;
  std::string task = job.task;
  auto body = [sh, job = std::move(job)]() mutable {
    try {
      DecodeOutcome o = decode_run(*sh, std::move(job));
      (void)sh->channel.send(Command::DecodeDone{std::move(o)});  // the worker may be gone
    } catch (const std::exception& e) {
      // A lock poisoned elsewhere: no outcome; the stall watchdog ends the
      // session and frees the decode slot.
      util::log_line(std::string("[dorv] 识别线程内部错误：") + e.what());
    }
  };
  try {
    spawn_named("dorv-decode", std::move(body)).detach();
  } catch (const std::system_error& e) {
    // The stall watchdog ends the session; later stops must not stay busy.
    util::log_line(std::string("[dorv] 起不了识别线程：") + e.what());
    decode_task_.reset();
  }
}

// --- the decode run -------------------------------------------------------------------------------

namespace {

// The recognition of the decode samples, with the voice-gate cache held
// throughout and the engine slot around each pipeline run. The voice lock
// (it wins over the source lock) refuses segments that do not sound like the
// print; when it refuses at least half of three or more, it is probably not
// recognising the user at all and everything is recognised again unfiltered.
// The source lock refuses other voices than the recording's first.
Result<pipeline::Output> recognise(Shared& sh, vad::Segmenter* segmenter, const DecodeJob& job,
                                   std::string& engine_name, bool timing) {
  const config::Config& cfg = job.cfg;
  auto run = [&](const pipeline::SegmentFilter& filter, bool trace = false) {
    // A second pass may follow over the same samples, and it must not begin with the detector
    // state left by the first.
    if (segmenter) segmenter->reset();
    auto asked = Clock::now();
    auto engine = sh.engine.lock();
    auto got = Clock::now();
    // Names the engine that really ran, which may differ from the configured one. stub_answer
    // reads it.
    engine_name = std::string((*engine)->name());
    auto out = pipeline::run_filtered(**engine, segmenter, job.samples, kRate, nullptr, filter);
    if (timing && trace)
      util::log_line("[dorv][t] 等引擎锁 " + std::to_string(ms_since(asked, got)) + "ms 识别 " +
                     std::to_string(ms_since(got, Clock::now())) + "ms");
    return out;
  };
  auto gate = sh.voice_gate.lock();
  fs::path model = voicelock::model_path(cfg.dir);
  if (job.voice_lock) {
    // Built at the first decode that needs it and kept for later ones. If no gate can be made,
    // control falls to the unfiltered run at the end and not to the source lock.
    if (!*gate)
      if (auto print = voicelock::load(cfg.dir))
        *gate = voicelock::Gate::create(model, std::move(print->vec), cfg.audio.voice_lock_threshold);
    if (*gate) {
      const voicelock::Gate& g = **gate;
      auto out = run([&g](std::span<const float> seg) {
        auto score = g.score(seg);
        // A segment for which no score can be computed is kept, as nothing speaks against it.
        return !score || *score >= g.threshold();
      });
      if (!out || out->refused == 0) return out;
      uint64_t refused = out->refused, total = refused + out->segments.size();
      std::string counts = std::to_string(refused) + "/" + std::to_string(total) + " 段";
      // 2 refused of 4 lead to a second, unfiltered run. 1 of 3 does not, being less than half,
      // and neither do 2 of 2, as two segments are too few to judge by.
      if (total >= 3 && 2 * refused >= total) {
        util::log_line("[dorv][voice] 声纹过滤掉 " + counts + "，疑似不认你的声音，改为整段重识别");
        return run({});
      }
      util::log_line("[dorv][voice] 声纹过滤掉 " + counts);
      return out;
    }
  } else if (job.source_lock) {
    // Made anew for each recording, so the voice that sets the measure is the first one of this
    // recording.
    sourcelock::Lock lock;
    // The lock carries state from one segment to the next, so its checks go one at a time.
    std::mutex m;
    float threshold = cfg.audio.voice_lock_threshold;
    auto out = run([&](std::span<const float> seg) {
      std::lock_guard<std::mutex> l(m);
      return lock.check(seg, model, lock.kept() + lock.skipped(), threshold) != sourcelock::Verdict::Skip;
    });
    util::log_line("[dorv][sourcelock] " + lock.summary());
    return out;
  }
  return run({}, true);
}

// DORV_FAULT_FAIL_SEGMENTS=N: segment N fails as if the engine had failed,
// keeping up to 2 s of the decode samples for its retry.
void inject_failure(pipeline::Output& out, std::span<const float> samples) {
  // Without the variable, or with one that is no number, the output is left untouched.
  auto v = util::env::get("DORV_FAULT_FAIL_SEGMENTS");
  if (!v) return;
  auto n = util::parse_u64(*v);
  if (!n) return;
  for (auto& seg : out.segments) {
    if (seg.index != *n) continue;
    seg.text.clear();
    seg.error = "故障注入：模拟这一段识别失败";
    auto kept = samples.first(std::min<size_t>(kInjectedKeep, samples.size()));
    // An error together with samples is what finish_decode looks for, so the segment appears in
    // the list of those that can be retried.
    seg.samples = std::vector<float>(kept.begin(), kept.end());
  }
  // Count and text are rebuilt from the segments, so that neither still includes the one just
  // emptied.
  out.failed = 0;
  std::vector<std::string> texts;
  for (const auto& seg : out.segments) {
    if (seg.error)
      ++out.failed;
    else
      texts.push_back(seg.text);
  }
  out.text = pipeline::join_segments(texts);
}

}  // namespace

// Runs on the decode thread with its own copy of the configuration. Recognition comes first, then
// the joining with committed text, hotwords, punctuation and polishing. An engine error ends up in
// the outcome instead of being thrown, so the worker can still keep the audio.
DecodeOutcome decode_run(Shared& sh, DecodeJob job) {
  auto started = Clock::now();
  bool timing = util::env::is_set("DORV_DEBUG_TIMING");
  auto since_start = [&] { return std::to_string(ms_since(started, Clock::now())) + "ms"; };
  const config::Config& cfg = job.cfg;
  DecodeOutcome o;
  o.task = job.task;
  o.recording_ms = job.recording_ms;

  // Without a detector model the recording goes in fixed windows.
  std::optional<vad::Segmenter> segmenter;
  // The segmenter is borrowed from a spare slot and parked again after the recognition, failed or
  // not, so the next run can have it without loading the model.
  if (path_exists(cfg.models.vad)) {
    if (auto created = sh.spare_segmenter.take(cfg.models.vad))
      segmenter = std::move(*created);
    else
      util::log_line("[dorv] VAD 加载失败，退回固定窗口：" + created.error());
  }
  if (timing) util::log_line("[dorv][t] 线程起点→VAD 就绪 " + since_start());

  // Starts as an empty success. A job without samples passes through with its committed text
  // alone.
  Result<pipeline::Output> out = pipeline::Output{};
  if (!job.samples.empty()) out = recognise(sh, segmenter ? &*segmenter : nullptr, job, o.engine, timing);
  if (segmenter) sh.spare_segmenter.park(cfg.models.vad, std::move(*segmenter));
  if (timing) util::log_line("[dorv][t] ASR 回来 " + since_start());
  if (out) inject_failure(*out, job.samples);

  if (!out) {
    o.outcome = err(out.error());
  } else {
    // The committed front and the rest may repeat words where they meet, so they are joined with
    // regard to the overlap. Without a front the new text is just trimmed.
    std::string text =
        util::is_blank(job.committed) ? util::trim(out->text) : pipeline::join_overlap(job.committed, out->text);
    // Kept before hotwords, punctuation and polishing, so the shell also gets what was actually
    // recognised.
    o.raw_text = text;
    if (!text.empty()) {
      auto t0 = Clock::now();
      // Hotwords are applied first, so punctuation and polishing already work on the corrected
      // words.
      text = sh.hotwords.lock()->apply(text);
      std::optional<std::string> punctuated;
      // Not run with qwen3 as the configured engine. The closing mark is added in every case, also
      // when the punctuation model gives nothing.
      if (cfg.audio.punct && cfg.engine.active != "qwen3")
        punctuated = punct::CACHE.apply(punct::model_path(cfg.dir), text);
      text = pipeline::add_final_punct(punctuated ? *punctuated : text);
      if (timing) util::log_line("[dorv][t] 热词+标点 " + std::to_string(ms_since(t0, Clock::now())) + "ms");
      polish::Polished polished = polish::polish_for_dictation(cfg, job.profile, job.app, std::move(text));
      text = std::move(polished.text);
      // A polishing error does not fail the decode. It travels beside the text, and the worker
      // reports it as a notice.
      o.polish_error = std::move(polished.error);
      if (timing) util::log_line("[dorv][t] 文本组装好 " + since_start());
    }
    o.outcome = Recognized{std::move(text), std::move(out->segments), out->failed, out->refused};
  }

  if (timing) util::log_line("[dorv][t] 到 send 前 " + since_start());
  // Given back so that the worker can keep the audio for a retry. These samples already include
  // the gain and the padding.
  o.samples = std::move(job.samples);
  o.committed_stub = job.committed_stub;
  o.decode_ms = ms_since(started, Clock::now());
  return o;
}

// --- worker: completion -----------------------------------------------------------------------------

void Worker::finish_decode(DecodeOutcome o) {
  // Done before any early return, so an outdated outcome also frees the slot. The name is compared
  // because after a time-out the slot may belong to a newer decode.
  if (decode_task_ && *decode_task_ == o.task) decode_task_.reset();
  // Asked before the session check: the session of a stalled task is over, so its outcome would be
  // discarded there along with the promised audio.
  if (auto it = std::find(stalled_.begin(), stalled_.end(), o.task); it != stalled_.end()) {
    stalled_.erase(it);
    return finish_stalled(std::move(o));
  }
  // An outcome for a session that was cancelled or replaced must not touch
  // the current one.
  if (machine_.phase != Phase::Processing || machine_.task != o.task) {
    util::log_line("[dorv] 丢弃过期的识别结果（任务 " + o.task + "）");
    return;
  }
  Instant now = Clock::now();
  if (util::env::is_set("DORV_DEBUG_TIMING") && machine_.processing_since)
    util::log_line("[dorv][t] 松手→出文本 " + std::to_string(ms_since(*machine_.processing_since, now)) +
                   "ms（decode_ms=" + std::to_string(o.decode_ms) + "）");
  // The app in front at this moment decides history and insertion, while the polishing used the
  // one noted at the stop.
  std::string app = foreground_app_.value_or("");
  config::Config cfg = config();
  bool privacy = cfg.privacy.enabled;
  bool test_mode = sh_->test_mode.load();

  if (!o.outcome) {
    const std::string& e = o.outcome.error();
    machine_.processing_since.reset();
    machine_.phase = Phase::Idle;
    keep_failed_audio(o.samples, !privacy && !test_mode);
    if (!privacy && !test_mode) {
      std::string id = sh_->store.lock()->record_failure(app, o.recording_ms, true);
      emit_error("asr_failed", "识别失败：" + e + "。音频已保留 24 小时，可从菜单重试（历史 " + id + "）");
    } else {
      emit_error("asr_failed", "识别失败：" + e + "。隐私模式下音频没落盘，本次运行内可从菜单重试");
    }
    emit_state();
    return;
  }

  Recognized& r = *o.outcome;
  // Applies when no segment failed. With a failed one the session goes on, so that its audio can
  // be offered for a retry even without any text.
  if (r.failed == 0 && util::is_blank(o.raw_text)) {
    machine_.processing_since.reset();
    machine_.phase = Phase::Idle;
    if (r.refused > 0)
      emit_notice("voice_all_skipped", "这段话都不像你的声音，已跳过（设置里可以关掉「只录我的声音」）");
    else if (audio::looks_like_speech(o.samples))
      emit_error("empty_result", "声音太小或不清楚：靠近麦克风再说一次，或检查是否选错了输入设备");
    else
      emit_error("empty_result", "录音几乎是静音：麦克风可能被静音、选错了输入设备，或者离得太远");
    emit_state();
    return;
  }

  // The stub stood in for missing models: its answer is no dictation.
  if (stub_answer(o)) {
    machine_.processing_since.reset();
    machine_.phase = Phase::Idle;
    emit_error("asr_failed", "语音模型还没下载：打开设置 →「引擎」页，选一个模型后点「下载选中模型」。");
    emit_state();
    return;
  }

  if (r.refused > 0)
    emit_notice("voice_skipped",
                "略过 " + std::to_string(r.refused) + " 段不像你的声音的内容（设置里可关「只录我的声音」）");
  std::optional<uint64_t> latency;
  // Measured from the start of processing. Without that time the result reports 0.
  if (machine_.processing_since) latency = ms_since(*machine_.processing_since, now);

  // Replaces the previous dictation's list. The event below goes out with a count of 0 as well,
  // which tells the shell that nothing is left to retry.
  failed_.clear();
  for (const auto& seg : r.segments)
    if (seg.error && seg.samples) failed_.push_back({seg.index, *seg.samples});
  publish_failed_indexes();
  json indexes = json::array();
  for (const auto& f : failed_) indexes.push_back(f.index);
  emit("failed_segments", json{{"count", failed_.size()}, {"indexes", indexes}});

  std::string text = util::trim(r.text);
  std::optional<std::string> history_id;
  // Recorded as pending, since the shell has not inserted it yet; submit_result marks it later.
  // Privacy and test mode leave no entry, so there is no id to mark.
  if (!test_mode && !privacy)
    history_id = sh_->store.lock()->note_success(text, store::kPending, app, o.recording_ms, o.decode_ms,
                                                 r.segments.size(), latency);
  pending_history_ = history_id;

  if (r.failed > 0)
    emit_error("partial_result", std::to_string(r.segments.size()) + " 段里有 " + std::to_string(r.failed) +
                                     " 段没识别成功，已保留成功部分");

  json segments = json::array();
  for (const auto& seg : r.segments)
    segments.push_back(json{{"error", seg.error ? json(*seg.error) : json(nullptr)},
                            {"index", seg.index},
                            {"samples", seg.sample_count},
                            {"text", seg.text}});
  json result{{"task_id", o.task},
              {"text", text},
              {"raw_text", o.raw_text},
              {"partial", r.failed > 0},
              {"segments", std::move(segments)},
              {"history_id", history_id.value_or("")},
              {"speech_ms", o.recording_ms},
              {"decode_ms", o.decode_ms},
              {"latency_ms", latency.value_or(0)},
              {"wait_ms", release_delay_ms_},
              {"engine_wait_ms", progressive_wait_ms_},
              {"privacy", privacy}};
  if (o.polish_error) emit_notice("polish_failed", "润色没成功，已用原文：" + *o.polish_error);
  emit("result", std::move(result));

  *sh_->last_result.lock() = text;

  // The machine starts to wait for the shell's report before the request goes out, so the event
  // below already carries the new phase and task.
  machine_.commit_submit(Clock::now());
  emit_state();
  std::string mode = config::mode_for(cfg, app);
  emit("submit_request", json{{"app", app},
                              {"mode", mode},
                              {"phase", session::phase_name(machine_.phase)},
                              {"task_id", machine_.submit_task.value_or(o.task)},
                              {"text", text}});
  // The files are flushed to the disk, which takes milliseconds: only once
  // the insertion is under way. Its report is handled after this returns.
  keep_last_result(text, privacy, test_mode);
  sh_->store.lock()->flush();
  emit_stats();
}

// The watchdog told the user that the audio is kept for a retry: the late
// outcome keeps it, and a recognised text is offered like a kept result.
void Worker::finish_stalled(DecodeOutcome o) {
  util::log_line("[dorv] 超时的识别结果到了（任务 " + o.task + "），音频已保留");
  config::Config cfg = config();
  bool privacy = cfg.privacy.enabled;
  bool test_mode = sh_->test_mode.load();
  // Kept whether the decode succeeded or not. The machine is not touched, as another session may
  // be running by now.
  if (!o.samples.empty()) keep_failed_audio(o.samples, !privacy && !test_mode);
  if (!o.outcome || stub_answer(o)) return;
  std::string text = util::trim(o.outcome->text);
  if (text.empty()) return;
  keep_last_result(text, privacy, test_mode);
  emit("pending_result", json{{"chars", util::char_count(text)}, {"text", text}});
}

bool Worker::stub_answer(const DecodeOutcome& o) const {
  // Loading a chosen engine lowers this flag, so the stub selected on purpose gives ordinary text
  // here.
  if (!sh_->engine_fallback.load()) return false;
  // No engine may have run at the stop (the committed front covered the
  // recording), so the committed text's origin and the text itself count too.
  return o.engine == asr::kStubName || o.committed_stub || util::trim(o.raw_text) == asr::kStubText;
}

void Worker::keep_failed_audio(const std::vector<float>& samples, bool to_disk) {
  // The file lets a retry find the audio after a restart. In privacy and test mode the copy in
  // memory is the only one made.
  if (to_disk) {
    if (Status s = audio::write_wav16(config().failed_clip_path(), samples); !s) {
      util::log_line("[dorv] 失败音频暂存失败：" + s.error());
      return;
    }
  }
  kept_failed_ = samples;
}

void Worker::keep_last_result(const std::string& text, bool privacy, bool test_mode) {
  *sh_->last_result.lock() = text;
  // Privacy keeps the text off the disk without exception. Test mode does so too unless
  // DORV_KEEP_PENDING is set.
  if (!privacy && (!test_mode || util::env::is_set("DORV_KEEP_PENDING")))
    (void)fsutil::write_atomic(pending_dir() / kLastResultFile, text);
}

void Worker::submit_result(Command::SubmitResult& r) {
  // Taken out of the machine, so that a second report for the same task finds nothing awaited.
  std::optional<std::string> awaited = std::move(machine_.submit_task);
  machine_.submit_task.reset();
  if (awaited && *awaited != r.task) {
    // Put back after a report for another task, so that the right one can still be matched.
    machine_.submit_task = std::move(awaited);
    emit_error("stale_submit", "上屏回报与当前任务不匹配，已忽略");
    return;
  }
  bool ok = r.status == "ok";
  if (awaited) {
    machine_.phase = Phase::Idle;
  } else if (!(ok && pending_history_)) {
    return;
  }
  // The id is cleared as it is used, so one text is marked once. A failure leaves the entry
  // pending.
  if (auto id = std::exchange(pending_history_, std::nullopt))
    sh_->store.lock()->mark_status(*id, ok ? store::kInserted : store::kPending);
  if (ok) {
    // Once the text has arrived there is no need to offer it at the next start. After a failure
    // the file stays for that purpose.
    remove_quietly(pending_dir() / kLastResultFile);
  } else {
    // The code is made from the status, so "denied" would give "submit_denied". Without details a
    // general message stands in.
    emit_error("submit_" + r.status, r.detail.empty() ? "无法自动粘贴，文字已保存，可从菜单复制" : r.detail);
  }
  emit_state();
  emit_stats();
}

// Ends any session that is not yet inserting. A decode already running is not stopped: it keeps
// its slot, and finish_decode discards the outcome when it comes. Until then a new stop is refused
// as busy.
void Worker::cancel() {
  if (machine_.phase == Phase::Inserting) {
    emit_error("cancel_rejected", "文字已在粘贴中，无法取消");
    return;
  }
  machine_.phase = Phase::Idle;
  machine_.release_pending = false;
  machine_.start_deadline.reset();
  machine_.processing_since.reset();
  capture_.reset();
  recording_.clear();
  record_start_.reset();
  auto_stop_.reset();
  // An injected text belongs to the recording it started with, and a
  // decode waiting for a progressive run to the dictation cancelled; so
  // does the run itself, which stops before its next segment.
  override_text_.reset();
  deferred_task_.reset();
  deferred_until_.reset();
  sh_->progressive_cancel.store(true, std::memory_order_release);
  end_progressive();
  emit_state();
}

// --- worker: configuration and engines ---------------------------------------------------------------

void Worker::config_changed(const std::string& engine) {
  // The shell never sees the API key or the LAN token.
  emit("config_changed", json{{"engine", engine}, {"toml", config().to_toml_for_shell()}});
}

// Saves first and then brings the rest in line: shared copy, history store, hotwords, engine and
// network service. A failed save ends it there with an event.
void Worker::apply_config(Command::ApplyConfig& c) {
  // With changes 3 and 4 queued and 4 already published, 3 is skipped. The last one contains it,
  // because each change starts from the latest snapshot.
  if (c.version < sh_->config_latest.load()) return;  // a newer one is on its way
  const config::Config& cfg = *c.config;
  if (Status s = cfg.save(); !s) {
    emit_error("config_save_failed", "保存配置失败：" + s.error());
    return;
  }
  {
    auto l = sh_->config.lock();
    *l = cfg;
    sh_->config_latest.store(c.version);
  }
  {
    auto st = sh_->store.lock();
    // Reloaded when the history setting was switched, and otherwise left alone, so unrelated
    // changes do not read the store again.
    if (st->enabled() != cfg.history.enabled) *st = store::Store::load(cfg);
  }
  {
    // Read and installed as one step: a table saved meanwhile by
    // dorv_set_hotwords is never replaced by the older file.
    std::lock_guard<std::mutex> file(sh_->hotwords_file);
    hotwords::Hotwords table = hotwords::Hotwords::load(cfg.dir);
    *sh_->hotwords.lock() = std::move(table);
  }
  config_changed(cfg.engine.active);
  // Compared with the engine in force, so a change to another setting does not load a model anew.
  if (cfg.engine.active != engine_in_force_) {
    engine_in_force_ = cfg.engine.active;
    switch_engine(cfg.engine.active);
  }
  restart_lan_if_changed();
}

// Repeats the checks of the core's method, as model files may have gone while the command waited.
// A failed check or save leaves the current engine serving.
void Worker::set_engine(const std::string& name) {
  config::Config cfg = config();
  if (name == "sense") {
    config::Config probe = cfg;
    probe.engine.active = "sense";
    if (!probe.models_ready()) return emit_error("model_missing", "SenseVoice 模型未安装：设置页可下载");
  } else if (name == "qwen3") {
    if (!path_exists(cfg.models.qwen3 / "encoder.int8.onnx"))
      return emit_error("model_missing", "Qwen3 模型未安装：设置页可下载");
  } else if (name != "stub") {
    return emit_error("bad_engine", "未知引擎：" + name);
  }
  cfg.engine.active = name;
  if (Status s = cfg.save(); !s) return emit_error("config_save_failed", "保存配置失败：" + s.error());
  *sh_->config.lock() = cfg;
  // Noted before loading, so that a configuration applied right after this does not start loading
  // the same engine again.
  engine_in_force_ = name;
  config_changed(name);
  switch_engine(name);
}

// Builds the engine on its own thread from a private copy of the configuration. The old one goes
// on serving until engine_loaded swaps them.
void Worker::switch_engine(const std::string& name) {
  auto sh = sh_;
  auto snapshot = std::make_shared<config::Config>(config());
  try {
    spawn_named("dorv-engine", [sh, snapshot, name] {
      auto built = asr::make_engine(*snapshot);
      if (built) util::log_line("[dorv] 引擎已切换：" + std::string((*built)->name()));
      (void)sh->channel.send(Command::EngineLoaded{name, std::move(built)});
    }).detach();
  } catch (const std::system_error&) {
    // Not reported: the old engine keeps serving.
  }
}

void Worker::engine_loaded(Command::EngineLoaded& e) {
  if (!e.engine) return emit_error("engine_switch_failed", "切换引擎失败：" + e.engine.error());
  EngineBox old;
  {
    // A recognition holds this slot while it runs, so the swap waits for it to finish and cannot
    // take the engine away from under it.
    auto slot = sh_->engine.lock();
    old = std::exchange(*slot, std::move(*e.engine));
  }
  old.reset();  // a model engine's teardown happens outside the slot lock
  // The engine was chosen and loaded, so stub_answer no longer rejects its text.
  sh_->engine_fallback.store(false);
  emit_error("engine_ready", "已切换到 " + e.name + "，下次录音生效");
}

// --- worker: the local-network service ------------------------------------------------------------

void Worker::start_lan() {
  config::Config cfg = config();
  // Noted even when the service is off or fails to start. restart_lan_if_changed compares with it,
  // so an unrelated change does not repeat the attempt and its error.
  lan_applied_ = LanApplied{cfg.lan.token, cfg.lan.port, cfg.lan.enabled, cfg.lan.allow_lan};
  if (!cfg.lan.enabled) return;
  if (cfg.lan.allow_lan && util::is_blank(cfg.lan.token)) {
    // Listening on every address always takes a token.
    const std::string message =
        "局域网接口开了「允许其它设备访问」，但没设 token：为了安全没有启动。请在设置 → 音频里设一个 "
        "token（或关掉「允许局域网」只给本机用）。";
    util::log_line("[dorv][lan] 拒绝启动：" + message);
    return emit_error("lan_no_token", message);
  }
  // Created at the first need and reused after a restart. The pointer aims at the engine slot but
  // keeps the whole shared block alive.
  if (!lan_) lan_ = std::make_unique<lan::Service>(std::shared_ptr<lan::EngineSlot>(sh_, &sh_->engine));
  auto port = lan_->spawn(cfg.models.vad, cfg.lan.token, cfg.lan.port, cfg.lan.allow_lan);
  if (!port) return emit_error("lan_failed", "局域网听写接口起不来：" + port.error());
  std::string address = std::string(cfg.lan.allow_lan ? "0.0.0.0" : "127.0.0.1") + ":" + std::to_string(*port);
  util::log_line("[dorv][lan] 监听 http://" + address + "/transcribe");
  emit_notice("lan_listening", "局域网听写接口已开：http://" + address + "（POST /transcribe，不上屏、不写历史）");
}

void Worker::restart_lan_if_changed() {
  config::Config cfg = config();
  LanApplied wanted{cfg.lan.token, cfg.lan.port, cfg.lan.enabled, cfg.lan.allow_lan};
  if (lan_applied_ == wanted) return;
  // The old accept loop is joined, its port closed, before the new one
  // binds; requests already being handled finish normally.
  if (lan_) lan_->stop();
  start_lan();
}

// --- worker: segment retry and progressive text ----------------------------------------------------------

void Worker::publish_failed_indexes() {
  // The core's methods run on other threads and need just the indexes. The audio stays in failed_,
  // which belongs to the worker.
  std::vector<uint64_t> idx;
  for (const auto& f : failed_) idx.push_back(f.index);
  *sh_->failed_indexes.lock() = std::move(idx);
}

// Transcribes one failed segment on its own thread, without a session: the phase does not change,
// and the answer arrives as an event instead of being inserted.
void Worker::retry_segment(uint64_t index) {
  auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedSegment& f) { return f.index == index; });
  if (it == failed_.end())
    return emit_error("segment_not_found", "第 " + std::to_string(index) + " 段没有可重试的音频");
  if (decode_task_) return emit_error("busy", "正在识别，稍后再重试这一段");
  emit("segment_retry_started", json{{"index", index}, {"samples", it->samples.size()}});
  // Raised before the thread exists, so shutdown sees the retry at once. segment_done lowers it,
  // or the handler below when the thread cannot start.
  sh_->busy.store(true);
  auto sh = sh_;
  try {
    spawn_named("dorv-segment", [sh, index, samples = it->samples] {
      // Stands as the answer if the engine slot cannot be had. The samples were copied into the
      // closure, so a new recording may clear the list meanwhile.
      Result<std::string> text = err("识别引擎状态异常");
      if (auto engine = sh->engine.try_lock_or_empty())
        text = (**engine)->transcribe(samples, static_cast<int32_t>(kRate));
      (void)sh->channel.send(Command::SegmentDone{index, std::move(text)});
    }).detach();
  } catch (const std::system_error&) {
    sh_->busy.store(false);
    emit_error("segment_spawn", "起不了重试线程");
  }
}

// The segment leaves the list after a text that is not blank. An error or an empty answer keeps
// it, so it can be tried again.
void Worker::segment_done(Command::SegmentDone& d) {
  sh_->busy.store(false);
  if (!d.result)
    return emit_error("segment_retry_failed", "第 " + std::to_string(d.index) + " 段重试失败：" + d.result.error());
  if (util::is_blank(*d.result))
    return emit_error("segment_empty", "第 " + std::to_string(d.index) + " 段重试后还是空的");
  emit("segment_result", json{{"chars", util::char_count(*d.result)}, {"index", d.index}, {"text", *d.result}});
  std::erase_if(failed_, [&](const FailedSegment& f) { return f.index == d.index; });
  publish_failed_indexes();
}

void Worker::start_progressive(Instant now) {
  progressive::State& p = progressive_;
  // One run at a time: in_flight concerns this recording, while the shared flag can still be up
  // for the thread of an earlier one. No run starts beside a decode, as both need the engine.
  if (machine_.phase != Phase::Listening || decode_task_ || p.in_flight ||
      sh_->progressive_busy.load(std::memory_order_acquire) || !sh_->progressive_enabled.load())
    return;
  // The plan works on the samples kept; the state counts from the first one.
  uint64_t committed = p.committed_pos > p.dropped ? p.committed_pos - p.dropped : 0;
  // The last argument says whether a timed run is due. It is true at once for a recording that has
  // had none.
  auto w = progressive::plan(recording_, committed, !p.next_run || now >= *p.next_run);
  if (!w) return;
  uint64_t end = p.dropped + w->end;
  p.in_flight = true;
  p.in_flight_commit = w->commit;
  // Noted only for a run that begins with the first sample kept. For any other it is 0, so
  // on_release does not take it for one that covers the whole recording.
  p.whole_end = w->begin == 0 ? end : 0;
  // The pause follows from how long the last run took, so it can adapt to the speed of the engine.
  p.next_run = now + progressive::spacing(p.last_run_ms);
  // Copied, because the worker goes on extending and trimming the recording while the thread
  // reads.
  std::vector<float> samples(recording_.begin() + static_cast<ptrdiff_t>(w->begin),
                             recording_.begin() + static_cast<ptrdiff_t>(w->end));
  // An earlier stop may have left this raised, and the new run would then end before its first
  // segment. No other run can be reading it, as the busy flag was down.
  sh_->progressive_cancel.store(false, std::memory_order_release);
  // Raised here and not in the thread, so a stop in the very next moment already knows that it has
  // something to wait for.
  sh_->progressive_busy.store(true, std::memory_order_release);
  auto sh = sh_;
  try {
    spawn_named("dorv-progressive", [sh, vad = sh_->config.lock()->models.vad, samples = std::move(samples), end,
                                     commit = w->commit, recording = progressive_recording_] {
      progressive::Report r = progressive_run(*sh, vad, samples, end, commit, recording);
      (void)sh->channel.send(Command::Partial{std::move(r)});
      // Lowered last, when the engine slot and the segmenter have been given back and the report
      // is queued. A waiting decode can then have both.
      sh->progressive_busy.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    // Not reported; the next turn may try again.
    p.in_flight = false;
    sh_->progressive_busy.store(false, std::memory_order_release);
  }
}

progressive::Report progressive_run(Shared& sh, const fs::path& vad, std::span<const float> samples, uint64_t end,
                                    bool commit, uint64_t recording) {
  auto started = Clock::now();
  progressive::Report r;
  r.end = end;
  r.commit = commit;
  r.recording = recording;
  // Presumed failed until the engine has answered without a failed segment, so that a cancelled
  // run or an exception does not commit anything.
  r.failed = true;
  try {
    // Without a detector: fixed windows, silently.
    std::optional<vad::Segmenter> segmenter;
    if (auto created = sh.spare_segmenter.take(vad)) segmenter = std::move(*created);
    {
      auto engine = sh.engine.lock();
      // Noted so that text committed from the stub can still be told from dictation at the end,
      // even if no engine runs then.
      r.stub = (*engine)->name() == asr::kStubName;
      // Asked after the lock is held, since the wait for the engine may have been long enough for
      // a stop or a cancel.
      if (!sh.progressive_cancel.load(std::memory_order_acquire)) {
        auto out = pipeline::run_filtered(**engine, segmenter ? &*segmenter : nullptr, samples, kRate,
                                          &sh.progressive_cancel, {});
        // A segment the engine failed on keeps the whole run from committing:
        // the final decode hears that audio again rather than losing it.
        if (out) r.text = util::trim(out->text), r.failed = out->failed > 0;
      }
    }
    if (segmenter) sh.spare_segmenter.park(vad, std::move(*segmenter));
  } catch (const std::exception& e) {
    // A lock poisoned elsewhere: this run heard nothing.
    util::log_line(std::string("[dorv] 边录边识别线程内部错误：") + e.what());
  }
  r.decode_ms = ms_since(started, Clock::now());
  return r;
}

void Worker::on_partial(Command::Partial& p) {
  const progressive::Report& r = p.report;
  // A run of a recording that was stopped, cancelled or replaced meanwhile:
  // its audio and text are not this recording's.
  if (r.recording != progressive_recording_) return;
  // Updates the progressive state from the report and returns a text when there is one to show. It
  // is told whether the recording is still going on.
  if (auto show = progressive::take(progressive_, r, machine_.phase == Phase::Listening))
    emit("partial_text", json{{"chars", util::char_count(*show)}, {"ms", r.decode_ms}, {"text", *show}});
  // The run that a stop was waiting for is in, so the decode starts now with what it committed
  // instead of waiting out the 900 ms.
  if (machine_.phase != Phase::Listening)
    if (auto task = std::exchange(deferred_task_, std::nullopt)) begin_decode(*task, std::nullopt);
}

// Raising the number makes on_partial ignore reports still on their way. The thread itself is not
// stopped here; begin_decode and cancel raise the cancel flag for that.
void Worker::end_progressive() {
  progressive_ = {};
  ++progressive_recording_;
}

}  // namespace dorv::lib
