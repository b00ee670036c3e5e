/*
 * Checks loading, editing and saving of profiles against files in temporary directories. The
 * helpers replay and replay_json hold what the corpus inputs have in common: the prefix of an
 * input's name selects the expected outcome, and replay also sends the loaded record through TOML
 * and JSON and back. The single tests pin exact rows, messages and bytes, and compare inode
 * numbers to tell a rewritten file from an untouched one. The two corpus tests at the end push the
 * stored files and large generated inputs through the same helpers.
 */
#include "profiles.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "util.h"

namespace dorv::profiles {

// Found by gtest through argument-dependent lookup, so it stays in the type's namespace.
static void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << testing::PrintToString(r.name) << ", " << testing::PrintToString(r.icon) << ", " << r.level << ", "
      << testing::PrintToString(r.prompt) << ", " << testing::PrintToString(r.slot) << "}";
}

namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;

using Rows = std::vector<Row>;

// Start of the log line for a file that was read but not accepted; the reason follows directly.
const char* const kBroken = "[dorv] profiles.toml 解析失败，用内置：";

// What load returns when it falls back. The path has to be set because the record's equality
// compares it too.
Profiles bound_defaults(const fs::path& path) {
  Profiles p = Profiles::defaults();
  p.path = path;
  return p;
}

// The record's invariants once it came from a file or from the shell.
void expect_sane(const Profiles& p, const std::string& trace) {
  SCOPED_TRACE(trace);
  // A failed ASSERT leaves only this helper, so the caller goes on with its own checks.
  ASSERT_FALSE(p.rows.empty());
  bool active_found = false;
  for (const Row& r : p.rows) {
    EXPECT_FALSE(r.name.empty());
    EXPECT_EQ(util::trim(r.name), r.name);
    EXPECT_TRUE(r.level == "off" || r.level == "light" || r.level == "medium" || r.level == "strong") << r.level;
    active_found = active_found || r.name == p.active;
  }
  EXPECT_TRUE(active_found) << p.active;
}

// Loads `bytes` as profiles.toml in a fresh directory; the file name's
// prefix is the expected outcome: ok- or broken- (built-in rows, message,
// file untouched and a copy kept aside).
Profiles replay(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  TempDir d;
  fs::path file = d.path / "profiles.toml";
  spit(file, bytes);
  // Capture covers the load alone, so `said` holds nothing but what load reported.
  testing::internal::CaptureStderr();
  Profiles p = Profiles::load(d.path);
  std::string said = testing::internal::GetCapturedStderr();
  expect_sane(p, name);
  EXPECT_EQ(p.path, file);
  if (name.starts_with("ok-")) {
    EXPECT_EQ(said, "");
    // Either untouched or rewritten whole (slots given); loading again is stable.
    std::string now = slurp(file);
    if (now != bytes) {
      EXPECT_EQ(now, p.to_toml());
    }
    // Reads whichever bytes the first load left behind. If slots were handed out, the rewritten
    // file must now give the same record without another change.
    EXPECT_EQ(Profiles::load(d.path), p);
  } else if (name.starts_with("broken-")) {
    EXPECT_EQ(p, bound_defaults(file));
    const std::string kept = "。原文件备份在 " + file.string() + ".broken\n";
    // The size must be strictly greater, which proves that some reason stands between the fixed
    // start and the fixed end.
    EXPECT_TRUE(said.starts_with(kBroken) && said.ends_with(kept) &&
                said.size() > std::string(kBroken).size() + kept.size())
        << said;
    // One line feed in total: a reason taken from odd input must not break the log entry into
    // several lines.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(slurp(file), bytes);
    // The copy must hold the exact original bytes, and mode 0600 limits it to its owner.
    EXPECT_EQ(slurp(d.path / "profiles.toml.broken"), bytes);
    EXPECT_EQ(test::mode_of(d.path / "profiles.toml.broken"), 0600u);
  } else {
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // record; a wrong name is reported here and the run goes on.
    ADD_FAILURE() << "corpus file without outcome prefix";
  }
  // Both written forms read back to the same record.
  Profiles unbound = p;
  // Neither reader sets a path, so the record must lose its own before the comparisons. They run
  // for the fallback record as well.
  unbound.path.reset();
  Result<Profiles> from_toml = Profiles::from_toml(p.to_toml());
  EXPECT_TRUE(from_toml && *from_toml == unbound);
  Result<Profiles> from_json = Profiles::from_json(p.to_json());
  EXPECT_TRUE(from_json && *from_json == unbound);
  return p;
}

