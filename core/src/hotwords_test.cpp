#include "hotwords.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "testing/files.h"
#include "util.h"

namespace dorv::hotwords {

// Found by gtest through argument-dependent lookup, so it stays in the type's namespace.
static void PrintTo(const Rule& r, std::ostream* os) {
  *os << "{" << testing::PrintToString(r.from) << " -> " << testing::PrintToString(r.to) << "}";
}

namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;

using Rules = std::vector<Rule>;

// The invariants every table made by this module keeps.
void expect_normalised(const Hotwords& h, const std::string& trace) {
  SCOPED_TRACE(trace);
  std::map<std::string, int> seen;
  for (size_t i = 0; i < h.rules.size(); ++i) {
    const Rule& r = h.rules[i];
    EXPECT_FALSE(r.from.empty());
    EXPECT_FALSE(r.to.empty());
    EXPECT_EQ(util::trim(r.from), r.from);
    EXPECT_EQ(util::trim(r.to), r.to);
    EXPECT_TRUE(util::valid_utf8(r.from) && util::valid_utf8(r.to));
    EXPECT_EQ(++seen[r.from], 1) << "repeated from: " << r.from;
    if (i > 0) {
      EXPECT_GE(util::char_count(h.rules[i - 1].from), util::char_count(r.from));
    }
  }
}

TEST(HotwordsApply, Table) {
  struct Case {
    Rules rules;
    std::string in, out;
  };
  const Rules dorv = {{"dorv", "Dorv"}};
  const Case cases[] = {
      // Longest rule first at the same position.
      {{{"朵维", "B"}, {"朵维笔记", "A"}}, "朵维笔记和朵维", "A和B"},
      // ASCII word boundaries; CJK and punctuation are not word characters.
      {dorv, "dorvabc", "dorvabc"},
      {dorv, "3dorv", "3dorv"},
      {dorv, "用dorv写", "用Dorv写"},
      {dorv, "dorv.", "Dorv."},
      {dorv, "(dorv)", "(Dorv)"},
      {dorv, "，dorv。dorv", "，Dorv。Dorv"},
      {dorv, "Dorv DORV", "Dorv DORV"},
      // Only 0-9, A-Z and a-z are word characters: "_" and "-" are boundaries.
      {dorv, "dorv_x x-dorv", "Dorv_x x-Dorv"},
      {{{"AI", "人工智能"}}, "OpenAI和AI助手", "OpenAI和人工智能助手"},
      // A boundary check that fails lets a shorter rule try the same spot.
      {{{"ab", "X"}, {"a", "Y"}}, "abc a", "abc Y"},
      {{{"中ab", "X"}, {"中", "Y"}}, "中abc", "Yabc"},
      // A word rule needs free neighbours on both sides even if one end is a symbol.
      {{{"A+", "B"}}, "A+ xA+ A+x 中A+中 A+", "B xA+ A+x 中B中 B"},
      {{{"c++", "C++"}}, "用c++写 abc++", "用C++写 abc++"},
      // Rules that neither start nor end with ASCII letters or digits match anywhere.
      {{{"·", "-"}}, "a·b", "a-b"},
      {{{"朵维", "Dorv"}}, "abc朵维def", "abcDorvdef"},
      // One pass: replacements are not re-examined, matches do not overlap.
      {{{"a", "b"}, {"b", "c"}}, "a", "b"},
      {{{"a", "b"}, {"b", "c"}}, "a b", "b c"},
      {{{"啊啊", "x"}}, "啊啊啊", "x啊"},
      {{{"aa", "x"}}, "aaa aa", "aaa x"},
      // Rules longer than the rest of the text; texts with nothing to do.
      {{{"朵维笔记本", "X"}}, "朵维笔记", "朵维笔记"},
      {dorv, "", ""},
      {{}, "dorv", "dorv"},
      {{{"Ｄ", "D"}}, "Ｄdorv", "Ddorv"},
  };
  for (const Case& c : cases) {
    Hotwords h = Hotwords::with_rules(c.rules);
    EXPECT_EQ(h.apply(c.in), c.out) << c.in;
  }
}

// The replacement written out plainly, rule after rule at each position,
// to check the grouped scan against on random small alphabets.
std::string reference_apply(const Hotwords& h, const std::string& in) {
  auto alnum = [](char32_t c) { return c < 128 && std::isalnum(static_cast<int>(c)); };
  std::u32string t = util::to_u32(in);
  std::string out;
  size_t p = 0;
  while (p < t.size()) {
    bool done = false;
    for (const Rule& r : h.rules) {
      std::u32string f = util::to_u32(r.from);
      if (t.compare(p, f.size(), f) != 0 || p + f.size() > t.size()) continue;
      bool word = alnum(f.front()) || alnum(f.back());
      if (word && ((p > 0 && alnum(t[p - 1])) || (p + f.size() < t.size() && alnum(t[p + f.size()])))) continue;
      out += r.to;
      p += f.size();
      done = true;
      break;
    }
    if (!done) util::append_utf8(out, t[p++]);
  }
  return out;
}

TEST(HotwordsApply, AgreesWithThePlainScan) {
  const std::u32string alphabet = U"ab1中文 +";
  std::mt19937 rng(7);
  auto word = [&](size_t max) {
    std::u32string w;
    for (size_t n = 1 + rng() % max; w.size() < n;) w += alphabet[rng() % alphabet.size()];
    return util::to_utf8(w);
  };
  for (int round = 0; round < 2000; ++round) {
    Rules rules;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
      rules.push_back({word(3), util::cat("<", std::to_string(i), ">")});
    Hotwords h = Hotwords::with_rules(rules);
    std::string text = word(24);
    ASSERT_EQ(h.apply(text), reference_apply(h, text)) << text;
  }
}

TEST(HotwordsNormalise, TrimOrderAndRepeats) {
  Hotwords h = Hotwords::with_rules({
      {"ab", "x"},
      {"  朵维 ", "\tDorv\u3000"},
      {"cd", "y"},
      {" ", "blank from"},
      {"blank to", " \n"},
      {"ab ", "z"},  // same `from` once trimmed: the first stays
      {"abc", "3 chars"},
      {"", ""},
  });
  // Character counts, not bytes: 朵维 (6 bytes) comes after abc.
  EXPECT_EQ(h.rules, (Rules{{"abc", "3 chars"}, {"ab", "x"}, {"朵维", "Dorv"}, {"cd", "y"}}));
  EXPECT_FALSE(h.path);
  EXPECT_FALSE(h.error);
}

TEST(HotwordsFile, DefaultAndSavedTextsByteForByte) {
  std::string golden_default = slurp(test::testdata("hotwords") / "default.toml");
  EXPECT_EQ(golden_default.size(), 199u);
  EXPECT_EQ(default_file_text(), golden_default);

  EXPECT_EQ(Hotwords{}.to_toml().size(), 148u);
  EXPECT_EQ(Hotwords{}.to_toml(), golden_default.substr(0, 147) + "\n");

  Hotwords h = Hotwords::with_rules({
      {"朵维", "Dorv"},
      {"C++", std::string("C\x01+\n+\x7F")},
      {"a\tb", "x"},
      {"朵维笔记", "A \"quoted\" \\ path"},
      {"x\"y\\z", "w"},
      {"ab-c_1", "q"},
  });
  std::string golden_saved = slurp(test::testdata("hotwords") / "saved.toml");
  ASSERT_FALSE(golden_saved.empty());
  EXPECT_EQ(h.to_toml(), golden_saved);
  // What save writes reads back as TOML, to the same rules.
  Hotwords back = Hotwords::parse(golden_saved);
  EXPECT_FALSE(back.error) << *back.error;
  EXPECT_EQ(back.rules, h.rules);
}

TEST(HotwordsFile, LoadCreatesTheCommentedDefaultOnce) {
  TempDir d;
  fs::path dir = d.path / "not" / "yet";
  Hotwords h = Hotwords::load(dir);
  EXPECT_EQ(h, (Hotwords{{}, dir / "hotwords.toml", std::nullopt}));
  EXPECT_EQ(slurp(dir / "hotwords.toml"), default_file_text());
  EXPECT_FALSE(fs::exists(dir / "hotwords.tmp"));
  // The created file holds only comments: no rules, no error, not rewritten.
  ino_t ino = test::inode_of(dir / "hotwords.toml");
  EXPECT_EQ(Hotwords::load(dir), h);
  EXPECT_EQ(test::inode_of(dir / "hotwords.toml"), ino);
}

// A file that cannot be read at all (a directory, a FIFO that must not block
// the start) gives no rules and a warning, and is never replaced in this run.
TEST(HotwordsFile, UnreadableFileIsNamedAndNeverReplaced) {
  const std::pair<const char*, std::string> cases[] = {{"directory", "Is a directory (os error 21)"},
                                                       {"fifo", "不是普通文件"}};
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kind);
    TempDir d;
    fs::path file = d.path / "hotwords.toml";
    if (std::string_view(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directories(file);
    }
    Hotwords h = Hotwords::load(d.path);
    EXPECT_TRUE(h.rules.empty());
    EXPECT_EQ(h.error, "读取 hotwords.toml 失败，没有载入规则：" + reason + "。不会覆盖原文件");
    Status s = Hotwords::with_rules({{"a", "b"}}, file).save();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "写热词表失败：hotwords.toml 无法读取也未能备份，不覆盖它");
    EXPECT_FALSE(fs::is_regular_file(file));
  }
}

