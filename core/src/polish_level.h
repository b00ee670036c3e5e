// The polish strength and its words, on their own so that the configuration
// and the polish profiles can read a level without the polish client (which
// itself reads both). Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace dorv::polish {

// Polish strength, in this order (0 to 3).
enum class Level { Off, Light, Medium, Strong };

// Level words: trimmed, ASCII letters without case, English names and the
// Chinese synonyms ("中", "轻度", ...). Anything else gives none.
std::optional<Level> parse_level(std::string_view text);

// The canonical word stored in files: "off", "light", "medium", "strong".
std::string_view level_name(Level level);

}  // namespace dorv::polish
