// Hotword rules: the user's replacement list for recognised text, its file
// `hotwords.toml` in the configuration directory and its JSON form for the
// shell. A table is a plain value; the core keeps the one in use behind its
// own mutex and replaces it whole. Nothing here takes a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"

namespace dorv::hotwords {

inline constexpr const char* kFileName = "hotwords.toml";

struct Rule {
  std::string from;  // as the recogniser writes it; matched exactly
  std::string to;    // written in its place, unchanged
  bool operator==(const Rule&) const = default;
};

// Every table made here holds trimmed, non-empty rules, longest `from`
// (in characters) first, stable among equals, each `from` once.
struct Hotwords {
  std::vector<Rule> rules;
  std::optional<std::filesystem::path> path;  // <dir>/hotwords.toml when bound
  std::optional<std::string> error;           // the last parse's format error

  bool operator==(const Hotwords&) const = default;

  // Trims, drops blank sides, orders and removes repeated `from`s.
  static Hotwords with_rules(std::vector<Rule> rules, std::optional<std::filesystem::path> path = std::nullopt);
  // Never fails: a malformed file gives the rules read line by line and
  // an `error` text.
  static Hotwords parse(std::string_view text, std::optional<std::filesystem::path> path = std::nullopt);
  // <dir>/hotwords.toml; a missing file is created with the commented
  // default (write failures ignored). Never fails.
  static Hotwords load(const std::filesystem::path& dir);
  Status save() const;

  // One left-to-right pass, longest rule first; a rule whose `from` starts
  // or ends with an ASCII letter or digit matches whole words only.
  std::string apply(std::string_view text) const;

  // {"error"?, "path"?, "rules": [{"from", "to"}]}, sorted keys, compact.
  std::string to_json() const;
  // The shell's list: an array of rules or an object with "rules".
  static Result<Hotwords> from_json(std::string_view json, std::optional<std::filesystem::path> path = std::nullopt);

  // The text save writes: two comment lines, an empty line, one rule line
  // per rule.
  std::string to_toml() const;
};

// The commented file created when none exists (two example rules, both
// commented out).
std::string default_file_text();

}  // namespace dorv::hotwords
