/*
 * Checks the suggestion list through the application model, with a fake core behind it and a real
 * suggestions.json in a test directory. The fixture's helpers seed the core's rules and read or
 * plant the file, so a test can compare three things after a model call: the list in memory, the
 * bytes on disk and the requests sent to the core. Several tests change DORV_CONFIG_DIR midway,
 * which works because the path is computed on each call; file() keeps pointing into the original
 * directory.
 */
#include "dictation/Suggestions.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "AppModel.h"
#include "testing/ModelTestSupport.h"

namespace dorv {
namespace {

using Calls = std::vector<std::string>;
using List = std::vector<Suggestion>;

class SuggestionsTest : public testing::ModelTest {
 protected:
  QString file() const { return dir.filePath(QStringLiteral("suggestions.json")); }
  QByteArray fileText() const {
    QFile f(file());
    // The marker keeps a file that was never written apart from one that is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  void writeFile(const QByteArray& text) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  void rules(const char* json) {
    fake.replies["get_hotwords"] = json;
    // The model learns the rules by asking the fake core, so the reply must be in place before the
    // refresh.
    model->refreshHotwords();
    mark();
  }
  static List numbered(int from, int to) {
    List out;
    // The upper bound is excluded: numbered(1, 51) gives f1 to f50, fifty pairs.
    for (int i = from; i < to; ++i) out.push_back({QStringLiteral("f%1").arg(i), QStringLiteral("t%1").arg(i)});
    return out;
  }
};

TEST_F(SuggestionsTest, LocationFollowsTheConfigDirectoryElseTheUsersHome) {
  EXPECT_EQ(model->suggestionsURL(), file());
  qputenv("DORV_CONFIG_DIR", "/tmp/elsewhere");
  EXPECT_EQ(model->suggestionsURL(), "/tmp/elsewhere/suggestions.json") << "read anew on every call";

  qunsetenv("DORV_CONFIG_DIR");
  const QByteArray savedHome = qgetenv("HOME");
  // A wrong $HOME makes the two sources differ, so the check fails if the path is taken from the
  // environment.
  qputenv("HOME", "/nonexistent-home");
  const QString expected = QFile::decodeName(getpwuid(getuid())->pw_dir) + "/.dorv/suggestions.json";
  EXPECT_EQ(model->suggestionsURL(), expected) << "the home the system records, not $HOME";
  qputenv("HOME", savedHome);
}

// The directory as people read it: the home as "~", anything else whole.
TEST_F(SuggestionsTest, TheConfigDirectoryReadsWithTheHomeAsATilde) {
  const QString home = QFile::decodeName(getpwuid(getuid())->pw_dir);
  qunsetenv("DORV_CONFIG_DIR");
  EXPECT_EQ(configDirectoryText(), "~/.dorv");
  qputenv("DORV_CONFIG_DIR", (home + "/dorv-elsewhere/").toUtf8());
  EXPECT_EQ(configDirectoryText(), "~/dorv-elsewhere");
  qputenv("DORV_CONFIG_DIR", "/tmp/elsewhere");
  EXPECT_EQ(configDirectoryText(), "/tmp/elsewhere");
  // This path begins with the same letters as the home but is its sibling, so it must not be
  // shortened.
  qputenv("DORV_CONFIG_DIR", (home + "-other").toUtf8());
  EXPECT_EQ(configDirectoryText(), home + "-other") << "only the home itself is cut";
}

TEST_F(SuggestionsTest, FirstSaveCreatesTheDirectoryAndAnOwnerOnlyFile) {
  // Neither a nor b exists yet, so the save has to create both levels.
  const QString nested = dir.filePath(QStringLiteral("a/b"));
  qputenv("DORV_CONFIG_DIR", nested.toUtf8());
  model->addSuggestion("http://x", "网址");
  model->addSuggestion("帐号", "账号");
  const QString path = nested + "/suggestions.json";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Pretty-printed, keys sorted, "/" escaped, oldest first.
  EXPECT_EQ(f.readAll().toStdString(),
            "[\n  {\n    \"from\" : \"http:\\/\\/x\",\n    \"to\" : \"网址\"\n  },\n"
            "  {\n    \"from\" : \"帐号\",\n    \"to\" : \"账号\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(calls().empty()) << "the core knows nothing of suggestions";
}

TEST_F(SuggestionsTest, LearningSkipsRulesAndRepeatsAndKeepsTheFiftyNewest) {
  rules(R"({"rules":[{"from":"A","to":"B"}]})");
  model->addSuggestion("A", "B");
  EXPECT_TRUE(model->suggestions().empty()) << "already a rule";
  EXPECT_EQ(fileText(), "<missing>");
  // Only the exact pair counts as a rule: the same source with another target, or a source in
  // another case, is still learned.
  model->addSuggestion("A", "C");
  model->addSuggestion("a", "B");
  EXPECT_EQ(model->suggestions(), (List{{"A", "C"}, {"a", "B"}})) << "equality is exact";

  // A repeat changes nothing, not even the file.
  QFile::remove(file());
  // Discards what the earlier additions announced, so that the check below sees only what the
  // repeat causes.
  notes->take();
  model->addSuggestion("A", "C");
  EXPECT_EQ(fileText(), "<missing>");
  EXPECT_TRUE(notes->take().empty());

  model->setSuggestions({});
  // Adds f0 to f50, one more than the limit of 50, so the oldest, f0, must fall out.
  for (const Suggestion& s : numbered(0, 51)) model->addSuggestion(s.from, s.to);
  EXPECT_EQ(model->suggestions(), numbered(1, 51));
  EXPECT_EQ(decodeSuggestions(fileText()), numbered(1, 51));
}

TEST_F(SuggestionsTest, AdoptingRewritesTheRuleForThatSourceAndDropsThePair) {
  rules(R"({"rules":[{"from":"长的词","to":"x"},{"from":"A","to":"C"}]})");
  // The pair is listed twice on purpose: adopting it must drop both copies.
  model->setSuggestions({{"A", "B"}, {"k", "v"}, {"A", "B"}});
  model->acceptSuggestion("A", "B");
  EXPECT_EQ(calls().front(), R"(set_hotwords({"rules":[{"from":"长的词","to":"x"},{"from":"A","to":"B"}]}))");
  EXPECT_EQ(model->suggestions(), (List{{"k", "v"}}));
  EXPECT_EQ(decodeSuggestions(fileText()), (List{{"k", "v"}}));

  // A new source is appended. A pair the core refused stays in the list and
  // the file, to be adopted again.
  mark();
  // Makes the core refuse the request. The expected request has A to C again, not the B adopted
  // above, because the fake still gives the reply set by rules().
  fake.status = DORV_ERR_FAILED;
  fake.error = "写不进去";
  model->acceptSuggestion("k", "v");
  EXPECT_EQ(calls().front(),
            R"(set_hotwords({"rules":[{"from":"长的词","to":"x"},{"from":"A","to":"C"},{"from":"k","to":"v"}]}))");
  EXPECT_EQ(toast(), "写不进去");
  EXPECT_EQ(model->suggestions(), (List{{"k", "v"}}));
  EXPECT_EQ(decodeSuggestions(fileText()), (List{{"k", "v"}}));

  fake.status = DORV_OK;
  fake.error.reset();
  model->acceptSuggestion("k", "v");
  EXPECT_TRUE(model->suggestions().empty());
  // Dropping the last pair leaves a file with an empty array; the file is not deleted.
  EXPECT_EQ(fileText(), "[\n\n]");
}

TEST_F(SuggestionsTest, LoadingTakesEveryElementButRulesAndLeavesABadFileAlone) {
  rules(R"({"rules":[{"from":"f3","to":"t3"}]})");
  List sixty = numbered(0, 60);
  sixty.push_back({"dup", "x"});
  sixty.push_back({"dup", "x"});
  ASSERT_TRUE(writeSuggestionsFile(file(), sixty));
  model->loadSuggestions();
  List expected = sixty;
  // Numbering starts at 0, so index 3 is f3, the pair that is already a rule.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(model->suggestions(), expected) << "no cap and no de-duplication on reading";
  model->saveSuggestions();
  // Loading left 61 of the 62 pairs. Saving cuts the list in memory too, dropping the first 11 (f0
  // to f11 without f3) and keeping f12 to f59 and both dup pairs.
  EXPECT_EQ(model->suggestions(), List(expected.end() - 50, expected.end()));
  EXPECT_EQ(decodeSuggestions(fileText()), model->suggestions());

  const List before = model->suggestions();
  // In order: no array at the top, no JSON at all, a missing member, a member that is not text,
  // and an element that is not an object.
  const char* bad[] = {
      R"({"from":"a","to":"b"})", "not json", R"([{"from":"a"}])", R"([{"from":"a","to":1}])", R"([["a","b"]])",
  };
  for (const char* text : bad) {
    writeFile(text);
    model->loadSuggestions();
    EXPECT_EQ(model->suggestions(), before) << text;
  }
  QFile::remove(file());
  model->loadSuggestions();
  EXPECT_EQ(model->suggestions(), before) << "no file";

  writeFile(R"([{"from":"a","to":"b","seen":3}])");
  model->loadSuggestions();
  EXPECT_EQ(model->suggestions(), (List{{"a", "b"}})) << "other members are ignored";
  notes->take();
  writeFile("[]");
  model->loadSuggestions();
  EXPECT_TRUE(model->suggestions().empty());
  EXPECT_EQ(notes->take(), (std::map<std::string, int>{{"suggestionsChanged", 1}}));
}

TEST_F(SuggestionsTest, AnUnwritableDirectoryIsSilent) {
  writeFile("[]");
  // A plain file stands where the directory should be, so neither creating the directory nor
  // opening the file in it can succeed. The pair must still reach the list in memory.
  const QString blocker = dir.filePath(QStringLiteral("file-not-dir"));
  QFile(blocker).open(QIODevice::WriteOnly);
  qputenv("DORV_CONFIG_DIR", blocker.toUtf8());
  model->addSuggestion("a", "b");
  EXPECT_EQ(model->suggestions(), (List{{"a", "b"}}));
  EXPECT_EQ(model->toast(), std::nullopt);
}

}  // namespace
}  // namespace dorv