TEST(HotwordsFile, SaveFailures) {
  EXPECT_EQ(Hotwords::with_rules({{"a", "b"}}).save().error(), "这份热词表没有绑定文件路径");

  TempDir d;
  spit(d.path / "hotwords.toml", "old = \"kept\"\n");
  fs::create_directories(d.path / "hotwords.tmp");  // the temporary file cannot be opened
  Status s = Hotwords::with_rules({{"a", "b"}}, d.path / "hotwords.toml").save();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("写热词表失败：")) << s.error();
  EXPECT_GT(s.error().size(), std::string("写热词表失败：").size());
  EXPECT_EQ(slurp(d.path / "hotwords.toml"), "old = \"kept\"\n");
}

TEST(HotwordsFile, SaveThenLoadKeepsTheRulesInReadingOrder) {
  TempDir d;
  fs::path path = d.path / "hotwords.toml";
  // Equal lengths arrive as yx, ab, 朵维: reloaded in byte order of `from`.
  Hotwords h = Hotwords::with_rules({{"yx", "1"}, {"ab", "2"}, {"朵维", "3"}, {"longer", "4"}}, path);
  ASSERT_TRUE(h.save());
  Hotwords back = Hotwords::load(d.path);
  EXPECT_EQ(back.rules, (Rules{{"longer", "4"}, {"ab", "2"}, {"yx", "1"}, {"朵维", "3"}}));
  EXPECT_EQ(back.path, path);
  EXPECT_FALSE(back.error);
  // Once in reading order the table round-trips exactly.
  ASSERT_TRUE(back.save());
  EXPECT_EQ(Hotwords::load(d.path), back);

  ASSERT_TRUE(Hotwords::with_rules({}, path).save());
  EXPECT_EQ(slurp(path).size(), 148u);
}

