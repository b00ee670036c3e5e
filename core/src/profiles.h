// Polish profiles: named presets of the language-model polish (level, extra
// instruction, icon, hot-key slot) and the active one, bound to
// `profiles.toml` in the configuration directory. A record is a plain value;
// the core keeps its one record behind its own mutex. Nothing here locks.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"

namespace dorv::profiles {

inline constexpr const char* kFileName = "profiles.toml";

// Five texts, in the order of the keys in the file.
struct Row {
  std::string name;    // key of the active choice; compared byte for byte
  std::string icon;    // symbol name shown by the shell; may be empty
  std::string level;   // "off", "light", "medium" or "strong" once read
  std::string prompt;  // appended to the general polish rules; may be empty
  std::string slot;    // hot-key spec ("CTRL+ALT+1") or empty

  bool operator==(const Row&) const = default;

  // A row as the file holds it, normalised: name and slot trimmed, level
  // made canonical ("light" when not recognised), icon and prompt as read.
  static Row from_file(Row raw);
};

// The file as the TOML reader sees it.
struct File {
  std::optional<std::string> active;
  std::vector<Row> profile;  // raw rows; missing keys are empty texts

  // Fails on a syntax error, a value of the wrong type or a row without
  // `name`, with a message naming the line and column.
  static Result<File> parse(std::string_view text);
};

struct Profiles {
  std::vector<Row> rows;                      // display order; never empty once loaded
  std::string active;                         // name of the active profile
  std::optional<std::filesystem::path> path;  // <dir>/profiles.toml when bound

  bool operator==(const Profiles&) const = default;

  // The built-in record: 日常, 邮件, 笔记; 日常 active; unbound.
  static Profiles defaults();
  // Reads <dir>/profiles.toml, falling back to the built-in rows; a missing
  // file is written, a broken one is left alone. Never fails.
  static Profiles load(const std::filesystem::path& dir);
  // Writes the file when bound; an unbound record saves nothing.
  Status save() const;

  std::string to_toml() const;
  static Result<Profiles> from_toml(std::string_view text);

  // Both changes below are refused whole when the file would break the
  // reader's limits; a write that fails keeps the change in memory.
  // Makes the first row named `name` active and saves.
  Status set_active(std::string_view name);
  // Replaces every row (as given) and saves; the active name is `active`
  // when it names a new row, else the current one if it still does, else
  // the first row's.
  Status replace(std::vector<Row> rows, std::optional<std::string> active = std::nullopt);

  // The first row named `active`, else the first row. Callers copy it.
  const Row& active_row() const;

  // {"active", "path" (null when unbound), "profiles": [...]}, sorted keys.
  std::string to_json() const;
  static Result<Profiles> from_json(std::string_view text);

 private:
  // Takes `next` in and saves it, unless its file would break the reader's
  // limits (then nothing changes).
  Status change(Profiles next);
};

// A TOML basic string: backslash, quote, line feed, carriage return and tab
// escaped by name, other control characters as \uXXXX, the rest as is.
std::string toml_quote(std::string_view text);

// One object per row with its five texts and "active" (name == active).
nlohmann::json rows_to_json(const std::vector<Row>& rows, std::string_view active);

}  // namespace dorv::profiles
