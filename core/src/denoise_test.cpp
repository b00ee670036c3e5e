// Loading and running the denoiser on the generated GTCRN model (which
// halves its input, a frame late).
#include "denoise.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/files.h"
#include "util.h"

namespace dorv::denoise {
namespace {

namespace fs = std::filesystem;

TEST(Gtcrn, LoadsAndRunsBlocks) {
  test::TempDir dir;
  EXPECT_FALSE(Gtcrn::load(gtcrn_path(dir.path)));
  test::spit(gtcrn_path(dir.path), "broken");
  EXPECT_FALSE(Gtcrn::load(gtcrn_path(dir.path)));

  auto d = Gtcrn::load(gtcrn_path(fs::path(util::env::get("DORV_TEST_FIXTURES").value_or(""))));
  ASSERT_TRUE(d);
  std::vector<float> in(16000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.4f * std::sin(static_cast<float>(i) * 0.05f);
  // A block shorter than a frame may give nothing yet; the whole second
  // comes out halved, short of at most one frame.
  std::vector<float> out = run(*d, std::span(in).first(100));
  auto rest = run(*d, std::span(in).subspan(100));
  out.insert(out.end(), rest.begin(), rest.end());
  ASSERT_GT(out.size(), in.size() - 1024);
  ASSERT_LE(out.size(), in.size());
  float peak = 0;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.2f, 0.01f);
}

}  // namespace
}  // namespace dorv::denoise
