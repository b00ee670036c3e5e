#include "hotwords.h"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "fsutil.h"
#include "tomlcheck.h"
#include "util.h"

namespace dorv::hotwords {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kHeader1 = "# 热词表：左边是「常被听错的说法」，右边是「正确的写法」。\n";
constexpr const char* kHeader2 = "# 改完保存即生效，下一条录音就用新规则。\n";

bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool bare_key(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::string quote(std::string_view s) { return util::toml_basic_string(s); }

std::string rule_line(const Rule& r) {
  return (bare_key(r.from) ? r.from : quote(r.from)) + " = " + quote(r.to) + "\n";
}

// Normalisation steps 2 and 3: longest `from` first (stable), first of
// each `from` kept.
std::vector<Rule> order(std::vector<Rule> rules) {
  std::vector<std::pair<size_t, Rule>> counted;
  counted.reserve(rules.size());
  for (Rule& r : rules) counted.emplace_back(util::char_count(r.from), std::move(r));
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Rule> out;
  std::unordered_set<std::string> seen;
  for (auto& [n, r] : counted)
    if (seen.insert(r.from).second) out.push_back(std::move(r));
  return out;
}

// Removes one pair of surrounding double quotes, then one of single quotes.
// Escapes stay as written: this reader only rescues what it can.
std::string unquote(std::string_view part) {
  std::string s = util::trim(part);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (s.size() > 1 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
  return util::trim(s);
}

bool half_quoted(std::string_view s) {
  if (s.empty()) return false;
  bool starts = s.front() == '"', ends = s.back() == '"';
  return starts != ends;
}

// The rescue reader for a file that is not valid TOML: "key = value" lines.
std::vector<Rule> read_lines(std::string_view text) {
  std::vector<Rule> rules;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string rest = util::trim(line);
    if (rest.empty()) continue;
    size_t eq = rest.find('=');
    if (eq == std::string::npos) continue;
    std::string key = util::trim(std::string_view(rest).substr(0, eq));
    std::string value = util::trim(std::string_view(rest).substr(eq + 1));
    if (half_quoted(key) || half_quoted(value)) continue;
    Rule r{unquote(key), unquote(value)};
    if (!r.from.empty() && !r.to.empty()) rules.push_back(std::move(r));
  }
  return rules;
}

// The reader's message leads with its position, so the first "line " in it
// is the line of the error.
std::string toml_error_text(const toml::parse_error& e) {
  const toml::source_position& at = e.source().begin;
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
         std::string(e.description());
}

std::string format_error(std::string_view reader_error, size_t taken) {
  std::string line_part;
  if (size_t at = reader_error.find("line "); at != std::string_view::npos) {
    std::string digits;
    for (size_t i = at + 5; i < reader_error.size() && reader_error[i] >= '0' && reader_error[i] <= '9'; ++i)
      digits += reader_error[i];
    if (!digits.empty()) line_part = "（第 " + digits + " 行）";
  }
  return "文件有格式错误" + line_part + "，只载入 " + std::to_string(taken) + " 条 · 点「保存热词」重写";
}

// The lines of a file that are UTF-8, with the others left empty, and the
// number of the first line that is not (0 when all are).
std::pair<std::string, size_t> utf8_lines(std::string_view raw) {
  std::string kept;
  size_t first_bad = 0, n = 0;
  for (size_t start = 0; start <= raw.size(); ++n) {
    size_t nl = raw.find('\n', start);
    std::string_view line = raw.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? raw.size() + 1 : nl + 1;
    if (util::valid_utf8(line)) {
      kept.append(line);
    } else if (!first_bad) {
      first_bad = n + 1;
    }
    kept += '\n';
  }
  return {kept, first_bad};
}

}  // namespace

std::string default_file_text() {
  return std::string(kHeader1) + kHeader2 + "#\n" + "# " + rule_line({"朵维", "Dorv"}) + "# " +
         rule_line({"深度求索", "DeepSeek"});
}

Hotwords Hotwords::with_rules(std::vector<Rule> rules, std::optional<fs::path> path) {
  std::vector<Rule> kept;
  kept.reserve(rules.size());
  for (Rule& r : rules) {
    Rule t{util::trim(r.from), util::trim(r.to)};
    if (!t.from.empty() && !t.to.empty()) kept.push_back(std::move(t));
  }
  Hotwords h;
  h.rules = order(std::move(kept));
  h.path = std::move(path);
  return h;
}

Hotwords Hotwords::parse(std::string_view raw, std::optional<fs::path> path) {
  // Rule texts are UTF-8 throughout; a caller's stray bytes become U+FFFD.
  std::string text = util::lossy_utf8(raw);
  Hotwords h;
  h.path = std::move(path);
  try {
    toml::table root = tomlcheck::parse(text);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, node] : root)
      if (const auto* s = node.as_string()) entries.emplace_back(std::string(key.str()), s->get());
    // Byte order of the keys, whatever order the reader keeps them in.
    std::sort(entries.begin(), entries.end());
    std::vector<Rule> rules;
    for (auto& [k, v] : entries) {
      Rule r{util::trim(k), util::trim(v)};
      if (!r.from.empty() && !r.to.empty()) rules.push_back(std::move(r));
    }
    h.rules = order(std::move(rules));
  } catch (const toml::parse_error& e) {
    std::vector<Rule> rules = read_lines(text);
    h.error = format_error(toml_error_text(e), rules.size());
    h.rules = order(std::move(rules));
  }
  return h;
}

