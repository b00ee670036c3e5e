// A guard in front of the TOML reader for the files a user can hand us
// (config.toml, hotwords.toml, profiles.toml). The reader nests a table per
// part of a dotted key and per inline table, recursively: a key of tens of
// thousands of parts exhausts the stack. Texts of absurd size, key length
// or nesting are refused first, with a parse error of the reader's own kind,
// so every caller reports them like any other syntax error.
#pragma once

#include <cstddef>
#include <string_view>

#include <toml++/toml.h>

#include "base.h"

namespace dorv::tomlcheck {

inline constexpr size_t kMaxBytes = 16u << 20;
// Parts of one dotted key (a table header's included), and arrays and
// inline tables open at once. Our files need three at most.
inline constexpr size_t kMaxKeyParts = 16;
inline constexpr size_t kMaxNesting = 16;

// toml::parse(text) once the text passed the limits; throws
// toml::parse_error either way.
toml::table parse(std::string_view text);

// For the writers of these files: a text they save must be one the reader
// takes back, or the next start sets the file aside. The refusal, when
// `text` breaks a limit: "保存后的 <file> 会超出读取上限，没有保存：<why>".
Status writable(std::string_view text, std::string_view file);

}  // namespace dorv::tomlcheck