// Reads a corpus JSON text; ok- must parse, bad- must fail.
Result<Profiles> replay_json(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  Result<Profiles> r = Profiles::from_json(bytes);
  if (name.starts_with("ok-")) {
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(r) << r.error();
    if (r) {
      expect_sane(*r, name);
      EXPECT_FALSE(r->path);
    }
  } else {
    // Any name without the ok- prefix lands here, whatever its own prefix is.
    EXPECT_FALSE(r);
    if (!r) {
      // Parser messages may quote the input, so the text must be valid UTF-8 even when the input
      // is not.
      EXPECT_TRUE(!r.error().empty() && util::valid_utf8(r.error()));
    }
  }
  return r;
}

fs::path corpus() { return test::testdata("profiles") / "corpus"; }
// The bytes are replayed from a temporary directory, so a load that hands out slots rewrites the
// copy and leaves the corpus file alone.
Profiles load_corpus(const char* name) { return replay(name, slurp(corpus() / name)); }

TEST(Profiles, MissingFileIsWrittenWithTheBuiltInRows) {
  TempDir d;
  // The directory does not exist yet either, so this also covers creating it on the first save.
  fs::path dir = d.path / "new";
  Profiles p = Profiles::load(dir);
  EXPECT_EQ(p, bound_defaults(dir / "profiles.toml"));
  std::string golden = slurp(test::testdata("profiles") / "default.toml");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(slurp(dir / "profiles.toml"), golden);
  // The temporary name used while writing must be gone once the file is in place.
  EXPECT_FALSE(fs::exists(dir / "profiles.tmp"));
  // The whole string is compared, which pins the sorted keys, the compact form and the row order.
  EXPECT_EQ(
      p.to_json(),
      R"({"active":"日常","path":")" + (dir / "profiles.toml").string() +
          R"(","profiles":[{"active":true,"icon":"message","level":"light","name":"日常","prompt":"","slot":"CTRL+ALT+1"},)"
          R"({"active":false,"icon":"envelope","level":"strong","name":"邮件","prompt":"整理成邮件正文：分点清晰，语气礼貌但不套话，不编造称呼、称呼用「你」","slot":"CTRL+ALT+2"},)"
          R"({"active":false,"icon":"note.text","level":"medium","name":"笔记","prompt":"保留口语里的顺序和要点，可以用短句和分号，不要总结成结论","slot":"CTRL+ALT+3"}]})");
  EXPECT_TRUE(Profiles::defaults().to_json().starts_with(R"({"active":"日常","path":null,"profiles":[{)"));
  // The written file loads back unchanged and is not rewritten.
  ino_t ino = test::inode_of(dir / "profiles.toml");
  EXPECT_EQ(Profiles::load(dir), p);
  // A save puts a new inode in place, so an equal number shows that the second load wrote nothing.
  EXPECT_EQ(test::inode_of(dir / "profiles.toml"), ino);
}

