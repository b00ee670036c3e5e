// The worker's side of progressive decoding: the open part of the recording
// handed to dorv-predecode when it is due, and the reports that become the
// shown text.
#include "worker.h"

#include "asr.h"
#include "util.h"
#include "worker_shared.h"

namespace dorv::lib {

using nlohmann::json;
using session::Phase;

void Worker::show_open(Instant now) {
  if (machine_.phase != Phase::Listening || !predecoder_ || decode_task_) return;
  // Without a detector (or once it was dropped) nothing is closed: the
  // open part is the whole recording.
  size_t from = stream_ ? std::min(stream_->open_from(), recording_.size()) : 0;
  bool speaking = !stream_ || stream_->speaking();
  if (!progressive::open_due(progressive_, now, from, recording_.size(), speaking)) return;
  const auto& book = predecoder_->book();
  if (!book->idle()) return;
  progressive_.next_open = now + progressive::spacing(progressive_.last_open_ms);
  progressive_.open_end = recording_.size();
  book->add_open(recording_no_, handed_,
                 std::vector<float>(recording_.begin() + static_cast<ptrdiff_t>(from), recording_.end()));
}

void Worker::on(Command::Partial& p) {
  const progressive::Report& r = p.report;
  // A report of a recording that was stopped, cancelled or replaced
  // meanwhile is not this recording's.
  if (r.recording != recording_no_) return;
  auto show = progressive::take(progressive_, r, machine_.phase == Phase::Listening);
  // The stub standing in for missing models hears nothing: its fixed text
  // is not shown as what the user said (the stop reports the missing model).
  const bool stub =
      sh_->engine_fallback.load() && (r.stub || (show && show->find(asr::kStubText) != std::string::npos));
  if (show && !stub)
    emit("partial_text", json{{"chars", util::char_count(*show)}, {"ms", r.decode_ms}, {"text", *show}});
}

}  // namespace dorv::lib
