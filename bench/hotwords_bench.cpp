// hotwords::Hotwords::apply on one long dictation: 500 rules (Chinese
// words and Latin words, 2 to 6 characters) over a 2,000-character text of
// mixed Chinese and Latin words in which some rules occur.
#include <benchmark/benchmark.h>

#include <random>

#include "hotwords.h"
#include "util.h"

namespace {

using dorv::hotwords::Hotwords;
using dorv::hotwords::Rule;

const char32_t kHan[] =
    U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定"
    U"行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其"
    U"些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建"
    U"月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接"
    U"知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处理";
const char* const kLatin[] = {"dorv", "api", "json", "toml", "sherpa", "model", "onnx", "github", "linux", "qt",
                              "x11",  "cpu", "gpu",  "wav",  "ai",     "llm",   "app",  "core",   "shell", "bench"};

// Builds the word in UTF-32, where each pool entry is one element, so `len` counts characters and
// not UTF-8 bytes.
std::string han_word(std::mt19937& rng, int len) {
  // Both bounds are inclusive and the array ends in a zero terminator, so size - 2 is the last
  // real character.
  std::uniform_int_distribution<size_t> pick(0, std::size(kHan) - 2);
  std::u32string w;
  for (int i = 0; i < len; ++i) w += kHan[pick(rng)];
  return dorv::util::to_utf8(w);
}

Hotwords make_table(std::mt19937& rng) {
  std::vector<Rule> rules;
  std::uniform_int_distribution<int> len(2, 6);
  // Each turn adds one rule, so `i` is also the rule's index. Every fifth is Latin, 100 of the
  // 500; i = 5 gives "api5" → "Word5".
  for (int i = 0; rules.size() < 500; ++i) {
    if (i % 5 == 0)
      rules.push_back({std::string(kLatin[i / 5 % std::size(kLatin)]) + std::to_string(i), "Word" + std::to_string(i)});
    else
      rules.push_back({han_word(rng, len(rng)), "替换" + std::to_string(i)});
  }
  return Hotwords::with_rules(std::move(rules));
}

std::string make_text(std::mt19937& rng, const Hotwords& table) {
  std::string text;
  std::uniform_int_distribution<int> kind(0, 9);
  // Inclusive bounds again; an empty table would make size() - 1 wrap around.
  std::uniform_int_distribution<size_t> rule(0, table.rules.size() - 1);
  while (dorv::util::char_count(text) < 2000) {
    // Of ten equally likely values, 0 inserts a rule's source word, 1 and 2 a bare Latin word
    // without the rules' number, and 3 to 9 three Chinese characters, with a comma after them on
    // 9.
    int k = kind(rng);
    if (k == 0)
      text += table.rules[rule(rng)].from;  // a hit
    else if (k < 3)
      text += std::string(" ") + kLatin[rule(rng) % std::size(kLatin)] + " ";
    else
      text += han_word(rng, 3) + (k == 9 ? "，" : "");
  }
  // The last piece can run past 2,000 characters, so the excess is cut.
  return dorv::util::take_chars(text, 2000);
}

void BM_HotwordsApply(benchmark::State& state) {
  // The fixed seed repeats the same input on each run. Table and text draw from one generator, so
  // reordering these calls changes both.
  std::mt19937 rng(20260325);
  Hotwords table = make_table(rng);
  std::string text = make_text(rng, table);
  for (auto _ : state) {
    std::string out = table.apply(text);
    benchmark::DoNotOptimize(out);
  }
  state.counters["rules"] = static_cast<double>(table.rules.size());
  state.counters["chars"] = static_cast<double>(dorv::util::char_count(text));
  // Throughput counts UTF-8 bytes, three for each Chinese character.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HotwordsApply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
