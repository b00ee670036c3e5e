// The punctuator and its cache on the generated CT-Transformer model.
#include "punct.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "util.h"

namespace dorv::punct {
namespace {

namespace fs = std::filesystem;

fs::path fixture_model() { return model_path(fs::path(util::env::get("DORV_TEST_FIXTURES").value_or(""))); }

TEST(Punctuator, LoadsAndMarks) {
  test::TempDir dir;
  EXPECT_FALSE(Punctuator::load(model_path(dir.path)));
  test::spit(model_path(dir.path), "broken");
  EXPECT_FALSE(Punctuator::load(model_path(dir.path)));

  auto p = Punctuator::load(fixture_model());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->apply("你好世界"), "你好，世界。");
  EXPECT_EQ(p->apply("明天早上八点开会吗"), "明天早上八点开会吗？");
  EXPECT_EQ(p->apply("   "), std::nullopt);
  EXPECT_EQ(p->apply(std::string("你好\0世界", 13)), std::nullopt);
}

TEST(Cache, KeepsTheOutcomeOfItsFirstLoad) {
  test::TempDir dir;
  fs::path model = model_path(dir.path);
  Cache missing;
  EXPECT_EQ(missing.apply(model, "你好世界"), std::nullopt);
  // Installed later: still unused in this process.
  fs::create_directories(model.parent_path());
  fs::copy_file(fixture_model(), model);
  EXPECT_EQ(missing.apply(model, "你好世界"), std::nullopt);

  Cache present;
  EXPECT_EQ(present.apply(model, "你好世界"), "你好，世界。");
  fs::remove(model);  // loaded once: the file is no longer needed
  EXPECT_EQ(present.apply(model, "今天天气很好我们去公园散步吧"), "今天天气很好，我们去公园散步吧。");
  EXPECT_EQ(present.apply(model, " \t"), std::nullopt);
}

}  // namespace
}  // namespace dorv::punct
