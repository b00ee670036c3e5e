/*
 * Turns profiles.toml, or JSON from the shell, into a normalised record and writes it back out. At
 * load the text passes through File::parse, Row::from_file and from_toml, and the built-in rows
 * stand in for a file that cannot be used. An edit copies the whole record, settles the active
 * name on the copy and hands it to change, which checks the resulting TOML before the copy takes
 * over and save writes it. Both readers skip rows with blank names and fall back to the first
 * row's name, so a record they return has at least one row and an active name that matches one.
 */
#include "profiles.h"

#include <toml++/toml.h>
#include <cerrno>
#include <cstdio>

#include "fsutil.h"
#include "polish_level.h"
#include "tomlcheck.h"
#include "util.h"

namespace dorv::profiles {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string where(const toml::source_region& src) {
  return "第 " + std::to_string(src.begin.line) + " 行第 " + std::to_string(src.begin.column) + " 列：";
}

// "light" for anything the level parser does not know, the empty text included.
std::string canonical_level(std::string_view word) {
  // Parsing the word and then naming the level again folds different spellings of one level into a
  // single stored word.
  if (auto level = polish::parse_level(word)) return std::string(polish::level_name(*level));
  return std::string(polish::level_name(polish::Level::Light));
}

bool names_a_row(const std::vector<Row>& rows, std::string_view name) {
  for (const Row& r : rows)
    if (r.name == name) return true;
  return false;
}

}  // namespace

// --- rows and the file ------------------------------------------------------------

Row Row::from_file(Row raw) {
  Row r;
  r.name = util::trim(raw.name);
  r.icon = std::move(raw.icon);
  r.level = canonical_level(raw.level);
  r.prompt = std::move(raw.prompt);
  r.slot = util::trim(raw.slot);
  return r;
}

Result<File> File::parse(std::string_view text) {
  toml::table root;
  try {
    root = tomlcheck::parse(text);
  } catch (const toml::parse_error& e) {
    return err(util::lossy_utf8(where(e.source()) + std::string(e.description())));
  }
  File f;
  if (const toml::node* n = root.get("active")) {
    const auto* s = n->as_string();
    if (!s) return err(where(n->source()) + "active 应为字符串");
    f.active = s->get();
  }
  const toml::node* list = root.get("profile");
  // A file without `profile` still parses; from_toml then rejects it for having no rows, so an
  // empty file gets that message and not a syntax error.
  if (!list) return f;
  const toml::array* arr = list->as_array();
  if (!arr) return err(where(list->source()) + "profile 应为数组");
  for (size_t i = 0; i < arr->size(); ++i) {
    const toml::node& item = (*arr)[i];
    std::string label = "profile 第 " + std::to_string(i + 1) + " 条";
    const toml::table* t = item.as_table();
    if (!t) return err(where(item.source()) + label + "应为表");
    Row row;
    struct Field {
      const char* key;
      std::string* out;
    };
    // The pointers lead into this iteration's row, so one loop gives the five keys the same type
    // check. A missing key leaves its text empty.
    const Field fields[] = {
        {"name", &row.name}, {"icon", &row.icon}, {"level", &row.level}, {"prompt", &row.prompt}, {"slot", &row.slot}};
    for (const Field& fld : fields) {
      const toml::node* v = t->get(fld.key);
      if (!v) continue;
      const auto* s = v->as_string();
      if (!s) return err(where(v->source()) + label + "的 " + fld.key + " 应为字符串");
      *fld.out = s->get();
    }
    // Only the key's presence counts here: `name = ""` passes and from_toml drops the row later,
    // while a missing name fails the whole file.
    if (!t->contains("name")) return err(where(t->source()) + label + "缺少 name");
    f.profile.push_back(std::move(row));
  }
  return f;
}

std::string toml_quote(std::string_view text) { return util::toml_basic_string(text, false); }