Hotwords Hotwords::load(const fs::path& dir) {
  fs::path path = dir / kFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    (void)fsutil::write_atomic(path, default_file_text());
    Hotwords h;
    h.path = std::move(path);
    return h;
  }
  Result<std::string> text = fsutil::read_file(path);
  if (!text) {
    // Nothing is known of its rules: the file stays as it is in this run.
    fsutil::hold(path);
    Hotwords h;
    h.path = std::move(path);
    h.error = "读取 hotwords.toml 失败，没有载入规则：" + text.error() + std::string(fsutil::kNotOverwritten);
    return h;
  }
  Hotwords h;
  if (auto [lines, bad] = utf8_lines(*text); bad) {
    // The rules of the readable lines, and the format error naming the first
    // line that is not UTF-8.
    std::vector<Rule> rules = read_lines(lines);
    h.error = format_error("line " + std::to_string(bad) + ": not valid UTF-8", rules.size());
    h.rules = order(std::move(rules));
    h.path = path;
  } else {
    h = parse(*text, path);
  }
  // Rules taken from part of the file only: the file is kept aside before
  // a save replaces it.
  if (h.error) (void)fsutil::set_aside(path, &*text);
  return h;
}

std::string Hotwords::to_toml() const {
  std::string out = std::string(kHeader1) + kHeader2 + "\n";
  for (const Rule& r : rules) out += rule_line(r);
  return out;
}

Status Hotwords::save() const {
  if (!path) return err("这份热词表没有绑定文件路径");
  std::string text = to_toml();
  if (Status s = tomlcheck::writable(text, kFileName); !s) return s;
  if (Status s = fsutil::write_atomic(*path, text); !s) return err("写热词表失败：" + s.error());
  return {};
}

std::string Hotwords::apply(std::string_view in) const {
  if (in.empty() || rules.empty()) return std::string(in);
  const std::u32string text = util::to_u32(in);
  struct Candidate {
    std::u32string from;
    bool word;  // starts or ends with an ASCII letter or digit: whole words only
    const std::string* to;
  };
  // Rules grouped by first character, table order kept within each group:
  // only those can match at a position, and the first accepted one wins.
  std::unordered_map<char32_t, std::vector<Candidate>> by_first;
  for (const Rule& r : rules) {
    std::u32string f = util::to_u32(r.from);
    if (f.empty()) continue;
    bool word = ascii_alnum(f.front()) || ascii_alnum(f.back());
    char32_t first = f.front();
    by_first[first].push_back({std::move(f), word, &r.to});
  }
  const size_t n = text.size();
  std::string out;
  out.reserve(in.size());
  size_t p = 0;
  while (p < n) {
    const Candidate* hit = nullptr;
    if (auto it = by_first.find(text[p]); it != by_first.end()) {
      for (const Candidate& c : it->second) {
        const size_t k = c.from.size();
        if (k > n - p || text.compare(p, k, c.from) != 0) continue;
        if (c.word && ((p > 0 && ascii_alnum(text[p - 1])) || (p + k < n && ascii_alnum(text[p + k])))) continue;
        hit = &c;
        break;
      }
    }
    if (hit) {
      out += *hit->to;
      p += hit->from.size();
    } else {
      util::append_utf8(out, text[p++]);
    }
  }
  return out;
}

std::string Hotwords::to_json() const {
  json j = json::object();
  if (error) j["error"] = *error;
  if (path) j["path"] = util::lossy_utf8(path->native());
  json list = json::array();
  for (const Rule& r : rules) list.push_back({{"from", r.from}, {"to", r.to}});
  j["rules"] = std::move(list);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Hotwords> Hotwords::from_json(std::string_view text, std::optional<fs::path> path) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return err("热词表格式不对：" + util::lossy_utf8(e.what()));
  }
  const json* items = nullptr;
  if (j.is_array()) {
    items = &j;
  } else if (j.is_object()) {
    auto it = j.find("rules");
    if (it == j.end() || !it->is_array()) return err("热词表缺少 rules 字段");
    items = &*it;
  } else {
    return err("热词表应该是数组或带 rules 的对象");
  }
  auto text_of = [](const json& item, const char* key) -> std::string {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<Rule> rules;
  rules.reserve(items->size());
  for (const json& item : *items) rules.push_back({text_of(item, "from"), text_of(item, "to")});
  return with_rules(std::move(rules), std::move(path));
}

}  // namespace dorv::hotwords