TEST(Profiles, SlotsAreGivenOnlyWhenNoRowHasOne) {
  TempDir d;
  Profiles none = load_corpus("ok-no-slots.toml");
  // Four rows without slots: the first three get 1 to 3 and the fourth stays empty.
  EXPECT_EQ(none.rows, (Rows{{"a", "", "light", "", "CTRL+ALT+1"},
                             {"b", "", "light", "", "CTRL+ALT+2"},
                             {"c", "", "light", "", "CTRL+ALT+3"},
                             {"d", "", "light", "", ""}}));
  EXPECT_EQ(none.active, "b");
  // Slots of blanks count as none.
  Profiles blank = load_corpus("ok-blank-slots.toml");
  EXPECT_EQ(blank.rows[0].slot, "CTRL+ALT+1");
  EXPECT_EQ(blank.rows[1].slot, "CTRL+ALT+2");

  // One slot anywhere: neither changed nor rewritten.
  std::string bytes = slurp(corpus() / "ok-one-slot.toml");
  spit(d.path / "profiles.toml", bytes);
  ino_t ino = test::inode_of(d.path / "profiles.toml");
  Profiles one = Profiles::load(d.path);
  // The first row stays empty because the second already has ALT+9; defaults are given to a file
  // as a whole and never fill single gaps.
  EXPECT_EQ(one.rows[0].slot, "");
  EXPECT_EQ(one.rows[1].slot, "ALT+9");
  EXPECT_EQ(test::inode_of(d.path / "profiles.toml"), ino);
  EXPECT_EQ(slurp(d.path / "profiles.toml"), bytes);
}

TEST(Profiles, LevelWordsAndFieldNormalisation) {
  Profiles p = load_corpus("ok-level-words.toml");
  const std::pair<const char*, const char*> want[] = {{"s", "strong"},    {"zh", "strong"},     {"ext", "light"},
                                                      {"empty", "light"}, {"missing", "light"}, {"med", "medium"},
                                                      {"off", "off"}};
  // Must hold before the loop, which indexes `want` by row number.
  ASSERT_EQ(p.rows.size(), std::size(want));
  for (size_t i = 0; i < p.rows.size(); ++i) {
    EXPECT_EQ(p.rows[i].name, want[i].first);
    EXPECT_EQ(p.rows[i].level, want[i].second) << want[i].first;
  }

  // Name and slot trimmed; icon and prompt exactly as written.
  Profiles padded = load_corpus("ok-padded-name.toml");
  EXPECT_EQ(padded.rows, (Rows{{"邮件", "  env ", "light", "\n  line one\n", "CTRL+ALT+1"}}));
  EXPECT_EQ(padded.active, "邮件");

  // The file's `active` is compared untrimmed; missing means the first row.
  EXPECT_EQ(load_corpus("ok-active-padded.toml").active, "x");
  EXPECT_EQ(load_corpus("ok-active-missing.toml").active, "x");
  // Blank names are dropped before slots are handed out, so numbering runs over the kept rows and
  // this one gets number 1.
  EXPECT_EQ(load_corpus("ok-some-blank-names.toml").rows, (Rows{{"kept", "", "light", "", "CTRL+ALT+1"}}));
  Profiles inline_rows = load_corpus("ok-inline-array.toml");
  // The slot "S" is kept and is enough to hold back the defaults: load looks only at whether a
  // slot is empty, not at its form.
  EXPECT_EQ(inline_rows.rows, (Rows{{"a", "", "light", "", "S"}, {"b", "", "strong", "", ""}}));
  EXPECT_EQ(inline_rows.active, "b");
  // The reader turns the line breaks of a multi-line string into line feeds.
  EXPECT_EQ(load_corpus("ok-crlf.toml").rows[0].prompt, "multi\nline");
  // A TOML literal string has no escapes, so the prompt begins with a backslash and an n, not a
  // line feed.
  EXPECT_EQ(load_corpus("ok-literal-strings.toml").rows[0], (Row{"C:\\raw", "", "light", "\\n stays", "S"}));
}