json rows_to_json(const std::vector<Row>& rows, std::string_view active) {
  // Set to an array explicitly, so that no rows give [] and not null.
  json list = json::array();
  for (const Row& r : rows)
    list.push_back({{"active", r.name == active},
                    {"icon", r.icon},
                    {"level", r.level},
                    {"name", r.name},
                    {"prompt", r.prompt},
                    {"slot", r.slot}});
  return list;
}

// --- the record -------------------------------------------------------------------

Profiles Profiles::defaults() {
  Profiles p;
  p.rows = {
      {"日常", "message", "light", "", "CTRL+ALT+1"},
      {"邮件", "envelope", "strong", "整理成邮件正文：分点清晰，语气礼貌但不套话，不编造称呼、称呼用「你」",
       "CTRL+ALT+2"},
      {"笔记", "note.text", "medium", "保留口语里的顺序和要点，可以用短句和分号，不要总结成结论", "CTRL+ALT+3"},
  };
  p.active = "日常";
  return p;
}

const Row& Profiles::active_row() const {
  // front() on an empty vector is undefined, and a default-constructed record has no rows.
  if (rows.empty()) throw Fault("profiles without rows");
  for (const Row& r : rows)
    if (r.name == active) return r;
  return rows.front();
}

std::string Profiles::to_toml() const {
  std::string out =
      "# Dorv 润色 profile：一条 [[profile]] 就是一档风格\n"
      "# level = off / light / medium / strong；prompt 会拼在通用润色规则后面\n"
      "\n";
  // Must stay ahead of the first [[profile]]: in TOML a key after that header would belong to the
  // row and not to the root.
  out += "active = " + toml_quote(active) + "\n\n";
  for (const Row& r : rows) {
    out += "[[profile]]\n";
    out += "name = " + toml_quote(r.name) + "\n";
    out += "icon = " + toml_quote(r.icon) + "\n";
    out += "level = " + toml_quote(r.level) + "\n";
    out += "prompt = " + toml_quote(r.prompt) + "\n";
    out += "slot = " + toml_quote(r.slot) + "\n\n";
  }
  return out;
}

Result<Profiles> Profiles::from_toml(std::string_view text) {
  Result<File> file = File::parse(text);
  if (!file) return err(file.error());
  Profiles p;
  for (Row& raw : file->profile) {
    Row r = Row::from_file(std::move(raw));
    if (!r.name.empty()) p.rows.push_back(std::move(r));
  }
  // Reached by an empty file, an empty array and a file whose names are all blank.
  if (p.rows.empty()) return err("profiles.toml 里一条 profile 都没有");
  // The file's value is compared as written: a padded name matches nothing.
  p.active = file->active && names_a_row(p.rows, *file->active) ? *file->active : p.rows.front().name;
  return p;
}

Profiles Profiles::load(const fs::path& dir) {
  fs::path path = dir / kFileName;
  auto builtin = [&] {
    Profiles p = defaults();
    p.path = path;
    return p;
  };
  // The error number separates a missing file, which is created, from an unreadable one, which
  // must not be overwritten.
  int errnum = 0;
  Result<std::string> text = fsutil::read_file(path, &errnum);
  if (!text && errnum == ENOENT) {
    Profiles p = builtin();
    (void)p.save();
    return p;
  }
  // A file that cannot be used is left as it is at load; it is kept aside
  // before a later change rewrites it, or never rewritten in this run when
  // no copy can be made.
  if (!text) {
    fsutil::hold(path);
    util::log_line("[dorv] 读取 profiles.toml 失败，用内置：" + text.error() + std::string(fsutil::kNotOverwritten));
    return builtin();
  }
  // Checked before parsing, so the texts taken from the file are valid UTF-8.
  Result<Profiles> parsed = util::valid_utf8(*text) ? from_toml(*text) : err("文件不是有效的 UTF-8 文本");
  if (!parsed) {
    util::log_line("[dorv] profiles.toml 解析失败，用内置：" + parsed.error() + fsutil::set_aside(path, &*text));
    return builtin();
  }
  Profiles p = std::move(*parsed);
  p.path = path;
  // Slots were trimmed by from_file, so one made of blanks counts as empty here. A single filled
  // slot keeps the other rows from getting defaults.
  bool any_slot = false;
  for (const Row& r : p.rows) any_slot = any_slot || !r.slot.empty();
  if (!any_slot) {
    // A file from before hot keys: give the first three rows the default slots.
    for (size_t i = 0; i < p.rows.size() && i < 3; ++i) p.rows[i].slot = "CTRL+ALT+" + std::to_string(i + 1);
    (void)p.save();
  }
  return p;
}

