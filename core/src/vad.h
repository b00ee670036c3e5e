// Voice-activity segmentation: one Silero detector (through sherpa-onnx)
// that cuts a recording into speech segments. A segmenter keeps detector
// state between calls, so it serves one recording on one thread; each
// recognising thread makes its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base.h"
#include "sherpa_cxx.h"

namespace dorv::vad {

class Segmenter {
 public:
  // A finished segment with its first sample, counted over everything
  // accepted since the start or the last reset.
  struct Found {
    int64_t start = 0;
    std::vector<float> samples;
    int64_t end() const { return start + static_cast<int64_t>(samples.size()); }
  };

  // The detector on `model` with the fixed settings (threshold 0.5, silence
  // 0.4 s, speech 0.25 s, window 512, at most 30 s per segment, 16 kHz, one
  // thread, 60 s buffer). Errors: "缺少 VAD 模型：{path}", "VAD 创建失败（模型损坏？）".
  static Result<Segmenter> create(const std::filesystem::path& model);

  // Feeds the samples in 512-sample chunks and gives the segments finished
  // meanwhile, in order. No segment is longer than 30 s: speech that goes
  // on that long without a pause is cut at its quietest 20 ms in the last
  // few seconds (the detector alone may run over).
  std::vector<std::vector<float>> accept(std::span<const float> samples);
  std::vector<Found> accept_found(std::span<const float> samples);
  // Ends the input: speech still open becomes a finished segment.
  void flush();
  // Takes every finished segment out of the detector.
  std::vector<std::vector<float>> drain_segments();
  std::vector<Found> drain_found();
  // Whether speech is open: heard and not yet in a finished segment.
  bool speaking() const;
  // Forgets everything accepted: the segmenter then behaves as a new one
  // (creating one costs far more).
  void reset();

 private:
  using Piece = Found;
  explicit Segmenter(sherpa::Vad vad) : vad_(std::move(vad)) {}
  std::vector<Piece> pop_pieces();
  // The detector's finished segments, in order, into `out`.
  void take(std::vector<Found>& out);
  void emit(std::vector<Found>& out, Piece piece);
  // Speech open for nearly 30 s is cut here, at its quietest frame.
  void cap_open(std::vector<Found>& out);

  sherpa::Vad vad_;
  int64_t accepted_ = 0;                // samples accepted since the start or reset
  std::optional<int64_t> speech_from_;  // where the detector last began to hear speech
  std::optional<Piece> carry_;          // the rest of a cut segment, the front of the next
  bool flushed_ = false;
};

// A detector fed while a recording comes in, whole windows from the
// recording's first sample, the way a whole pass feeds it: its segments are
// then exactly those of a whole pass over the same samples, and the stop
// only feeds the last partial window and the padding.
class Stream {
 public:
  explicit Stream(Segmenter segmenter) : seg_(std::move(segmenter)) {}
  // Feeds the whole windows of `recording` (all of it so far) not fed yet.
  void feed(std::span<const float> recording);
  // `samples` must begin with the samples fed so far: the rest goes in, the
  // detector is flushed, and every segment of the recording comes out in
  // order (none when it heard no speech).
  std::vector<Segmenter::Found> finish(std::span<const float> samples);
  size_t fed() const { return fed_; }
  // The segments closed so far, in order, each with its first sample in
  // the recording.
  std::span<const Segmenter::Found> closed() const { return closed_; }
  // Where the audio after the last closed segment begins.
  size_t open_from() const { return closed_.empty() ? 0 : static_cast<size_t>(closed_.back().end()); }
  bool speaking() const { return seg_.speaking(); }
  // The detector, for the next recording (the state is then useless).
  Segmenter take() && { return std::move(seg_); }

 private:
  Segmenter seg_;
  size_t fed_ = 0;
  std::vector<Segmenter::Found> closed_;
};

// A detector left by one recognition for the next (creating one takes a
// few hundred milliseconds), with the model file it was made from. Safe to
// share between threads; a taken segmenter belongs to its taker alone.
class Spare {
 public:
  // A segmenter on `model`: the spare when it was made from this very file
  // (reset first), else a new one (Segmenter::create's errors).
  Result<Segmenter> take(const std::filesystem::path& model);
  // Keeps `segmenter` for the next take; a model file that is gone keeps nothing.
  void park(const std::filesystem::path& model, Segmenter segmenter);

 private:
  struct Kept {
    std::filesystem::path model;
    std::filesystem::file_time_type mtime;
    uintmax_t size = 0;
    Segmenter segmenter;
  };
  Guarded<std::optional<Kept>> kept_;
};

}  // namespace dorv::vad