TEST(Profiles, UnknownKeysAreReadAndDroppedAtTheNextSave) {
  TempDir d;
  // Written to a directory of its own, since the save below is checked in the same place.
  spit(d.path / "profiles.toml", slurp(corpus() / "ok-unknown-keys.toml"));
  Profiles p = Profiles::load(d.path);
  EXPECT_EQ(p.rows, (Rows{{"a", "", "light", "", "S"}}));
  // Picks the name that is already active; the point is the save, which writes only the keys a row
  // knows.
  ASSERT_TRUE(p.set_active("a"));
  std::string text = slurp(d.path / "profiles.toml");
  EXPECT_EQ(text, p.to_toml());
  for (const char* gone : {"version", "extra", "color", "weight"}) EXPECT_EQ(text.find(gone), std::string::npos);
}

TEST(Profiles, BrokenFilesFallBackAndStayUntilTheNextSave) {
  for (const char* f :
       {"broken-empty.toml", "broken-comments-only.toml", "broken-empty-array.toml", "broken-only-blank-names.toml"}) {
    // Four kinds of file that parse but leave no usable row, so they share one message without a
    // position.
    SCOPED_TRACE(f);
    TempDir d;
    spit(d.path / "profiles.toml", slurp(corpus() / f));
    testing::internal::CaptureStderr();
    (void)Profiles::load(d.path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kBroken) +
                                                          "profiles.toml 里一条 profile 都没有。原文件备份在 " +
                                                          (d.path / "profiles.toml.broken").string() + "\n");
  }
  // Reader errors name the line and column.
  const std::pair<const char*, const char*> where[] = {{"broken-no-name.toml", "第 4 行第 1 列："},
                                                       {"broken-level-number.toml", "第 3 行第 9 列："},
                                                       {"broken-syntax.toml", "第 1 行第 "},
                                                       {"broken-profile-string.toml", "第 1 行第 11 列："}};
  // The entry for the syntax error ends before its column number, which leaves the exact column to
  // the parser.
  for (auto [f, at] : where) {
    SCOPED_TRACE(f);
    TempDir d;
    spit(d.path / "profiles.toml", slurp(corpus() / f));
    testing::internal::CaptureStderr();
    (void)Profiles::load(d.path);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(std::string(kBroken) + at));
  }

  // The next change writes the built-in rows over the broken file.
  TempDir d;
  // The row has no `name`, so the parse fails and load falls back to the built-in rows.
  spit(d.path / "profiles.toml", "[[profile]]\nicon = \"x\"\n");
  testing::internal::CaptureStderr();
  Profiles p = Profiles::load(d.path);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(d.path / "profiles.toml"), "[[profile]]\nicon = \"x\"\n");
  // The built-in active name is chosen again, so the saved file must equal the default file byte
  // for byte.
  ASSERT_TRUE(p.set_active("日常"));
  EXPECT_EQ(slurp(d.path / "profiles.toml"), slurp(test::testdata("profiles") / "default.toml"));
  // The copy made at load still has the old bytes after the original has been overwritten.
  EXPECT_EQ(slurp(d.path / "profiles.toml.broken"), "[[profile]]\nicon = \"x\"\n");
}

// A file that cannot be read at all (a directory; a FIFO, which must not
// block the start) gives the built-in rows and is never replaced in this
// run: a change stays in memory and says why it was not written.
TEST(Profiles, UnreadableFileIsNeverReplaced) {
  const std::pair<const char*, std::string> cases[] = {{"directory", "Is a directory (os error 21)"},
                                                       {"fifo", "不是普通文件"}};
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kind);
    TempDir d;
    fs::path file = d.path / "profiles.toml";
    if (std::string_view(kind) == "fifo") {
      // Nothing opens the other end, so a plain blocking open for reading would hang the test
      // here.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directories(file);
    }
    testing::internal::CaptureStderr();
    Profiles p = Profiles::load(d.path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[dorv] 读取 profiles.toml 失败，用内置：" + reason + "。不会覆盖原文件\n");
    EXPECT_EQ(p, bound_defaults(file));
    Status s = p.set_active("邮件");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "写 profiles.toml 失败：profiles.toml 无法读取也未能备份，不覆盖它");
    // The change was accepted before the write was refused, so the record and the file on disk now
    // differ.
    EXPECT_EQ(p.active, "邮件");
    // The path must still be the directory or the FIFO; a rename over it would have left a regular
    // file.
    EXPECT_FALSE(fs::is_regular_file(file));
  }
}

