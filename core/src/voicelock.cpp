/*
 * Stores one speaker embedding as a small JSON file and scores audio against it with a sherpa-onnx
 * speaker model. Text from disk passes a UTF-8 check, then a strict parse, and any failure along
 * the way gives no print instead of an error. Writing and removing the file share one process-wide
 * mutex, while reading takes no lock. Both the one-shot embedding and the gate run through the
 * same two helpers, one making an extractor and one running samples through a fresh stream; the
 * gate keeps its extractor between calls.
 */
#include "voicelock.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "fsutil.h"
#include "sherpa_cxx.h"
#include "util.h"

namespace dorv::voicelock {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A JSON number narrowed to f32; magnitudes beyond the float range become
// infinities (a plain cast would be undefined there).
float narrow(double d) {
  if (std::isnan(d)) return NAN;
  // 1e39 is above FLT_MAX (about 3.4e38) and becomes infinity; print_json would write that back as
  // null, which fill refuses.
  if (d > FLT_MAX) return INFINITY;
  if (d < -FLT_MAX) return -INFINITY;
  return static_cast<float>(d);
}

// Shared by the object and array forms. On false, p may be partly filled, so callers drop it. The
// stored dim is not compared with the length of vec.
bool fill(VoicePrint& p, const json& model, const json& dim, const json& created, const json& vec) {
  if (!model.is_string() || !created.is_string() || !vec.is_array()) return false;
  // The JSON type decides, not just the value: 2 is unsigned and passes, while -1 is a nonzero
  // signed integer and 1.0 a float, so both are refused.
  if (dim.is_number_unsigned()) {
    p.dim = dim.get<uint64_t>();
  } else if (dim.is_number_integer() && dim.get<int64_t>() == 0) {
    p.dim = 0;  // "-0"
  } else {
    return false;
  }
  p.model = model.get<std::string>();
  p.created = created.get<std::string>();
  p.vec.reserve(vec.size());
  for (const json& v : vec) {
    if (!v.is_number()) return false;
    p.vec.push_back(narrow(v.get<double>()));
  }
  return true;
}

}  // namespace

fs::path model_path(const fs::path& dir) { return dir / "models" / std::string(kModelFile); }

std::string print_json(const VoicePrint& print) {
  std::string out = "{\"model\":";
  // With the replace handler, invalid UTF-8 in the string becomes U+FFFD; the default handler
  // would throw.
  out += json(print.model).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"dim\":" + std::to_string(print.dim);
  out += ",\"created\":";
  out += json(print.created).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"vec\":[";
  for (size_t i = 0; i < print.vec.size(); ++i) {
    if (i) out += ',';
    float v = print.vec[i];
    out += std::isfinite(v) ? util::f32_text(v) : "null";
  }
  out += "]}";
  return out;
}

std::optional<VoicePrint> parse_print(std::string_view text) {
  // The reader refuses a field given twice; the JSON library keeps the last
  // one silently, so count the known keys of the top-level object here.
  static const std::set<std::string> kKeys = {"model", "dim", "created", "vec"};
  std::multiset<std::string> seen;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    // Depth 1 limits the count to the outer object's keys, so {"extra":{"dim":9,"dim":8},"dim":1}
    // counts dim once.
    if (ev == json::parse_event_t::key && depth == 1 && kKeys.count(parsed.get<std::string>()))
      seen.insert(parsed.get<std::string>());
    return true;
  };
  json j = json::parse(text, cb, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  VoicePrint p;
  if (j.is_object()) {
    // A count of 0 means the key is absent and 2 or more that it is repeated. Passing this also
    // means the lookups below find existing keys and insert no nulls.
    for (const auto& k : kKeys)
      if (seen.count(k) != 1) return std::nullopt;
    if (!fill(p, j["model"], j["dim"], j["created"], j["vec"])) return std::nullopt;
    return p;
  }
  if (j.is_array() && j.size() == 4) {
    if (!fill(p, j[0], j[1], j[2], j[3])) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

std::optional<VoicePrint> load(const fs::path& dir) {
  Result<std::string> text = fsutil::read_file(dir / kPrintFile);
  if (!text || !util::valid_utf8(*text)) return std::nullopt;
  return parse_print(*text);
}

namespace {

// Held by the writers of a print file: saves share its temporary, and a
// clear must not fall between a save's write and its rename.
std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Status save(const fs::path& dir, const VoicePrint& print) {
  const std::string text = print_json(print);
  std::lock_guard<std::mutex> one(writer_mutex());
  return fsutil::write_atomic(dir / kPrintFile, text);
}

Status clear(const fs::path& dir) {
  std::lock_guard<std::mutex> one(writer_mutex());
  fs::path p = dir / kPrintFile;
  // errno is read straight after unlink, before another call can change it.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return err(fsutil::os_error(errno));
  return {};
}

namespace {

std::optional<sherpa::SpeakerExtractor> extractor_on(const fs::path& model) {
  // The config holds only a pointer into this string, so it must outlive the create call below.
  std::string path = util::lossy_utf8(model.native());
  SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
  c.model = path.c_str();
  c.num_threads = 2;
  c.debug = 0;
  c.provider = "cpu";
  auto extractor = sherpa::create_speaker_extractor(c);
  if (!extractor) return std::nullopt;
  return std::move(*extractor);
}

std::optional<std::vector<float>> embedding(const sherpa::SpeakerExtractor& extractor, std::span<const float> samples) {
  auto stream = sherpa::create_speaker_stream(extractor);
  if (!stream) return std::nullopt;
  // The library counts samples in 32 bits.
  for (size_t at = 0; at < samples.size(); at += INT32_MAX) {
    auto n = static_cast<int32_t>(std::min<size_t>(INT32_MAX, samples.size() - at));
    SherpaOnnxOnlineStreamAcceptWaveform(stream->get(), 16000, samples.data() + at, n);
  }
  // Marks the end of the audio before readiness is asked; empty input skips the loop above and
  // still gets here.
  SherpaOnnxOnlineStreamInputFinished(stream->get());
  if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor.get(), stream->get())) return std::nullopt;
  int32_t dim = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor.get());
  sherpa::Embedding e(SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor.get(), stream->get()));
  if (!e || dim <= 0) return std::nullopt;
  // Copies the values out, since e releases the library's buffer on return.
  return std::vector<float>(e.get(), e.get() + dim);
}

}  // namespace

std::optional<std::vector<float>> embed(const fs::path& model, std::span<const float> samples) {
  auto extractor = extractor_on(model);
  if (!extractor) return std::nullopt;
  return embedding(*extractor, samples);
}

float cosine(std::span<const float> a, std::span<const float> b) {
  // Embeddings of different models can differ in length, such as 80 against 192 values; they score
  // 0 and are never read past the end.
  if (a.size() != b.size() || a.empty()) return 0;
  float dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Avoids 0/0, which would give NaN. For {1,2,2} and {2,4,4} the sums are 18, 9 and 36, so the
  // result is 18 / (3 * 6) = 1.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::optional<Gate> Gate::create(const fs::path& model, std::vector<float> enrolled, float threshold) {
  auto extractor = extractor_on(model);
  if (!extractor) return std::nullopt;
  return Gate(std::move(*extractor), std::move(enrolled), threshold);
}

// Each call gets its own stream, so audio from one segment does not leak into the next score. The
// threshold is not applied here; the caller compares.
std::optional<float> Gate::score(std::span<const float> samples) const {
  auto e = embedding(extractor_, samples);
  if (!e) return std::nullopt;
  return cosine(*e, enrolled_);
}

}  // namespace dorv::voicelock
