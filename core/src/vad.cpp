/*
 * Splits a stream of audio samples into speech segments with a sherpa-onnx voice detector, and
 * cuts speech that stays open too long. Samples enter in windows; after each one, finished
 * segments are collected and the length of the open speech is checked. A forced cut leaves a rest
 * in carry_, which is joined to the segment that continues it. At the end of the input, flush must
 * come before draining so that open speech and the rest come out. Stream applies this to a growing
 * recording, and Spare keeps one loaded Segmenter for reuse while the model file is unchanged.
 */
#include "vad.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "util.h"

namespace dorv::vad {

namespace {
constexpr int32_t kWindow = 512;
constexpr float kBufferSecs = 60.0f;
}  // namespace

Result<Segmenter> Segmenter::create(const std::filesystem::path& model) {
  // Held in a local because the config below only points at its characters, which must last until
  // create_vad returns.
  std::string path = util::lossy_utf8(model.native());
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) return err("缺少 VAD 模型：" + path);

  SherpaOnnxVadModelConfig c{};
  c.silero_vad.model = path.c_str();
  c.silero_vad.threshold = 0.5f;
  c.silero_vad.min_silence_duration = 0.4f;
  c.silero_vad.min_speech_duration = 0.25f;
  c.silero_vad.window_size = kWindow;
  // Seconds; the 28 s limit applied by cap_open lies below it.
  c.silero_vad.max_speech_duration = 30.0f;
  c.sample_rate = 16000;
  c.num_threads = 1;
  c.debug = 0;
  auto vad = sherpa::create_vad(c, kBufferSecs);
  if (!vad) {
    util::log_line("[dorv] " + vad.error());
    return err("VAD 创建失败（模型损坏？）");
  }
  return Segmenter(std::move(*vad));
}

namespace {

std::vector<std::vector<float>> samples_of(std::vector<Segmenter::Found> found) {
  std::vector<std::vector<float>> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.samples));
  return out;
}

}  // namespace

std::vector<std::vector<float>> Segmenter::accept(std::span<const float> samples) {
  return samples_of(accept_found(samples));
}

std::vector<std::vector<float>> Segmenter::drain_segments() { return samples_of(drain_found()); }

bool Segmenter::speaking() const {
  // A rest left by a cut counts as speech, since its segment has not been handed out yet.
  return carry_.has_value() || SherpaOnnxVoiceActivityDetectorDetected(vad_.get()) != 0;
}

std::vector<Segmenter::Found> Segmenter::accept_found(std::span<const float> samples) {
  std::vector<Found> out;
  // One window at a time, so that cap_open can check the open length after each; the last may be
  // shorter than 512 samples.
  for (size_t at = 0; at < samples.size(); at += kWindow) {
    size_t n = std::min<size_t>(kWindow, samples.size() - at);
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad_.get(), samples.data() + at, static_cast<int32_t>(n));
    accepted_ += static_cast<int64_t>(n);
    // Finished segments go first: they may use up the carried rest, and the output stays in time
    // order.
    take(out);
    cap_open(out);
  }
  return out;
}

void Segmenter::flush() {
  SherpaOnnxVoiceActivityDetectorFlush(vad_.get());
  speech_from_.reset();
  // Lets the next drain_found give out the carried rest, which is otherwise held back for a
  // continuation.
  flushed_ = true;
}

void Segmenter::reset() {
  SherpaOnnxVoiceActivityDetectorReset(vad_.get());
  accepted_ = 0;
  speech_from_.reset();
  carry_.reset();
  flushed_ = false;
}

std::vector<Segmenter::Found> Segmenter::drain_found() {
  std::vector<Found> out;
  take(out);
  // After the end of the input nothing can follow the rest of a cut.
  if (flushed_ && carry_) out.push_back(std::move(*std::exchange(carry_, std::nullopt)));
  flushed_ = false;
  return out;
}

std::vector<Segmenter::Piece> Segmenter::pop_pieces() {
  std::vector<Piece> pieces;
  while (!SherpaOnnxVoiceActivityDetectorEmpty(vad_.get())) {
    sherpa::SpeechSegment seg(SherpaOnnxVoiceActivityDetectorFront(vad_.get()));
    // The samples are copied, so a Piece stays valid after the Pop.
    if (seg && seg->n > 0) pieces.push_back(Piece{seg->start, std::vector<float>(seg->samples, seg->samples + seg->n)});
    SherpaOnnxVoiceActivityDetectorPop(vad_.get());
  }
  return pieces;
}

void Segmenter::take(std::vector<Found>& out) {
  for (Piece& p : pop_pieces()) emit(out, std::move(p));
}

// The rest of a cut goes in front of the segment that continues it, or
// alone when speech paused after it.
void Segmenter::emit(std::vector<Found>& out, Piece piece) {
  if (carry_) {
    // The detector's segment starts exactly where the rest ends, so both are one stretch of speech
    // and the joined piece takes the earlier start.
    if (carry_->end() == piece.start) {
      carry_->samples.insert(carry_->samples.end(), piece.samples.begin(), piece.samples.end());
      piece.samples = std::move(carry_->samples);
      piece.start = carry_->start;
    } else {
      out.push_back(std::move(*carry_));
    }
    carry_.reset();
  }
  out.push_back(std::move(piece));
}

