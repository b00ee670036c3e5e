/*
 * Turns text into punctuated text with a model that is loaded on first demand. Cache::apply locks
 * the state, lets load settle it, and runs Punctuator::apply while still holding that lock. A
 * failure at either stage comes back as an empty optional instead of an exception or a partial
 * text.
 */
#include "punct.h"

#include <system_error>

#include "util.h"

namespace dorv::punct {

std::filesystem::path model_path(const std::filesystem::path& dir) {
  return dir / "models" / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8" / "model.int8.onnx";
}

std::optional<Punctuator> Punctuator::load(const std::filesystem::path& model) {
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) return std::nullopt;
  // The config keeps only a pointer into this string, so it has to stay alive until
  // create_punctuation has returned.
  std::string path = util::lossy_utf8(model.native());
  SherpaOnnxOfflinePunctuationConfig c{};
  c.model.ct_transformer = path.c_str();
  c.model.num_threads = 1;
  c.model.debug = 0;
  c.model.provider = "cpu";
  auto p = sherpa::create_punctuation(c);
  if (!p) {
    util::log_line("[dorv] " + p.error());
    return std::nullopt;
  }
  return Punctuator(std::move(*p));
}

std::optional<std::string> Punctuator::apply(std::string_view text) const {
  if (util::is_blank(text)) return std::nullopt;
  // The library reads up to the first NUL, so such a text would come back without its tail.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string in(text);
  auto out = sherpa::attempt("SherpaOfflinePunctuationAddPunct",
                             [&] { return sherpa::PunctText(SherpaOfflinePunctuationAddPunct(p_.get(), in.c_str())); });
  // Covers both a failed attempt and a null result, which must not reach the string constructor
  // below.
  if (!out || !*out) return std::nullopt;
  std::string s(out->get());
  if (util::is_blank(s)) return std::nullopt;
  return s;
}

void Cache::load(State& state, const std::filesystem::path& model) {
  // Either outcome is final, so later calls ignore `model` even if it names another file.
  if (!std::holds_alternative<NotTried>(state)) return;
  if (auto p = Punctuator::load(model))
    state.emplace<Punctuator>(std::move(*p));
  else
    state.emplace<Unavailable>();
}

std::optional<std::string> Cache::apply(const std::filesystem::path& model, std::string_view text) {
  auto state = state_.lock();
  load(*state, model);
  if (auto* p = std::get_if<Punctuator>(&*state)) return p->apply(text);
  return std::nullopt;
}

void Cache::warm(const std::filesystem::path& model) { load(*state_.lock(), model); }

}  // namespace dorv::punct
