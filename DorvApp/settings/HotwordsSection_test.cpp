/*
 * Runs the section against a scripted core: fake.replies holds what get_hotwords answers,
 * fake.status and fake.error make a save fail, and the recorded calls show what was sent. A reply
 * has to be set before the action that triggers the reread, because a save fetches the rules again
 * before it returns. Results are read from the widgets, so the tests check what the user would see
 * and not the internal draft.
 */
#include "settings/HotwordsSection.h"

#include <QCoreApplication>
#include <QFile>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "settings/SectionTestSupport.h"

namespace dorv {
namespace {

using testing::buttonNamed;
using testing::visible;
using testing::visibleTexts;

class HotwordsSectionTest : public testing::SectionTest {
 protected:
  // The rules as the core reports them from now on, read back.
  void stored(const std::string& rulesJson, const std::string& extra = R"("path":"/c/hotwords.toml")") {
    // The extra members are pasted in after a comma, so they must not be empty. Rules [] with
    // "path":"" give {"rules":[],"path":""}.
    fake.replies["get_hotwords"] = R"({"rules":)" + rulesJson + "," + extra + "}";
    model->refreshHotwords();
  }
  // Reads the fields and not draft(), so a table that was not rebuilt after a change shows up as a
  // difference.
  static std::vector<std::pair<QString, QString>> table(const HotwordsSection& s) {
    std::vector<std::pair<QString, QString>> out;
    for (auto [from, to] : s.fields()) out.emplace_back(from->text(), to->text());
    return out;
  }
  // Later matches overwrite earlier ones, so the newest save wins; the result is empty when none
  // was sent. Searching backwards from position 0 matches only at the start of the call.
  std::string lastSetHotwords() {
    std::string last;
    for (const std::string& c : fake.calls()) {
      if (c.rfind("set_hotwords(", 0) == 0) last = c;
    }
    return last;
  }
};

using Table = std::vector<std::pair<QString, QString>>;

// Types as an input method does: one committed character at a time.
void type(QLineEdit* field, const QString& text) {
  // Each QChar is one UTF-16 unit, which is a whole character for the texts used here. 朵维 sends
  // two commits, so the row's pair changes twice while the field stays in use.
  for (QChar c : text) {
    QInputMethodEvent commit;
    commit.setCommitString(QString(c));
    QCoreApplication::sendEvent(field, &commit);
  }
}

TEST_F(HotwordsSectionTest, TypedRowsSaveAndTheTableShowsTheCoresOrder) {
  HotwordsSection s(*model);
  s.show();
  s.activateWindow();
  // Focus and shortcuts depend on an active window; without one the checks below would fail for
  // reasons unrelated to the section.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
  EXPECT_FALSE(s.saveButton()->isEnabled());
  EXPECT_FALSE(visibleTexts(s).contains("有未保存的改动"));

  // Typing keeps the field and its focus although the row's pair changes
  // with every key.
  buttonNamed(s, "添加一条")->click();
  // Kept to compare after typing: the same pointer at index 0 shows that no keystroke rebuilt the
  // row. The next added row does rebuild the table, so fields are fetched anew from there on.
  QLineEdit* from = s.fields().at(0).first;
  EXPECT_TRUE(from->hasFocus());
  type(from, QStringLiteral("朵维"));
  type(s.fields().at(0).second, QStringLiteral("Dorv"));
  EXPECT_EQ(s.fields().at(0).first, from);
  buttonNamed(s, "添加一条")->click();
  s.fields().at(1).first->setFocus();
  type(s.fields().at(1).first, QStringLiteral("朵维笔记"));
  EXPECT_TRUE(s.fields().at(1).first->hasFocus());
  type(s.fields().at(1).second, QStringLiteral("Dorv Notes"));
  EXPECT_TRUE(s.dirty());
  EXPECT_TRUE(visibleTexts(s).contains("有未保存的改动"));
  EXPECT_TRUE(s.saveButton()->isEnabled());

  // The core keeps the longest first.
  fake.replies["get_hotwords"] =
      R"({"rules":[{"from":"朵维笔记","to":"Dorv Notes"},{"from":"朵维","to":"Dorv"}],"path":"/c/hotwords.toml"})";
  // Sent to a field and not to the section, which also shows that the shortcut works from a child
  // widget.
  QTest::keyClick(s.fields().at(1).second, Qt::Key_S, Qt::ControlModifier);
  // The rules go out in typed order, shorter one first; the next check sees them in the order of
  // the reply.
  EXPECT_EQ(lastSetHotwords(),
            R"(set_hotwords({"rules":[{"from":"朵维","to":"Dorv"},{"from":"朵维笔记","to":"Dorv Notes"}]}))");
  EXPECT_EQ(table(s), (Table{{"朵维笔记", "Dorv Notes"}, {"朵维", "Dorv"}}));
  EXPECT_FALSE(s.dirty());
  EXPECT_FALSE(visibleTexts(s).contains("有未保存的改动"));
  EXPECT_EQ(toast(), QStringLiteral("热词已保存（2 条），下一条录音生效"));

  // Ctrl+S with nothing unsaved does nothing.
  mark();
  // The save rebuilt the rows, so the field has to be fetched again.
  QTest::keyClick(s.fields().at(0).first, Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(visibleTexts(s).contains("文件：/c/hotwords.toml"));
}

TEST_F(HotwordsSectionTest, SavingSendsTheFilledRowsAndCountsThemBeforeTheCoreDropsDuplicates) {
  // rows is typed in, sent is the expected JSON argument, reply is the bare rules array the core
  // answers with, and shown is the table afterwards. The number in toast follows the rows sent,
  // not the rows in the reply.
  struct Case {
    Table rows;
    std::string sent;
    std::string reply;
    Table shown;
    const char* toast;
  };
  // Two rows for dorv are both sent and counted as 2, though one comes back. Of the next four rows
  // three have a side that is empty or only white space, so just "b " goes out, untrimmed, and the
  // count is 1. The last case saves an empty table.
  for (const Case& c : {
           Case{{{"dorv", "Dorv"}, {"dorv", "DORV"}},
                R"({"rules":[{"from":"dorv","to":"Dorv"},{"from":"dorv","to":"DORV"}]})",
                R"([{"from":"dorv","to":"Dorv"}])",
                {{"dorv", "Dorv"}},
                "热词已保存（2 条），下一条录音生效"},
           Case{{{"  ", "x"}, {"", ""}, {"a", "\t"}, {"b ", "B"}},
                R"({"rules":[{"from":"b ","to":"B"}]})",
                R"([{"from":"b","to":"B"}])",
                {{"b", "B"}},
                "热词已保存（1 条），下一条录音生效"},
           Case{{}, R"({"rules":[]})", "[]", {}, "热词已保存（0 条），下一条录音生效"},
       }) {
    // A new section starts with no rows even though the model still holds the previous case's
    // rules, so index i matches the row just added.
    HotwordsSection s(*model);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      s.addRule();
      s.fields().at(i).first->setText(c.rows[i].first);
      // setText does not emit textEdited, so the signal is sent by hand; without it draft_ would
      // keep the empty pair.
      emit s.fields().at(i).first->textEdited(c.rows[i].first);
      s.fields().at(i).second->setText(c.rows[i].second);
      emit s.fields().at(i).second->textEdited(c.rows[i].second);
    }
    fake.replies["get_hotwords"] = R"({"rules":)" + c.reply + "}";
    // Called directly because the button is disabled in the case without rows, where nothing is
    // dirty.
    s.save();
    EXPECT_EQ(lastSetHotwords(), "set_hotwords(" + c.sent + ")");
    EXPECT_EQ(table(s), c.shown) << c.sent;
    EXPECT_EQ(toast(), QString::fromUtf8(c.toast));
  }
}

TEST_F(HotwordsSectionTest, AFailedSaveKeepsTheTypedTableUnsaved) {
  stored(R"([{"from":"a","to":"A"}])");
  HotwordsSection s(*model);
  // Loads the stored rule into the table; the constructor alone leaves it empty.
  s.shown();
  s.fields().at(0).second->setText("AA");
  emit s.fields().at(0).second->textEdited("AA");
  // Status and error together script the refusal; the same text is expected in the toast.
  fake.status = -3;
  fake.error = "hotwords.toml 写不进去";
  s.save();
  EXPECT_EQ(toast(), QStringLiteral("hotwords.toml 写不进去"));
  EXPECT_EQ(table(s), (Table{{"a", "AA"}})) << "the typed rule stays";
  EXPECT_TRUE(s.dirty());
  EXPECT_TRUE(visibleTexts(s).contains("有未保存的改动"));
  EXPECT_TRUE(s.saveButton()->isEnabled());

  fake.status = 0;
  fake.error.reset();
  // This refresh arrives while the table is dirty, so syncDraft ignores it. The rows shown are
  // still the typed ones, and the save that follows clears the mark.
  stored(R"([{"from":"a","to":"AA"}])");
  EXPECT_EQ(table(s), (Table{{"a", "AA"}}));
  s.save();
  EXPECT_FALSE(s.dirty());
}

TEST_F(HotwordsSectionTest, TableFollowsTheModelOnlyWhileClean) {
  stored(R"([{"from":"a","to":"A"}])");
  HotwordsSection s(*model);
  EXPECT_EQ(table(s), Table{}) << "loaded when the tab shows";
  s.shown();
  EXPECT_EQ(table(s), (Table{{"a", "A"}}));
  stored(R"([{"from":"a","to":"A"},{"from":"b","to":"B"}])");
  EXPECT_EQ(table(s), (Table{{"a", "A"}, {"b", "B"}}));

  // Two new rows share one pair: either delete button removes both.
  s.addRule();
  s.addRule();
  ASSERT_EQ(s.fields().size(), 4u);
  // The model now has one rule, but four rows remain because the table is dirty.
  stored(R"([{"from":"c","to":"C"}])");
  EXPECT_EQ(s.fields().size(), 4u) << "unsaved rows stay";
  // The layout made the row widget the field's parent, so the search is limited to this row, whose
  // only button deletes it. Deletion goes by pair, so both empty rows vanish and a and b stay.
  QWidget* lastRow = s.fields().at(3).first->parentWidget();
  visible<QPushButton>(*lastRow).back()->click();
  EXPECT_EQ(table(s), (Table{{"a", "A"}, {"b", "B"}}));
  EXPECT_TRUE(s.dirty());
  // Coming back shows the stored rules, still marked unsaved.
  s.shown();
  EXPECT_EQ(table(s), (Table{{"c", "C"}}));
  EXPECT_TRUE(s.dirty());
}

TEST_F(HotwordsSectionTest, LearnedPairsAdoptAndDismiss) {
  stored(R"([{"from":"a","to":"A"}])");
  HotwordsSection s(*model);
  s.shown();
  EXPECT_FALSE(visibleTexts(s).contains("自动学到的改法（尚未采纳）"));
  // No call on the section is needed: the model's signal redraws the block. Equal pairs are not
  // merged for display, hence three buttons.
  model->setSuggestions({{"x", "y"}, {"p", "q"}, {"x", "y"}});
  EXPECT_TRUE(visibleTexts(s).contains("自动学到的改法（尚未采纳）"));
  EXPECT_EQ(visibleTexts(s).count("忽略"), 3);

  // 忽略 removes every equal pair and writes the file; the rules stay.
  mark();
  buttonNamed(s, "忽略")->click();
  EXPECT_EQ(model->suggestions(), (std::vector<Suggestion>{{"p", "q"}}));
  EXPECT_TRUE(calls().empty()) << "the core is not asked";
  QFile file(suggestionsPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("\"x\""));

  // 采纳 saves the model's rules plus the pair, while the table keeps the
  // user's unsaved edits.
  s.fields().at(0).second->setText("AAA");
  emit s.fields().at(0).second->textEdited("AAA");
  fake.replies["get_hotwords"] = R"({"rules":[{"from":"a","to":"A"},{"from":"p","to":"q"}]})";
  buttonNamed(s, "采纳")->click();
  EXPECT_EQ(lastSetHotwords(), R"(set_hotwords({"rules":[{"from":"a","to":"A"},{"from":"p","to":"q"}]}))");
  EXPECT_TRUE(model->suggestions().empty());
  EXPECT_FALSE(visibleTexts(s).contains("自动学到的改法（尚未采纳）"));
  EXPECT_EQ(table(s), (Table{{"a", "AAA"}}));
}

TEST_F(HotwordsSectionTest, TheFilesErrorShowsInOrangeAsPlainText) {
  HotwordsSection s(*model);
  // The message contains tags on purpose: they have to appear literally and not turn the text
  // bold.
  stored(R"([])", R"("path":"/c/hotwords.toml","error":"第 3 行：<b>缺少引号</b>")");
  QLabel* error = testing::labelNamed(s, QStringLiteral("第 3 行：<b>缺少引号</b>"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_TRUE(error->textInteractionFlags() & Qt::TextSelectableByMouse);
  // With no error and an empty path both lines go away. Joining the visible texts lets one search
  // cover all labels.
  stored(R"([])", R"("path":"")");
  EXPECT_EQ(testing::labelNamed(s, QStringLiteral("第 3 行：<b>缺少引号</b>")), nullptr);
  EXPECT_FALSE(visibleTexts(s).join('|').contains("文件："));
}

}  // namespace
}  // namespace dorv
