// Punctuation model: a CT-Transformer (through sherpa-onnx) that puts
// punctuation into recognised text, and the process-wide cache the decode
// run uses. A Punctuator is used by one thread at a time; the cache's mutex
// serialises loading and every call, so any thread may use the cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base.h"
#include "sherpa_cxx.h"

namespace dorv::punct {

// <dir>/models/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx
std::filesystem::path model_path(const std::filesystem::path& dir);

class Punctuator {
 public:
  // The model at `model` (one thread, CPU); none when the file is missing or
  // the library refuses it.
  static std::optional<Punctuator> load(const std::filesystem::path& model);
  // The punctuated text as the library gives it back; none for a blank text
  // (the library is not asked), a text holding NUL, a library failure or a
  // blank answer.
  std::optional<std::string> apply(std::string_view text) const;

 private:
  explicit Punctuator(sherpa::Punctuation p) : p_(std::move(p)) {}
  sherpa::Punctuation p_;
};

// Loads its model at the first use and keeps the outcome for good: a model
// missing then stays unused until the process restarts.
class Cache {
 public:
  // Punctuator::apply with the loaded model; none when it is unavailable.
  std::optional<std::string> apply(const std::filesystem::path& model, std::string_view text);
  // Loads the model now, if that was not tried yet.
  void warm(const std::filesystem::path& model);

 private:
  struct NotTried {};
  struct Unavailable {};
  using State = std::variant<NotTried, Punctuator, Unavailable>;
  static void load(State& state, const std::filesystem::path& model);
  Guarded<State> state_;
};

// The decode run's cache. Never destroyed: the library's objects are not
// torn down during static destruction.
inline Cache& CACHE = *new Cache();

}  // namespace dorv::punct
