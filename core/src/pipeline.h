// Segmentation and recognition pipeline: one recording becomes segments
// (voice activity, or fixed windows without a detector), each segment is
// recognised unless a filter refuses it, and the texts are joined (also the
// shown text while recording), and the closing punctuation rule. Everything
// runs on the caller's thread; the caller holds the engine lock around
// run_filtered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr.h"
#include "base.h"
#include "vad.h"

namespace dorv::pipeline {

// One recognised or failed segment of a recording, in segment order.
struct SegmentResult {
  std::string text;                           // empty for a failed segment
  std::optional<std::string> error;           // the engine's message when it failed
  std::optional<std::vector<float>> samples;  // kept only for a failed segment (its retry)
  uint64_t index = 0;                         // position among all segments, refused ones included
  uint64_t sample_count = 0;
};

// What one run gives: the joined text of the recognised segments, a result
// per recognised or failed segment, and the counts. Refused segments get no
// result.
struct Output {
  std::string text;
  std::vector<SegmentResult> segments;
  uint64_t failed = 0;
  uint64_t refused = 0;
};

// Decides from a segment's samples whether it is recognised at all.
using SegmentFilter = std::function<bool(std::span<const float>)>;

// Segments the samples (with `segmenter`; without one, or when it finds no
// speech at all, see below) and recognises each segment with `engine` in
// order. Without a segmenter the samples go in windows of 25 s; a detector
// that finds nothing gives the whole recording as one segment. A raised
// `cancel` stops the run before the next segment with "cancelled"; a
// failing segment keeps its samples and error and the others go on.
// Errors: "没有录到音频" (no samples), "cancelled".
Result<Output> run_filtered(const asr::AsrEngine& engine, vad::Segmenter* segmenter, std::span<const float> samples,
                            uint32_t sample_rate, const std::atomic<bool>* cancel, const SegmentFilter& filter);

// The text of segment `index` when it is known already (recognised by the
// same engine from the same samples); none to recognise it.
using KnownText = std::function<std::optional<std::string>(size_t index, std::span<const float>)>;

// Recognises segments that were cut already (by a detector fed while the
// audio came in), exactly as run_filtered does after its segmentation; a
// segment whose text `known` gives is not recognised again.
Result<Output> run_segments(const asr::AsrEngine& engine, std::span<const std::span<const float>> segments,
                            uint32_t sample_rate, const std::atomic<bool>* cancel, const SegmentFilter& filter,
                            const KnownText& known = {});

// Joins segment texts: each trimmed, blanks skipped, and one space between
// two parts only where ASCII meets ASCII (after one of ! , . : ; ? only
// before a capital A-Z). Chinese parts join without spaces.
std::string join_segments(std::span<const std::string> texts);

// Trailing white space removed; a text longer than 5 characters that ends in
// a CJK ideograph gets "。". Other endings are left alone.
std::string add_final_punct(std::string_view text);

// Consecutive copies of `window` samples, the last one shorter. A window of
// 0 counts as 1.
std::vector<std::vector<float>> chunk_map(std::span<const float> samples, size_t window);

}  // namespace dorv::pipeline