namespace {

constexpr int64_t kCapAt = 28 * 16000;       // open speech cut once it reaches this
constexpr int64_t kLeadIn = 2 * 512 + 4000;  // the detector starts a segment this far before it hears speech
constexpr size_t kCutSearch = 4 * 16000;     // the cut lies in the last 4 s
constexpr size_t kCutFrame = 320;            // 20 ms

// Where to cut `s`: the middle of its quietest 20 ms frame in the last few
// seconds (the first one on ties).
size_t quietest_cut(std::span<const float> s) {
  // For 448000 samples the search starts at 384000 and covers 200 frames.
  size_t from = s.size() > kCutSearch ? s.size() - kCutSearch : 0;
  size_t best = from;
  // Negative means no frame measured yet; a sum of squares cannot be below zero.
  float least = -1;
  for (size_t f = from; f + kCutFrame <= s.size(); f += kCutFrame) {
    float e = 0;
    for (float x : s.subspan(f, kCutFrame)) e += x * x;
    if (least < 0 || e < least) least = e, best = f;
  }
  // With fewer than 320 samples no frame fits and `best` stays 0, so the bound keeps the cut
  // inside: 100 samples are cut at 100.
  return std::min(best + kCutFrame / 2, s.size());
}

}  // namespace

void Segmenter::cap_open(std::vector<Found>& out) {
  if (!SherpaOnnxVoiceActivityDetectorDetected(vad_.get())) {
    speech_from_.reset();
    return;
  }
  if (!speech_from_) speech_from_ = accepted_;
  // With full windows and no carried rest, the cap is reached 866 windows after the first
  // detection: 866 * 512 + 5024 = 448416, while 865 windows give 447904, below 448000.
  int64_t open = accepted_ - *speech_from_ + kLeadIn;
  // The rest will be joined to the open speech, so it counts towards the same cap.
  if (carry_) open += static_cast<int64_t>(carry_->samples.size());
  if (open < kCapAt) return;
  // Ended here: the detector's next segment begins right after it.
  SherpaOnnxVoiceActivityDetectorFlush(vad_.get());
  speech_from_.reset();
  std::vector<Piece> pieces = pop_pieces();
  if (pieces.empty()) return;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) emit(out, std::move(pieces[i]));
  // The open one, with what a cut before carried over: cut again.
  Piece last = std::move(pieces.back());
  // The same join as in emit, but the result is kept back because it still has to be cut.
  if (carry_ && carry_->end() == last.start) {
    carry_->samples.insert(carry_->samples.end(), last.samples.begin(), last.samples.end());
    last = std::move(*carry_);
  } else if (carry_) {
    out.push_back(std::move(*carry_));
  }
  carry_.reset();
  size_t cut = quietest_cut(last.samples);
  auto at = last.samples.begin() + static_cast<ptrdiff_t>(cut);
  out.push_back(Piece{last.start, std::vector<float>(last.samples.begin(), at)});
  // Starts at the cut position, which is what lets emit recognize the continuation. When more than
  // 64000 samples were searched, the rest is at most 63840, just under 4 s.
  carry_ = Piece{last.start + static_cast<int64_t>(cut), std::vector<float>(at, last.samples.end())};
}

void Stream::feed(std::span<const float> recording) {
  constexpr size_t window = kWindow;
  // `recording` is everything recorded so far, not just the new part. Returning here also keeps
  // the unsigned subtraction below from wrapping when it is shorter than fed_.
  if (recording.size() < fed_ + window) return;
  // Whole windows only: with 1024 fed and 2600 recorded, 1536 are passed on and 40 wait for the
  // next call or for finish.
  size_t whole = (recording.size() - fed_) / window * window;
  for (auto& seg : seg_.accept_found(recording.subspan(fed_, whole))) closed_.push_back(std::move(seg));
  fed_ += whole;
}

std::vector<Segmenter::Found> Stream::finish(std::span<const float> samples) {
  std::vector<Segmenter::Found> out = std::move(closed_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  closed_.clear();
  if (samples.size() > fed_)
    for (auto& seg : seg_.accept_found(samples.subspan(fed_))) out.push_back(std::move(seg));
  seg_.flush();
  for (auto& seg : seg_.drain_found()) out.push_back(std::move(seg));
  fed_ = samples.size();
  return out;
}

// --- the spare ------------------------------------------------------------------------------

namespace {

// What identifies a model file's content well enough: a download replaces
// the file, which changes its time or size.
std::optional<std::pair<std::filesystem::file_time_type, uintmax_t>> file_stamp(const std::filesystem::path& p) {
  std::error_code ec1, ec2;
  auto t = std::filesystem::last_write_time(p, ec1);
  auto n = std::filesystem::file_size(p, ec2);
  if (ec1 || ec2) return std::nullopt;
  return std::pair{t, n};
}

}  // namespace

Result<Segmenter> Spare::take(const std::filesystem::path& model) {
  // Emptying the slot under the lock means two callers cannot get the same Segmenter. The lock
  // ends with this statement, so loading a model below does not hold it.
  std::optional<Kept> kept = std::exchange(*kept_.lock(), std::nullopt);
  auto stamp = file_stamp(model);
  if (kept && stamp && kept->model == model && kept->mtime == stamp->first && kept->size == stamp->second) {
    // Clears positions and any carried rest from the previous use.
    kept->segmenter.reset();
    return std::move(kept->segmenter);
  }
  return Segmenter::create(model);
}

void Spare::park(const std::filesystem::path& model, Segmenter segmenter) {
  auto stamp = file_stamp(model);
  // Without a stamp take could not compare the file, so the Segmenter is not kept.
  if (!stamp) return;
  *kept_.lock() = Kept{model, stamp->first, stamp->second, std::move(segmenter)};
}

}  // namespace dorv::vad