Status Profiles::save() const {
  if (!path) return {};
  std::string text = to_toml();
  // change has already checked this text, but load and outside callers reach save directly.
  if (Status s = tomlcheck::writable(text, kFileName); !s) return s;
  if (Status s = fsutil::write_atomic(*path, text); !s) return err("写 profiles.toml 失败：" + s.error());
  return {};
}

// A change whose file the reader would not take back is refused whole; one
// that fails to be written stays in memory (the file is written again with
// the next change).
Status Profiles::change(Profiles next) {
  // The check runs on the copy, so a refusal leaves rows, active name and path as they were.
  if (Status s = tomlcheck::writable(next.to_toml(), kFileName); !s) return s;
  *this = std::move(next);
  return save();
}

Status Profiles::set_active(std::string_view name) {
  if (!names_a_row(rows, name)) return err("没有叫「" + std::string(name) + "」的 profile");
  // The copy carries the path along, so the record stays bound to its file after the change.
  Profiles next = *this;
  next.active = std::string(name);
  return change(std::move(next));
}

Status Profiles::replace(std::vector<Row> new_rows, std::optional<std::string> new_active) {
  // Also guards the front() below.
  if (new_rows.empty()) return err("至少要有一个 profile");
  Profiles next = *this;
  next.rows = std::move(new_rows);
  if (new_active && names_a_row(next.rows, *new_active))
    next.active = *new_active;
  else if (!names_a_row(next.rows, next.active))
    next.active = next.rows.front().name;
  return change(std::move(next));
}

std::string Profiles::to_json() const {
  json j = json::object();
  j["active"] = active;
  // A path is raw bytes on POSIX and need not be UTF-8, which JSON text must be.
  j["path"] = path ? json(util::lossy_utf8(path->native())) : json(nullptr);
  j["profiles"] = rows_to_json(rows, active);
  // With the default error handler dump throws on invalid UTF-8; here bad bytes in a row become
  // replacement characters.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Profiles> Profiles::from_json(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return err(util::lossy_utf8(e.what()));
  }
  // Points into j, which outlives the loop. Two shapes are taken: an object with a `profiles`
  // array, or the bare array.
  const json* list = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("profiles"); it != j.end() && it->is_array()) list = &*it;
  } else if (j.is_array()) {
    list = &j;
  }
  if (!list) return err("缺少 profiles 数组");
  // A value of the wrong type counts as missing, so a row with a numeric icon is kept with an
  // empty one; File::parse fails on the same mistake.
  auto text_of = [](const json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Profiles p;
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    Row r;
    r.name = util::trim(text_of(item, "name").value_or(""));
    if (r.name.empty()) continue;
    r.icon = text_of(item, "icon").value_or("");
    r.level = canonical_level(text_of(item, "level").value_or("light"));
    r.prompt = text_of(item, "prompt").value_or("");
    r.slot = text_of(item, "slot").value_or("");
    p.rows.push_back(std::move(r));
  }
  if (p.rows.empty()) return err("至少要有一个 profile");
  // A bare array has no place for an active name, so its first kept row becomes active.
  std::optional<std::string> want = j.is_object() ? text_of(j, "active") : std::nullopt;
  p.active = want && names_a_row(p.rows, *want) ? *want : p.rows.front().name;
  return p;
}

}  // namespace dorv::profiles
