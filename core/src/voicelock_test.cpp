#include "voicelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "audio.h"
#include "testing/files.h"
#include "testing/sync.h"

namespace dorv::voicelock {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(VoicePrint, ParseAcceptsOnlyWhatTheReaderAccepts) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"model":"m","dim":2,"created":"2026-03-25 14:03:09","vec":[0.5,-1]})", true},
      {R"({"vec":[1],"created":"c","extra":{"dim":9,"dim":8},"dim":1,"model":"m"})", true},
      {R"(["m",1,"c",[1e39]])", true},
      {R"({"model":"m","dim":0,"created":"c","vec":[]})", true},
      {R"({"model":"m","dim":1,"vec":[1]})", false},                        // no created
      {R"({"model":"m","dim":1,"dim":1,"created":"c","vec":[1]})", false},  // dim twice
      {R"({"model":"m","dim":1,"created":"c","vec":[null]})", false},
      {R"({"model":"m","dim":-1,"created":"c","vec":[1]})", false},
      {R"({"model":"m","dim":1.0,"created":"c","vec":[1]})", false},
      {R"({"model":5,"dim":1,"created":"c","vec":[1]})", false},
      {R"({"model":"m","dim":1,"created":"c","vec":["1"]})", false},
      {R"(["m",1,"c"])", false},
      {R"(["m",1,"c",[1],5])", false},
      {R"({"model":"m")", false},
      {"", false},
      {"5", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(parse_print(text).has_value(), ok) << text;

  auto p = parse_print(R"(["m",3,"c",[1e39,-1e39,0.1]])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dim, 3u);
  EXPECT_TRUE(std::isinf(p->vec[0]) && p->vec[0] > 0);
  EXPECT_TRUE(std::isinf(p->vec[1]) && p->vec[1] < 0);
  EXPECT_EQ(p->vec[2], 0.1f);
}

TEST(VoicePrint, FileFormatSaveLoadAndClear) {
  TempDir d;
  EXPECT_FALSE(load(d.path));
  EXPECT_TRUE(clear(d.path));  // nothing to clear is fine

  VoicePrint p{std::string(kModelFile), 4, "2026-03-25 14:03:09", {0.62f, -1.0f, 1e-10f, NAN}};
  EXPECT_EQ(print_json(p), R"({"model":"3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx","dim":4,)"
                           R"("created":"2026-03-25 14:03:09","vec":[0.62,-1.0,1e-10,null]})");
  // A null cannot be read back: such a print counts as absent.
  ASSERT_TRUE(save(d.path, p));
  EXPECT_FALSE(load(d.path));

  p.vec.pop_back();
  p.dim = 3;
  ASSERT_TRUE(save(d.path, p));
  auto back = load(d.path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->model, p.model);
  EXPECT_EQ(back->created, p.created);
  EXPECT_EQ(back->vec, p.vec);
  EXPECT_EQ(fs::status(d.path / "voice_print.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  std::ofstream(d.path / "voice_print.bin", std::ios::binary) << "[\"m\xFF\",1,\"c\",[1]]";
  EXPECT_FALSE(load(d.path));  // not UTF-8
  ASSERT_TRUE(clear(d.path));
  EXPECT_FALSE(fs::exists(d.path / "voice_print.bin"));
  EXPECT_EQ(model_path("/c"), "/c/models/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx");
}

// Writers of the print share its temporary file: they take turns, so that
// enrolments and clears racing on several threads all succeed and leave one
// writer's whole print, or none.
TEST(VoicePrint, WritersTakeTurns) {
  TempDir d;
  test::SyncRecorder no_flush;  // the race is in the names, not the disk
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&, t] {
      VoicePrint p{std::string(kModelFile), 64, "2026-03-25 14:03:09", std::vector<float>(64, float(t))};
      for (int i = 0; i < 300; ++i) {
        if (!save(d.path, p)) ++failures;
        if (i % 50 == 49 && !clear(d.path)) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(save(d.path, VoicePrint{std::string(kModelFile), 1, "2026-03-25 14:03:09", {0.5f}}));
  auto last = load(d.path);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->vec, std::vector<float>{0.5f});
  EXPECT_EQ(test::files_in(d.path), std::vector<fs::path>{d.path / kPrintFile});
}

// One embedding per call through the generated speaker model: the same
// voice twice gives the same vector, another voice a different one; no
// model, or too little audio to be ready, gives none.
TEST(Embed, GeneratedModel) {
  const fs::path fixtures = std::getenv("DORV_TEST_FIXTURES");
  const fs::path model = fixtures / "models" / std::string(kModelFile);
  auto a = audio::read_wav16(fixtures / "wav/voice_a.wav");
  auto b = audio::read_wav16(fixtures / "wav/voice_b.wav");
  ASSERT_TRUE(a && b);
  auto ea = embed(model, *a);
  auto ea2 = embed(model, *a);
  auto eb = embed(model, *b);
  ASSERT_TRUE(ea && ea2 && eb);
  EXPECT_FALSE(ea->empty());
  EXPECT_EQ(*ea, *ea2);
  EXPECT_NE(*ea, *eb);
  EXPECT_EQ(embed(fixtures / "nonexistent.onnx", *a), std::nullopt);
  EXPECT_EQ(embed(model, std::vector<float>{}), std::nullopt);
}

TEST(VoiceLock, Cosine) {
  const std::vector<float> a{1, 2, 2}, b{2, 4, 4}, c{-2, -4, -4}, d{2, -1, 0}, z{0, 0, 0}, s{1, 2};
  EXPECT_FLOAT_EQ(cosine(a, b), 1);
  EXPECT_FLOAT_EQ(cosine(a, c), -1);
  EXPECT_FLOAT_EQ(cosine(a, d), 0);
  EXPECT_EQ(cosine(a, z), 0);  // no length
  EXPECT_EQ(cosine(a, s), 0);  // another model's print
  EXPECT_EQ(cosine({}, {}), 0);
}

fs::path fixture(const std::string& rel) { return fs::path(std::getenv("DORV_TEST_FIXTURES")) / rel; }

// The speaker fixture model on two espeak-ng voices: a print of the low male
// voice lets each of its phrases through and refuses each phrase of the high
// female voice.
TEST(VoiceLock, GateTellsTwoVoicesApart) {
  fs::path model = fixture("models") / std::string(kModelFile);
  auto a = audio::read_wav16(fixture("wav/voice_a.wav"));
  auto b = audio::read_wav16(fixture("wav/voice_b.wav"));
  ASSERT_TRUE(a && b);
  auto print = embed(model, *a);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->size(), 80u);
  auto gate = Gate::create(model, *print, 0.62f);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->threshold(), 0.62f);

  // The phrases, cut at the fixture's 0.3 s pauses of digital silence.
  auto phrases = [](const std::vector<float>& v) {
    std::vector<std::vector<float>> out(1);
    size_t zeros = 0;
    for (float x : v) {
      zeros = x == 0 ? zeros + 1 : 0;
      if (zeros == 2000) out.emplace_back();
      if (x != 0) out.back().push_back(x);
    }
    return out;
  };
  auto pa = phrases(*a), pb = phrases(*b);
  ASSERT_EQ(pa.size(), 3u);
  ASSERT_EQ(pb.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto sa = gate->score(pa[i]), sb = gate->score(pb[i]);
    ASSERT_TRUE(sa && sb);
    EXPECT_GE(*sa, gate->threshold()) << "phrase " << i;
    EXPECT_LT(*sb, gate->threshold()) << "phrase " << i;
  }
  // Too little audio for an embedding: no score (the decode run keeps it).
  EXPECT_FALSE(gate->score(std::vector<float>(10, 0.1f)));

  // A print made by another model scores 0; no model, no gate.
  auto other = Gate::create(model, std::vector<float>(192, 0.5f), 0.3f);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->score(pa[0]), 0.0f);
  EXPECT_FALSE(Gate::create(model.parent_path() / "missing.onnx", *print, 0.62f));
}

}  // namespace
}  // namespace dorv::voicelock
