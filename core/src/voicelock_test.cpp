#include "voicelock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "audio.h"

namespace dorv::voicelock {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dorv-voice-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(VoicePrint, ParseAcceptsOnlyWhatTheReaderAccepts) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"model":"m","dim":2,"created":"2026-03-25 14:03:09","vec":[0.5,-1]})", true},
      {R"({"vec":[1],"created":"c","extra":{"dim":9,"dim":8},"dim":1,"model":"m"})", true},
      {R"(["m",1,"c",[1e39]])", true},
      {R"({"model":"m","dim":0,"created":"c","vec":[]})", true},
      {R"({"model":"m","dim":1,"vec":[1]})", false},                       // no created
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
  EXPECT_EQ(print_json(p),
            R"({"model":"3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx","dim":4,)"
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

}  // namespace
}  // namespace dorv::voicelock