TEST(Profiles, EscapedTextsReadBackIdentical) {
  Profiles p;
  std::string prompt = "\n  a \"quote\", a back\\slash,\ta tab,\r\na CR LF and \x01 \x1F \x7F\b\f";
  p.rows = {{"say \"hi\"", "  padded icon ", "off", prompt, ""}};
  p.active = "say \"hi\"";
  std::string golden = slurp(test::testdata("profiles") / "escapes.toml");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(p.to_toml(), golden);
  Result<Profiles> back = Profiles::from_toml(golden);
  ASSERT_TRUE(back) << back.error();
  // Equality holds because this row is already normal: no blanks around name or slot, and a known
  // level. The padded icon shows that icons are not trimmed.
  EXPECT_EQ(*back, p);

  // The second case is a backslash followed by n; the backslash must be doubled or it would read
  // back as a line feed. The zero byte needs the explicit length, as a C string would end before
  // it.
  const std::pair<std::string, std::string> quoted[] = {{"", "\"\""},
                                                        {"a\\n", "\"a\\\\n\""},
                                                        {"\"", "\"\\\"\""},
                                                        {"中文 é", "\"中文 é\""},
                                                        {std::string("\0", 1), "\"\\u0000\""},
                                                        {"\r\n\t", "\"\\r\\n\\t\""}};
  for (const auto& [in, out] : quoted) EXPECT_EQ(toml_quote(in), out);
}

TEST(Profiles, SetActive) {
  TempDir d;
  Profiles p = Profiles::load(d.path);
  // A trailing blank, a part of a name, an icon in capitals and the empty text: only an exact name
  // is accepted.
  for (const char* name : {"日常 ", "邮", "MESSAGE", ""}) {
    Status s = p.set_active(name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "没有叫「" + std::string(name) + "」的 profile");
    EXPECT_EQ(p.active, "日常");
  }
  ASSERT_TRUE(p.set_active("笔记"));
  EXPECT_EQ(p.active_row().name, "笔记");
  // Read from disk again, so this checks the saved file and not just the record in memory.
  EXPECT_EQ(Profiles::load(d.path).active, "笔记");

  // Already active: written again all the same.
  ino_t ino = test::inode_of(d.path / "profiles.toml");
  ASSERT_TRUE(p.set_active("笔记"));
  // Setting the same name does not skip the write, and writing replaces the file, hence the new
  // inode.
  EXPECT_NE(test::inode_of(d.path / "profiles.toml"), ino);

  // Two rows named alike: the first is the active row, both are marked.
  Profiles dup = load_corpus("ok-duplicate-names.toml");
  ASSERT_TRUE(dup.set_active("same"));
  EXPECT_EQ(dup.active_row().icon, "first");
  nlohmann::json j = nlohmann::json::parse(dup.to_json());
  EXPECT_TRUE(j["profiles"][0]["active"].get<bool>());
  EXPECT_TRUE(j["profiles"][1]["active"].get<bool>());

  // An active name that matches nothing falls back to the first row.
  Profiles stray = Profiles::defaults();
  // Assigned directly, past the check in set_active, to reach the fallback in active_row.
  stray.active = "gone";
  EXPECT_EQ(stray.active_row().name, "日常");
}

