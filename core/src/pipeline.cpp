/*
 * Turns recorded samples into text in two stages: run_filtered cuts the recording into views, and
 * run_segments sends them one by one through the filter, the known-text lookup and the engine.
 * Texts that come back non-empty are gathered in order and merged by join_segments at the end. No
 * state is kept here between calls, though a segmenter passed in is fed and flushed.
 * add_final_punct is not applied by a run, so callers invoke it themselves.
 */
#include "pipeline.h"

#include <algorithm>
#include <string>

#include "util.h"

namespace dorv::pipeline {
namespace {

bool ascii_mark(char32_t c) { return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?'; }

bool cjk_ideograph(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

}  // namespace

std::string join_segments(std::span<const std::string> texts) {
  std::string out;
  // Last code point of the previous non-blank part; the initial 0 is never tested, because out is
  // still empty then.
  char32_t last = 0;
  for (const std::string& raw : texts) {
    // Decoding first makes front() and back() whole characters rather than UTF-8 bytes.
    std::u32string t = util::to_u32(util::trim(raw));
    if (t.empty()) continue;
    if (!out.empty()) {
      char32_t first = t.front();
      // After a mark, digits stay attached: "3." and "5" give "3.5", while "3" and "5" give "3 5".
      bool space = ascii_mark(last) ? (first >= 'A' && first <= 'Z') : (last < 128 && first < 128);
      if (space) out += ' ';
    }
    out += util::to_utf8(t);
    last = t.back();
  }
  return out;
}

std::string add_final_punct(std::string_view text) {
  // Length is counted in code points; in UTF-8 bytes, two Chinese characters would already exceed
  // 5.
  std::u32string u = util::to_u32(text);
  while (!u.empty() && util::is_white_space(u.back())) u.pop_back();
  // Closing marks (。！？… and the ASCII ones) are not ideographs, so only a
  // text that ends mid-sentence in Chinese gets the full stop.
  if (u.size() > 5 && cjk_ideograph(u.back())) u += U'。';
  return util::to_utf8(u);
}

std::vector<std::vector<float>> chunk_map(std::span<const float> samples, size_t window) {
  // A zero window would divide by zero below and never advance the loop.
  window = std::max<size_t>(window, 1);
  std::vector<std::vector<float>> out;
  out.reserve((samples.size() + window - 1) / window);
  for (size_t at = 0; at < samples.size(); at += window) {
    auto part = samples.subspan(at, std::min(window, samples.size() - at));
    out.emplace_back(part.begin(), part.end());
  }
  return out;
}

Result<Output> run_filtered(const asr::AsrEngine& engine, vad::Segmenter* segmenter, std::span<const float> samples,
                            uint32_t sample_rate, const std::atomic<bool>* cancel, const SegmentFilter& filter) {
  if (samples.empty()) return err("没有录到音频");
  // The detector's segments are copies; fixed windows (the slices chunk_map
  // would copy) and a recording without speech are views of the samples.
  std::vector<std::vector<float>> found;
  // These views point into found or samples, so both must outlive the run_segments call.
  std::vector<std::span<const float>> segments;
  if (segmenter) {
    found = segmenter->accept(samples);
    segmenter->flush();
    for (auto& seg : segmenter->drain_segments()) found.push_back(std::move(seg));
    for (const auto& seg : found) segments.emplace_back(seg);
    if (segments.empty()) segments.push_back(samples);
  } else {
    // Widening before multiplying avoids 32-bit wraparound; 16000 Hz gives 400000 samples.
    size_t window = std::max<size_t>(static_cast<size_t>(sample_rate) * 25, 1);
    for (size_t at = 0; at < samples.size(); at += window)
      segments.push_back(samples.subspan(at, std::min(window, samples.size() - at)));
  }
  return run_segments(engine, segments, sample_rate, cancel, filter);
}

Result<Output> run_segments(const asr::AsrEngine& engine, std::span<const std::span<const float>> segments,
                            uint32_t sample_rate, const std::atomic<bool>* cancel, const SegmentFilter& filter,
                            const KnownText& known) {
  Output out;
  std::vector<std::string> texts;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::span<const float> seg = segments[i];
    // Cancelling discards the texts gathered so far, and a flag raised during the last segment
    // goes unnoticed.
    if (cancel && cancel->load(std::memory_order_acquire)) return err("cancelled");
    if (filter && !filter(seg)) {
      ++out.refused;
      continue;
    }
    SegmentResult r;
    r.index = i;
    r.sample_count = seg.size();
    // An empty known string still counts as known and skips the engine.
    std::optional<std::string> had = known ? known(i, seg) : std::nullopt;
    auto text = had ? Result<std::string>(std::move(*had)) : engine.transcribe(seg, static_cast<int32_t>(sample_rate));
    if (!text) {
      ++out.failed;
      r.error = text.error();
      r.samples = std::vector<float>(seg.begin(), seg.end());
    } else {
      r.text = std::move(*text);
      if (!r.text.empty()) texts.push_back(r.text);
    }
    out.segments.push_back(std::move(r));
  }
  out.text = join_segments(texts);
  return out;
}

}  // namespace dorv::pipeline
