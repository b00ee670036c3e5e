/*
 * Maps words to a polish level through a fixed table, and levels back to the table's English
 * words, so the two functions round-trip.
 */
#include "polish_level.h"

#include <string>

#include "util.h"

namespace dorv::polish {

std::optional<Level> parse_level(std::string_view text) {
  struct Word {
    std::string_view word;
    Level level;
  };
  static constexpr Word kWords[] = {
      {"off", Level::Off},     {"关", Level::Off},        {"关闭", Level::Off},      {"light", Level::Light},
      {"轻", Level::Light},    {"轻度", Level::Light},    {"medium", Level::Medium}, {"中", Level::Medium},
      {"中度", Level::Medium}, {"strong", Level::Strong}, {"强", Level::Strong},     {"重", Level::Strong},
      {"重度", Level::Strong},
  };
  // Normalised before the exact match: " OFF\n" becomes "off", while Chinese bytes pass unchanged.
  std::string t = util::ascii_lower(util::trim(text));
  for (const Word& w : kWords)
    if (t == w.word) return w.level;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "off";
    case Level::Light:
      return "light";
    case Level::Medium:
      return "medium";
    case Level::Strong:
      return "strong";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "off";
}

}  // namespace dorv::polish
