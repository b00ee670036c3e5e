// The worker's scheduling of progressive decoding: a dorv-progressive run
// over the newest audio when one is due, and its report.
#include "worker.h"

#include <system_error>

#include "asr.h"
#include "util.h"
#include "worker_shared.h"

namespace dorv::lib {

using nlohmann::json;
using session::Phase;

void Worker::start_progressive(Instant now) {
  progressive::State& p = progressive_;
  if (machine_.phase != Phase::Listening || decode_task_ || p.in_flight ||
      sh_->progressive_busy.load(std::memory_order_acquire) || !sh_->progressive_enabled.load())
    return;
  // The plan works on the samples kept; the state counts from the first one.
  uint64_t committed = p.committed_pos > p.dropped ? p.committed_pos - p.dropped : 0;
  auto w = progressive::plan(recording_, committed, !p.next_run || now >= *p.next_run);
  if (!w) return;
  uint64_t end = p.dropped + w->end;
  p.in_flight = true;
  p.in_flight_commit = w->commit;
  p.whole_end = w->begin == 0 ? end : 0;
  p.next_run = now + progressive::spacing(p.last_run_ms);
  std::vector<float> samples(recording_.begin() + static_cast<ptrdiff_t>(w->begin),
                             recording_.begin() + static_cast<ptrdiff_t>(w->end));
  sh_->progressive_cancel.store(false, std::memory_order_release);
  sh_->progressive_busy.store(true, std::memory_order_release);
  auto sh = sh_;
  try {
    spawn_named("dorv-progressive", [sh, vad = sh_->config.lock()->models.vad, samples = std::move(samples), end,
                                     commit = w->commit, recording = progressive_recording_] {
      progressive::Report r = progressive_run(*sh, vad, samples, end, commit, recording);
      (void)sh->channel.send(Command::Partial{std::move(r)});
      sh->progressive_busy.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    // Not reported; the next turn may try again.
    p.in_flight = false;
    sh_->progressive_busy.store(false, std::memory_order_release);
  }
}

void Worker::on(Command::Partial& p) {
  const progressive::Report& r = p.report;
  // A run of a recording that was stopped, cancelled or replaced meanwhile:
  // its audio and text are not this recording's.
  if (r.recording != progressive_recording_) return;
  auto show = progressive::take(progressive_, r, machine_.phase == Phase::Listening);
  // The stub standing in for missing models hears nothing: its fixed text
  // is not shown as what the user said (the stop reports the missing model).
  const bool stub = sh_->engine_fallback.load() &&
                    (r.stub || progressive_.committed_stub || (show && util::trim(*show) == asr::kStubText));
  if (show && !stub)
    emit("partial_text", json{{"chars", util::char_count(*show)}, {"ms", r.decode_ms}, {"text", *show}});
  if (machine_.phase != Phase::Listening)
    if (auto task = std::exchange(deferred_task_, std::nullopt)) begin_decode(*task, std::nullopt);
}

void Worker::end_progressive() {
  progressive_ = {};
  ++progressive_recording_;
}

}  // namespace dorv::lib