TEST(Profiles, WriteFailureKeepsTheChangeInMemory) {
  TempDir d;
  Profiles p = Profiles::load(d.path);
  std::string before = slurp(d.path / "profiles.toml");
  fs::create_directories(d.path / "profiles.tmp");  // the temporary file cannot be opened
  Status s = p.set_active("邮件");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("写 profiles.toml 失败：")) << s.error();
  EXPECT_GT(s.error().size(), std::string("写 profiles.toml 失败：").size());
  EXPECT_EQ(p.active, "邮件");
  // The failure comes at the temporary file, before the target is touched.
  EXPECT_EQ(slurp(d.path / "profiles.toml"), before);

  // The active name from the failed change is still in memory but matches none of the new rows, so
  // "x" takes over although this write fails too.
  Status r = p.replace({{"x", "", "light", "", ""}}, std::nullopt);
  EXPECT_TRUE(!r && r.error().starts_with("写 profiles.toml 失败："));
  EXPECT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.active, "x");
}

TEST(Profiles, ReplaceChoosesTheActiveName) {
  const Row a{"a", "", "light", "", ""}, b{"b", "", "strong", "", ""}, c{"c", "", "off", "", ""};
  struct Case {
    std::string before;
    Rows rows;
    std::optional<std::string> active;
    std::string after;
  };
  // In the last case "b" is both requested and current but gone, so the first row in the given
  // order wins: "c", not "a".
  const Case cases[] = {
      {"b", {a, b}, "a", "a"},           // the requested one
      {"b", {a, b}, "zzz", "b"},         // unknown request: the current one stays
      {"b", {a, b}, std::nullopt, "b"},  // no request: the current one stays
      {"b", {a, c}, std::nullopt, "a"},  // current one gone: the first row
      {"b", {c, a}, "b", "c"},
  };
  for (const Case& k : cases) {
    Profiles p;  // unbound: nothing written
    p.rows = {a, b};
    p.active = k.before;
    ASSERT_TRUE(p.replace(k.rows, k.active));
    EXPECT_EQ(p.rows, k.rows);
    EXPECT_EQ(p.active, k.after);
  }
  // Rows are taken as given, unnormalised.
  Profiles p = Profiles::defaults();
  // from_file would turn this row into "raw", "light" and "s"; replace leaves that to the next
  // load. The active name becomes " raw " with its blanks.
  ASSERT_TRUE(p.replace({{" raw ", "", "LOUD", "", " s "}}));
  EXPECT_EQ(p.rows[0], (Row{" raw ", "", "LOUD", "", " s "}));

  Profiles q = Profiles::defaults();
  // An empty list is refused before anything is copied, even though the requested name is a
  // current one.
  EXPECT_EQ(q.replace({}, "日常").error(), "至少要有一个 profile");
  EXPECT_EQ(q, Profiles::defaults());
}

