#include "tomlcheck.h"

#include <string>

namespace dorv::tomlcheck {

namespace {

[[noreturn]] void refuse(const std::string& what, size_t line, size_t column) {
  toml::source_position at{static_cast<toml::source_index>(line), static_cast<toml::source_index>(column)};
  throw toml::parse_error(what.c_str(), at);  // the message is copied
}

// Walks the text once, outside strings and comments: a dot adds a part to
// the key being read (any separator of keys or values starts a new one), a
// bracket or brace opens a level. Values with a dot (floats, times) count
// one part, far below the limit.
void check_shape(std::string_view t) {
  size_t line = 1, column = 0;
  size_t parts = 0, nesting = 0;
  size_t i = 0;
  auto advance = [&](size_t n) {
    for (size_t k = 0; k < n && i < t.size(); ++k, ++i) {
      if (t[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
  };
  // Skips a string that starts at i with `quote` (one or three of them).
  auto skip_string = [&](char quote) {
    bool multi = t.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    advance(multi ? 3 : 1);
    while (i < t.size()) {
      char c = t[i];
      if (c == '\\' && quote == '"') {
        advance(2);
        continue;
      }
      if (c == quote && (!multi || t.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''"))) {
        advance(multi ? 3 : 1);
        return;
      }
      if (c == '\n' && !multi) return;  // the reader reports it
      advance(1);
    }
  };
  while (i < t.size()) {
    char c = t[i];
    switch (c) {
      case '"':
      case '\'':
        skip_string(c);
        continue;
      case '#':
        while (i < t.size() && t[i] != '\n') advance(1);
        continue;
      case '.':
        if (++parts >= kMaxKeyParts)
          refuse("键的层级太多（超过 " + std::to_string(kMaxKeyParts) + " 段）", line, column + 1);
        break;
      case '[':
      case '{':
        parts = 0;
        if (++nesting > kMaxNesting)
          refuse("数组或内联表嵌套太深（超过 " + std::to_string(kMaxNesting) + " 层）", line, column + 1);
        break;
      case ']':
      case '}':
        parts = 0;
        if (nesting > 0) --nesting;
        break;
      case '=':
      case ',':
      case '\n':
        parts = 0;
        break;
      default:
        break;
    }
    advance(1);
  }
}

void check_limits(std::string_view text) {
  if (text.size() > kMaxBytes)
    refuse("文件太大（" + std::to_string(text.size()) + " 字节，上限 " + std::to_string(kMaxBytes) + " 字节）", 1, 1);
  check_shape(text);
}

}  // namespace

toml::table parse(std::string_view text) {
  check_limits(text);
  return toml::parse(text);
}

Status writable(std::string_view text, std::string_view file) {
  try {
    check_limits(text);
  } catch (const toml::parse_error& e) {
    return err("保存后的 " + std::string(file) + " 会超出读取上限，没有保存：" + std::string(e.description()));
  }
  return {};
}

}  // namespace dorv::tomlcheck
