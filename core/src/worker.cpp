// The worker thread itself: its start-up (kept files, the network service),
// the loop with its housekeeping and session time-outs, the dispatch of each
// command to its handler, emission and the exit.
#include "worker.h"

#include <sys/stat.h>

#include <exception>
#include <system_error>
#include <variant>

#include "events.h"
#include "fsutil.h"
#include "util.h"
#include "worker_shared.h"

namespace dorv::lib {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using session::Phase;
using Kind = session::Action::Kind;

namespace {

constexpr auto kRecvTimeout = 15ms;
constexpr uint64_t kPendingMaxAgeMs = 86'400'999;

}  // namespace

Worker::Worker(std::shared_ptr<Shared> sh)
    : sh_(std::move(sh)), last_meter_(Clock::now() - 66ms), last_meter_only_(Clock::now()) {
  engine_in_force_ = sh_->config.lock()->engine.active;
  if (!sh_->dir_owned.load()) dir_retry_until_ = Clock::now() + kDirRetry;
}

config::Config Worker::config() { return sh_->config_snapshot(); }

// --- emission -------------------------------------------------------------------------------------

void Worker::emit(std::string_view kind, json payload) {
  ++seq_;
  sh_->deliver(events::envelope(kind, seq_, machine_.session, machine_.generation, std::move(payload)));
}

void Worker::emit_error(std::string_view code, std::string_view message) {
  emit("error", events::error_payload(code, message));
}

void Worker::emit_notice(std::string_view code, std::string_view message) {
  emit("notice", events::error_payload(code, message));
}

void Worker::emit_state() { emit("state", events::state_payload(session::phase_name(machine_.phase))); }

void Worker::emit_stats() {
  json stats = sh_->store.lock()->stats_value();
  emit("stats", std::move(stats));
}

// --- the thread -----------------------------------------------------------------------------------

void Worker::run() {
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
  predecoder_.reset();
  decoder_.reset();
}

void Worker::startup() {
  // Kept files expire after a day.
  fs::path pending = pending_dir();
  std::error_code ec;
  if (fs::is_directory(pending, ec)) {
    uint64_t now = util::unix_millis();
    for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      uint64_t mtime =
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
      uint64_t age = now > mtime ? now - mtime : 0;
      if (age > kPendingMaxAgeMs) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
  }

  // A file that is not UTF-8 counts as unreadable: it is left alone.
  fs::path last = pending / kLastResultFile;
  if (auto text = fsutil::read_file(last); text && util::valid_utf8(*text)) {
    std::string kept = util::trim(*text);
    if (kept.empty()) {
      remove_quietly(last);
    } else {
      *sh_->last_result.lock() = kept;
      uint64_t chars = util::char_count(kept);
      emit("pending_result", json{{"chars", chars}, {"text", kept}});
    }
  }
  start_lan();
  try {
    predecoder_ = std::make_unique<Predecoder>(sh_);
  } catch (const std::system_error& e) {
    // Every segment is then recognised at the stop, and nothing is shown.
    util::log_line(std::string("[dorv] 起不了分段预识别线程：") + e.what());
  }
  try {
    decoder_ = std::make_unique<DecodeThread>(sh_);
  } catch (const std::system_error& e) {
    // Tried again at the first stop.
    util::log_line(std::string("[dorv] 起不了识别线程：") + e.what());
  }
}

void Worker::loop() {
  for (;;) {
    auto timeout = std::chrono::duration_cast<Clock::duration>(kRecvTimeout);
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
    if (sh_->shutting_down.load(std::memory_order_acquire)) return;
  }
}

// Every turn of the loop, after a command or the receive's time-out.
void Worker::housekeeping(Instant now) {
  watch_recording(now);
  show_open(now);
  meter_only(now);
  retry_dir_lock(now);

  // The end of a timed recording.
  if (auto_stop_ && now >= *auto_stop_) {
    auto_stop_.reset();
    release();
  }

  // Session time-outs.
  time_out_reports(now);
  machine_.stall_timeout = std::chrono::milliseconds(sh_->stall_timeout_ms.load());
  session::Action a = machine_.tick(now);
  switch (a.kind) {
    case Kind::Listening:
      emit_state();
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
      stalled_.push_back(a.task);
      emit_error("decode_stalled", "识别超时（任务 " + a.task + "），音频已保留，可重试");
      emit_state();
      break;
    default:
      break;
  }
}

// --- the dispatch ---------------------------------------------------------------------------------

bool Worker::handle(Command cmd) {
  std::visit([this](auto& c) { on(c); }, cmd.v);
  return std::holds_alternative<Command::Shutdown>(cmd.v);
}

void Worker::on(Command::NoteForegroundApp& n) { foreground_app_ = std::move(n.app); }

void Worker::on(Command::DebugPanic&) { throw Fault("debug panic"); }

// The loop ends once handle() sees it.
void Worker::on(Command::Shutdown&) {}

}  // namespace dorv::lib
