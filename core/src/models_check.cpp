// The install check's helper program, dorv-model-check: loads one freshly
// installed model in its own process (see models.h).
#include <unistd.h>

#include <exception>
#include <string>

#include "asr.h"
#include "models.h"
#include "sherpa_cxx.h"
#include "util.h"

namespace dorv::models {

namespace {

constexpr const char* kPunctProbe = "这是一次加载自检";

}  // namespace

Status check_load(std::string_view id, const std::filesystem::path& marker) {
  if (id == "sense") {
    auto e = asr::SenseVoiceEngine::load(marker.parent_path());
    if (!e) return err(e.error());
    return {};
  }
  if (id == "qwen3") {
    auto e = asr::Qwen3Engine::load(marker.parent_path());
    if (!e) return err(e.error());
    return {};
  }
  if (id == "punct") {
    const std::string model = util::lossy_utf8(marker.native());
    SherpaOnnxOfflinePunctuationConfig c{};
    c.model.ct_transformer = model.c_str();
    c.model.num_threads = 1;
    c.model.debug = 0;
    c.model.provider = "cpu";
    auto p = sherpa::create_punctuation(c);
    if (!p) {
      util::log_line("[dorv] " + p.error());
      return err("标点模型加载失败");
    }
    // One sentence through it; what comes back is not examined.
    auto ran = sherpa::attempt("SherpaOfflinePunctuationAddPunct",
                               [&] { sherpa::PunctText(SherpaOfflinePunctuationAddPunct(p->get(), kPunctProbe)); });
    if (!ran) {
      util::log_line("[dorv] " + ran.error());
      return err("标点模型加载失败");
    }
    return {};
  }
  return {};
}

int check_main(int argc, char** argv) {
  // _exit throughout: a half-loaded library's static destructors must not
  // run, and a leak checker has nothing to say about a process this short.
  if (argc != 3) {
    util::log_line("usage: dorv-model-check <sense|qwen3|punct> <marker path>");
    ::_exit(2);
  }
  std::string message;
  try {
    Status s = check_load(argv[1], argv[2]);
    if (s) ::_exit(0);
    message = s.error();
  } catch (const std::exception& e) {
    message = std::string("内部错误：") + e.what();
  }
  message += "\n";
  for (size_t off = 0; off < message.size();) {
    ssize_t n = ::write(1, message.data() + off, message.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::_exit(kCheckLoadFailed);
}

}  // namespace dorv::models
