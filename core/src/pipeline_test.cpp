#include "pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace dorv::pipeline {
namespace {

TEST(Pipeline, JoinSegments) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  const Case cases[] = {
      {{"你好", "  ", "world", "Hello"}, "你好world Hello"},
      {{"ok.", "yes"}, "ok.yes"},  // after a mark only a capital gets a space
      {{"ok.", "Yes"}, "ok. Yes"},
      {{"wait,", "Then"}, "wait, Then"},
      {{"why?", "9"}, "why?9"},
      {{"end)", "next"}, "end) next"},  // other ASCII: any ASCII gets a space
      {{"3", "4"}, "3 4"},
      {{"hello", "你好"}, "hello你好"},
      {{"你好。", "Hello"}, "你好。Hello"},
      {{"café", "au"}, "caféau"},                              // é is not ASCII
      {{" \t hello \n", "\u3000world\u00A0"}, "hello world"},  // Unicode white space trimmed
      {{"a", "", " ", "b"}, "a b"},
      {{"", "  "}, ""},
      {{}, ""},
      {{"今天", "天气", "不错"}, "今天天气不错"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_segments(c.in), c.want) << c.want;
}

TEST(Pipeline, AddFinalPunct) {
  const std::pair<const char*, const char*> cases[] = {
      {"你好", "你好"},  // too short
      {"一二三四五", "一二三四五"},
      {"一二三四五六", "一二三四五六。"},
      {"今天天气很好", "今天天气很好。"},
      {"今天天气很好 \n\u3000", "今天天气很好。"},
      {"  你好世界", "  你好世界。"},  // leading space kept and counted
      {"今天天气很好？", "今天天气很好？"},
      {"今天天气很好！", "今天天气很好！"},
      {"今天天气很好…", "今天天气很好…"},
      {"今天天气很好，", "今天天气很好，"},
      {"今天天气很好；", "今天天气很好；"},
      {"今天天气很好:", "今天天气很好:"},
      {"this is english", "this is english"},
      {"this is english  ", "this is english"},
      {"今天下雨了吗ok", "今天下雨了吗ok"},
      {"他说「走吧」", "他说「走吧」"},
      {"数字是一二三4", "数字是一二三4"},
      {"扩展汉字在这㐀", "扩展汉字在这㐀。"},                 // U+3400
      {"边界汉字在这鿿", "边界汉字在这鿿。"},  // U+9FFF
      {"日本語のかな", "日本語のかな"},                       // kana are not ideographs
      {"", ""},
      {"   ", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(add_final_punct(in), want) << in;
}

TEST(Pipeline, ChunkMap) {
  // 60 s in 25 s windows: 25, 25 and 10 s, copied in order.
  std::vector<float> s(60 * 16000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  auto w = chunk_map(s, 25 * 16000);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].size(), 400000u);
  EXPECT_EQ(w[1].size(), 400000u);
  EXPECT_EQ(w[2].size(), 160000u);
  EXPECT_EQ(w[1].front(), 400000.0f);
  EXPECT_EQ(w[2].back(), static_cast<float>(s.size() - 1));

  EXPECT_TRUE(chunk_map({}, 5).empty());
  const float three[] = {1, 2, 3};
  EXPECT_EQ(chunk_map(three, 10), (std::vector<std::vector<float>>{{1, 2, 3}}));
  EXPECT_EQ(chunk_map(three, 3), (std::vector<std::vector<float>>{{1, 2, 3}}));
  EXPECT_EQ(chunk_map(three, 2), (std::vector<std::vector<float>>{{1, 2}, {3}}));
  EXPECT_EQ(chunk_map(three, 0), (std::vector<std::vector<float>>{{1}, {2}, {3}}));
}

// Answers with the window's length in seconds; fails on windows whose first
// sample is negative; raises `cancel` after `cancel_after` calls.
class FakeEngine final : public asr::AsrEngine {
 public:
  std::string_view name() const override { return "fake"; }
  Result<std::string> transcribe(std::span<const float> s, int32_t rate) const override {
    if (++calls == cancel_after && cancel) cancel->store(true);
    if (s.front() < 0) return err("坏段");
    return std::to_string(s.size() / static_cast<size_t>(rate)) + "s";
  }
  mutable int calls = 0;
  int cancel_after = -1;
  std::atomic<bool>* cancel = nullptr;
};

TEST(RunFiltered, FixedWindowsFilterFailuresAndCancel) {
  std::vector<float> s(60 * 16000, 0.1f);
  FakeEngine engine;
  auto out = run_filtered(engine, nullptr, s, 16000, nullptr, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->segments.size(), 3u);
  EXPECT_EQ(out->text, "25s 25s 10s");
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out->segments[i].index, i);
    EXPECT_FALSE(out->segments[i].samples);  // kept for failures only
  }
  EXPECT_EQ(out->segments[2].sample_count, 160000u);

  // Window 1 refused, window 2 failing: indexes stay those of the windows,
  // the failure keeps its samples and the text is what succeeded.
  s[50 * 16000] = -0.5f;
  int seen = 0;
  auto filtered = run_filtered(engine, nullptr, s, 16000, nullptr, [&](std::span<const float>) { return seen++ != 1; });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->refused, 1u);
  EXPECT_EQ(filtered->failed, 1u);
  ASSERT_EQ(filtered->segments.size(), 2u);
  EXPECT_EQ(filtered->segments[1].index, 2u);
  EXPECT_EQ(filtered->segments[1].error, "坏段");
  EXPECT_EQ(filtered->segments[1].text, "");
  ASSERT_TRUE(filtered->segments[1].samples);
  EXPECT_EQ(filtered->segments[1].samples->size(), 160000u);
  EXPECT_EQ(filtered->text, "25s");

  // A cancel raised during window 0 stops the run before window 1.
  std::atomic<bool> cancel{false};
  FakeEngine stopping;
  stopping.cancel = &cancel;
  stopping.cancel_after = 1;
  auto cancelled = run_filtered(stopping, nullptr, s, 16000, &cancel, {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_EQ(stopping.calls, 1);

  auto empty = run_filtered(engine, nullptr, {}, 16000, nullptr, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "没有录到音频");
}

}  // namespace
}  // namespace dorv::pipeline