TEST(HotwordsParse, FormatErrorReadsLineByLine) {
  Hotwords h = Hotwords::parse("a = \"1\"\nb = \"2\"\nthis is not toml\n", fs::path("/x/hotwords.toml"));
  EXPECT_EQ(h.rules, (Rules{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(h.error, "文件有格式错误（第 3 行），只载入 2 条 · 点「保存热词」重写");
  EXPECT_EQ(h.path, fs::path("/x/hotwords.toml"));

  // A value that is not a string is skipped without a message.
  Hotwords num = Hotwords::parse("x = 1\n");
  EXPECT_TRUE(num.rules.empty());
  EXPECT_FALSE(num.error);
}

// Loads each corpus file (its name says the expected outcome) and checks
// that nothing crashes, the file is never touched, and the table keeps its
// invariants, survives a save and reload, and its JSON reads back.
Hotwords replay_toml(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  TempDir d;
  fs::path file = d.path / "hotwords.toml";
  spit(file, bytes);
  Hotwords h = Hotwords::load(d.path);
  EXPECT_EQ(slurp(file), bytes);
  EXPECT_EQ(h.path, file);
  if (name.starts_with("ok-")) {
    EXPECT_FALSE(h.error) << *h.error;
    EXPECT_FALSE(fs::exists(d.path / "hotwords.toml.broken"));
  } else if (name.starts_with("broken-")) {
    EXPECT_TRUE(h.error && h.error->starts_with("文件有格式错误（第 ")) << h.error.value_or("none");
    // Only part of it was read: a copy is kept before a save replaces it.
    EXPECT_EQ(slurp(d.path / "hotwords.toml.broken"), bytes);
    EXPECT_EQ(test::mode_of(d.path / "hotwords.toml.broken"), 0600u);
  } else {
    ADD_FAILURE() << "corpus file without outcome prefix";
  }
  expect_normalised(h, name);
  (void)h.apply("朵维 dorv abc 123 " + bytes);

  TempDir d2;
  Hotwords saved = Hotwords::with_rules(h.rules, d2.path / "hotwords.toml");
  EXPECT_TRUE(saved.save());
  Hotwords back = Hotwords::load(d2.path);
  EXPECT_FALSE(back.error) << *back.error;
  // The same rules; among equally long ones the reading order may differ.
  auto sorted = [](Rules r) {
    std::sort(r.begin(), r.end(), [](const Rule& a, const Rule& b) { return a.from < b.from; });
    return r;
  };
  EXPECT_EQ(sorted(back.rules), sorted(h.rules)) << "a saved file must read back to the same rules";

  Result<Hotwords> js = Hotwords::from_json(h.to_json(), h.path);
  EXPECT_TRUE(js && js->rules == h.rules);
  return h;
}

Result<Hotwords> replay_json(const std::string& name, const std::string& bytes) {
  SCOPED_TRACE(name);
  Result<Hotwords> r = Hotwords::from_json(bytes, fs::path("/cfg/hotwords.toml"));
  if (name.starts_with("ok-")) {
    EXPECT_TRUE(r) << r.error();
    if (r) {
      expect_normalised(*r, name);
      EXPECT_EQ(r->path, fs::path("/cfg/hotwords.toml"));
      EXPECT_FALSE(r->error);
    }
  } else {
    EXPECT_FALSE(r);
  }
  return r;
}

TEST(HotwordsCorpus, ReplayNeverCrashesOrTouchesTheFile) {
  auto files = test::files_in(test::testdata("hotwords") / "corpus");
  ASSERT_GE(files.size(), 30u);
  for (const fs::path& f : files) {
    std::string name = f.filename().string();
    if (f.extension() == ".json")
      (void)replay_json(name, slurp(f));
    else
      replay_toml(name, slurp(f));
  }
}

TEST(HotwordsCorpus, TomlOutcomes) {
  struct Case {
    const char* file;
    Rules rules;
    std::optional<std::string> error;
  };
  auto broken = [](int line, int n) {
    return "文件有格式错误（第 " + std::to_string(line) + " 行），只载入 " + std::to_string(n) +
           " 条 · 点「保存热词」重写";
  };
  const std::string nul("\0", 1);
  const Case cases[] = {
      {"ok-empty.toml", {}, {}},
      {"ok-comments-only.toml", {}, {}},
      {"ok-bom.toml", {{"朵维", "Dorv"}}, {}},
      {"ok-crlf.toml", {{"dorv", "Dorv"}, {"深度", "Deep"}}, {}},
      {"ok-other-kinds.toml", {{"s", "kept"}}, {}},
      {"ok-blank-sides.toml", {{"ok", "fine"}}, {}},
      {"ok-dotted-key.toml", {{"c", "d"}}, {}},
      {"ok-escapes.toml", {{"nul" + nul, "x\ty"}, {"q", "\"\\"}, {"😀", "smile"}}, {}},
      {"ok-trim-collision.toml", {{"a", "1"}}, {}},
      {"ok-literal-and-multiline.toml", {{"lit", "C:\\path"}, {"ml", "line1\nline2"}}, {}},
      {"ok-only-number.toml", {}, {}},
      {"broken-line3.toml", {{"a", "1"}, {"b", "2"}}, broken(3, 2)},
      // Counted before repeats are removed.
      {"broken-duplicate-key.toml", {{"a", "1"}}, broken(2, 2)},
      // Cut at "#" even inside quotes, which leaves half-quoted parts.
      {"broken-hash-in-quotes.toml", {}, broken(3, 0)},
      {"broken-half-quoted.toml", {}, broken(1, 0)},
      {"broken-single-quotes.toml", {{"x", "y"}, {"z", "w"}, {"'", "'"}}, broken(3, 3)},
      {"broken-no-equals.toml", {}, broken(1, 0)},
      {"broken-lone-quote.toml", {{"\"", "\""}}, broken(1, 2)},
      // Escapes are not interpreted by the rescue reader.
      {"broken-backslashes.toml", {{"a\\\"b", "c\\\\d"}}, broken(2, 1)},
      {"broken-many-equals.toml", {{"a", "b = c"}}, broken(1, 1)},
      {"broken-nul.toml", {{"b" + nul, "c"}, {"a", "x" + nul + "y"}}, broken(1, 2)},
      {"broken-garbage.toml", {{"}{][", "=== \"\"\" '''"}, {"\x01\x02\x03", "\x04"}}, broken(1, 2)},
      // Bytes that are not UTF-8: the other lines are read, the first bad one named.
      {"broken-invalid-utf8.toml", {}, broken(1, 0)},
      {"broken-invalid-utf8-line2.toml", {{"a", "1"}, {"c", "3"}}, broken(2, 2)},
  };
  fs::path corpus = test::testdata("hotwords") / "corpus";
  for (const Case& c : cases) {
    Hotwords h = replay_toml(c.file, slurp(corpus / c.file));
    EXPECT_EQ(h.rules, c.rules) << c.file;
    EXPECT_EQ(h.error, c.error) << c.file;
  }
}

TEST(HotwordsJson, FromJsonOutcomes) {
  fs::path corpus = test::testdata("hotwords") / "corpus";
  auto load = [&](const char* name) { return replay_json(name, slurp(corpus / name)); };
  EXPECT_EQ(load("ok-array.json")->rules, (Rules{{"a", "b"}}));
  // The first of a repeated `from` stays; "path" in the object is ignored.
  EXPECT_EQ(load("ok-object.json")->rules, (Rules{{"ab", "x"}, {"cd", "y"}}));
  EXPECT_EQ(load("ok-empty-array.json")->rules, Rules{});
  EXPECT_EQ(load("ok-unicode-escapes.json")->rules, (Rules{{std::string("n\0ul", 4), "z"}, {"朵维", "😀"}}));

  for (const char* f :
       {"bad-syntax.json", "bad-invalid-utf8.json", "bad-lone-surrogate.json", "bad-empty.json", "bad-trailing.json"}) {
    std::string e = load(f).error();
    EXPECT_TRUE(e.starts_with("热词表格式不对：") && e.size() > std::string("热词表格式不对：").size()) << f;
    EXPECT_TRUE(util::valid_utf8(e)) << f;
  }
  for (const char* f : {"bad-rules-string.json", "bad-no-rules.json"})
    EXPECT_EQ(load(f).error(), "热词表缺少 rules 字段") << f;
  for (const char* f : {"bad-number.json", "bad-string.json", "bad-null.json"})
    EXPECT_EQ(load(f).error(), "热词表应该是数组或带 rules 的对象") << f;
}

TEST(HotwordsJson, ToJsonShapes) {
  EXPECT_EQ(Hotwords{}.to_json(), R"({"rules":[]})");
  Hotwords h = Hotwords::parse("a = \"1\"\nbad\n\"朵\\\"维\" = \"x\"\nbroken = \n", fs::path("/cfg/hotwords.toml"));
  ASSERT_TRUE(h.error);
  EXPECT_EQ(h.to_json(),
            R"({"error":")" + *h.error +
                R"(","path":"/cfg/hotwords.toml","rules":[{"from":"朵\\\"维","to":"x"},{"from":"a","to":"1"}]})");
}

TEST(HotwordsJson, ShellListIsNormalisedSavedAndReloaded) {
  TempDir d;
  fs::path path = d.path / "hotwords.toml";
  Result<Hotwords> h = Hotwords::from_json(
      R"({"rules":[{"from":"ab","to":"x"},{"from":"cd","to":"y"},{"from":"ab","to":"z"},{"from":"  ","to":"q"}]})",
      path);
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(h->save());
  EXPECT_EQ(slurp(path), Hotwords{}.to_toml() + "ab = \"x\"\ncd = \"y\"\n");
  EXPECT_EQ(Hotwords::load(d.path).rules, h->rules);

  Result<Hotwords> empty = Hotwords::from_json("[]", path);
  ASSERT_TRUE(empty && empty->save());
  EXPECT_EQ(slurp(path), Hotwords{}.to_toml());
  EXPECT_TRUE(Hotwords::load(d.path).rules.empty());
}

TEST(HotwordsCorpus, GeneratedHostileInputs) {
  // Huge and deeply nested inputs, made here rather than stored.
  std::string big(1 << 20, 'x');
  replay_toml("ok-huge-value", "k = \"" + big + "\"\n");
  replay_toml("broken-huge-unterminated", "k = \"" + big);
  replay_toml("broken-deep-arrays", "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  replay_toml("broken-nul-everywhere", std::string(4096, '\0'));
  // A key of 40,000 parts would nest as many tables in the reader: refused
  // as a format error of its line, the other rules still read.
  std::string key = "a";
  for (int i = 1; i < 40000; ++i) key += ".a";
  Hotwords deep = replay_toml("broken-deep-dotted-key", "x = \"y\"\n" + key + " = \"z\"\n");
  EXPECT_EQ(deep.error, "文件有格式错误（第 2 行），只载入 2 条 · 点「保存热词」重写");
  std::string many;
  for (int i = 0; i < 5000; ++i) many += util::cat("k", std::to_string(i), " = \"v", std::to_string(i), "\"\n");
  EXPECT_EQ(replay_toml("ok-many-rules", many).rules.size(), 5000u);
  EXPECT_EQ(replay_toml("broken-many-rules", many + "!\n").rules.size(), 5000u);
  (void)replay_json("ok-deep-json", std::string(100000, '[') + std::string(100000, ']'));
  (void)replay_json("bad-deep-object", [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{\"rules\":";
    return s + "[]" + std::string(50000, '}');
  }());
}

}  // namespace
}  // namespace dorv::hotwords