TEST(Profiles, FromJson) {
  Result<Profiles> arr = replay_json("ok-bare-array.json", slurp(corpus() / "ok-bare-array.json"));
  ASSERT_TRUE(arr);
  // A slot from the shell keeps its blanks until the file is read back.
  EXPECT_EQ(arr->rows, (Rows{{"a", "", "light", "", " CTRL+ALT+1 "}, {"b", "", "strong", "", ""}}));
  EXPECT_EQ(arr->active, "a");
  Result<Profiles> obj = replay_json("ok-object.json", slurp(corpus() / "ok-object.json"));
  ASSERT_TRUE(obj);
  // Icon and prompt keep their blanks, as they do when read from TOML.
  EXPECT_EQ(obj->rows, (Rows{{"a", " i ", "light", " p ", ""}, {"b", "", "light", "", ""}}));
  EXPECT_EQ(obj->active, "b");
  Result<Profiles> mixed = replay_json("ok-mixed-items.json", slurp(corpus() / "ok-mixed-items.json"));
  ASSERT_TRUE(mixed);
  // Items that cannot be used are skipped one by one and do not fail the list.
  EXPECT_EQ(mixed->rows, (Rows{{"kept", "", "light", "", ""}}));
  EXPECT_EQ(replay_json("ok-active-not-a-row.json", slurp(corpus() / "ok-active-not-a-row.json"))->active, "a");
  EXPECT_EQ(replay_json("ok-active-not-text.json", slurp(corpus() / "ok-active-not-text.json"))->active, "a");
  Result<Profiles> esc = replay_json("ok-unicode-escapes.json", slurp(corpus() / "ok-unicode-escapes.json"));
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->rows[0].prompt, "\x01😀");

  // These are valid JSON without a usable list, so they get this message and not the parser's.
  for (const char* f : {"bad-profiles-string.json", "bad-no-profiles.json", "bad-number.json"})
    EXPECT_EQ(replay_json(f, slurp(corpus() / f)).error(), "缺少 profiles 数组") << f;
  for (const char* f : {"bad-all-blank.json", "bad-empty-array.json"})
    EXPECT_EQ(replay_json(f, slurp(corpus() / f)).error(), "至少要有一个 profile") << f;

  // The shell's list without "active" makes the first row active, even
  // when the old active name is still among the rows.
  Profiles p = Profiles::defaults();
  // Starts from 邮件, which the new list still holds. from_json fills in its first row, 笔记, as the
  // active name, and replace treats that as a request, which goes before the current name.
  ASSERT_TRUE(p.set_active("邮件"));
  Result<Profiles> sent = Profiles::from_json(R"([{"name":"笔记"},{"name":"邮件"}])");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(p.replace(sent->rows, sent->active));
  EXPECT_EQ(p.active, "笔记");
}

TEST(ProfilesCorpus, ReplayNeverCrashesOrLosesTheFile) {
  auto files = test::files_in(corpus());
  // Without a lower bound, a missing or emptied corpus would let the loop pass with nothing
  // checked.
  ASSERT_GE(files.size(), 40u);
  for (const fs::path& f : files) {
    std::string name = f.filename().string();
    // Everything that is not .json is loaded as profiles.toml, so a stray file without a known
    // prefix fails in replay.
    if (f.extension() == ".json")
      (void)replay_json(name, slurp(f));
    else
      (void)replay(name, slurp(f));
  }
}

TEST(ProfilesCorpus, GeneratedHostileInputs) {
  // 1 << 20 gives 1,048,576 characters, which must come back unshortened through load, TOML and
  // JSON.
  std::string big(1 << 20, 'p');
  EXPECT_EQ(replay("ok-huge-prompt", "[[profile]]\nname = \"a\"\nprompt = \"" + big + "\"\n").rows[0].prompt, big);
  replay("broken-huge-unterminated", "[[profile]]\nname = \"" + big);
  // 100,000 brackets each way: the reader must report the nesting as an error and not run out of
  // stack.
  replay("broken-deep-arrays", "profile = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  replay("broken-nul-everywhere", std::string(4096, '\0'));
  // A key of 40,000 parts would nest as many tables in the reader.
  std::string key = "a";
  // Starting from one part, 39,999 rounds make 40,000.
  for (int i = 1; i < 40000; ++i) key += ".a";
  replay("broken-deep-dotted-key", "[[profile]]\nname = \"a\"\n" + key + " = 1\n");
  std::string many;
  // None of the 3,000 rows has a slot, so load gives the first three theirs and rewrites the file,
  // which replay then loads again at full size.
  for (int i = 0; i < 3000; ++i) many += "[[profile]]\nname = \"p" + std::to_string(i) + "\"\n";
  EXPECT_EQ(replay("ok-many-rows", many).rows.size(), 3000u);
  (void)replay_json("bad-deep-json", std::string(100000, '[') + std::string(100000, ']'));
  (void)replay_json("ok-deep-member",
                    R"([{"name":"a","x":)" + std::string(50000, '[') + std::string(50000, ']') + "}]");
}

}  // namespace
}  // namespace dorv::profiles
