// Segmentation and recognition pipeline. For now: the result record of one
// segment, and the pure pieces, the text joiners shared by the final and the
// progressive decode, the closing punctuation rule and the fixed-window
// splitter. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::pipeline {

// One recognised or failed segment of a recording, in segment order.
struct SegmentResult {
  std::string text;                           // empty for a failed segment
  std::optional<std::string> error;           // the engine's message when it failed
  std::optional<std::vector<float>> samples;  // kept only for a failed segment (its retry)
  uint64_t index = 0;                         // position among all segments, refused ones included
  uint64_t sample_count = 0;
};

// Joins segment texts: each trimmed, blanks skipped, and one space between
// two parts only where ASCII meets ASCII (after one of ! , . : ; ? only
// before a capital A-Z). Chinese parts join without spaces.
std::string join_segments(std::span<const std::string> texts);

// Joins two partial texts, dropping the longest overlap of 2 to 12
// characters between the end of the first and the start of the second;
// without one, as join_segments. A single shared character is kept.
std::string join_overlap(std::string_view first, std::string_view second);

// Trailing white space removed; a text longer than 5 characters that ends in
// a CJK ideograph gets "。". Other endings are left alone.
std::string add_final_punct(std::string_view text);

// Consecutive copies of `window` samples, the last one shorter. A window of
// 0 counts as 1.
std::vector<std::vector<float>> chunk_map(std::span<const float> samples, size_t window);

}  // namespace dorv::pipeline
