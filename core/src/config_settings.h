// The table of settings: every field of the configuration record that
// config.toml and the JSON form carry, one row each, in the file's order.
// The readers and writers in config.cpp walk it, so a new setting is its
// member in Config plus one row in config_settings.cpp. Constant data; any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config.h"

namespace dorv::config {

// Where a setting lives in a record; its type is the setting's kind.
using Ref = std::variant<bool*, int32_t*, uint16_t*, uint32_t*, uint64_t*, float*, std::string*, std::filesystem::path*,
                         PerApp*>;

// How a text is taken in, from a JSON patch or from the file.
enum class Text {
  Plain,
  Trim,
  TrimFromFile,   // trimmed when read from the file; a patch's is kept as given
  TrimFromPatch,  // trimmed when given in a patch; the file's is kept as written
  Mode,           // an insert mode word, normalised; an unknown one is ignored
  Level,          // a polish level word, normalised; an unknown one fails the change
  Engine,         // a patch may name only sense, qwen3 or stub (the file's name is checked by validate_toml)
};

struct Setting {
  std::string_view section;  // the table of config.toml
  std::string_view key;      // the key there
  std::string_view json;     // the key of the JSON form; empty for none
  Ref (*ref)(Config&);
  Text text = Text::Plain;     // texts only
  double lo = 0, hi = 0;       // numbers only: a value is clamped into lo..hi
  bool secret = false;         // not in the JSON form (a patch may set it); a comment in the shell's file text
  std::string_view note = {};  // the comment lines above the key in config.toml, each ending in '\n'
};

struct Section {
  std::string_view name;
  std::string_view note = {};  // comment lines above the table's header line
};

// The settings in the file's order, grouped by section.
std::span<const Setting> settings();
// The sections in the file's order.
std::span<const Section> sections();

}  // namespace dorv::config
