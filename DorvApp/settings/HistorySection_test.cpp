/*
 * Drives the history tab through its own buttons over a fake core whose replies are JSON texts,
 * and checks the visible texts, the toasts and the calls sent. The fake does not act on commands:
 * a test that deletes or clears sets the following reply itself, before it presses the button.
 * mark() starts a new list of calls, so it stands right before the step whose calls are compared.
 * The text helpers are checked by themselves, without widgets.
 */
#include "settings/HistorySection.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "platform/fake/Fakes.h"
#include "settings/SectionTestSupport.h"

namespace dorv {
namespace {

using testing::visibleTexts;

// The values are joined in without escaping, so a text with a quote or a backslash would break the
// JSON.
std::string item(const char* id, const char* at, const char* text, const char* status, const char* app) {
  return std::string(R"({"id":")") + id + R"(","at":")" + at + R"(","text":")" + text + R"(","status":")" + status +
         R"(","app":")" + app + R"(","chars":1,"ms":1,"retryable":false})";
}

// latency is placed right before the closing brace, so it has to begin with a comma, or be empty
// to leave the field out.
std::string stats(int64_t chars, int64_t speechMs, const std::string& latency) {
  return R"({"sessions":7,"segments":9,"chars":)" + std::to_string(chars) + R"(,"speech_ms":)" +
         std::to_string(speechMs) +
         R"(,"decode_ms":1,"since":"2026-12-01","today":{"date":"2026-12-15","sessions":1,)" +
         R"("chars":1,"speech_ms":1},"days":[],"history_count":3,"history_enabled":true)" + latency + "}";
}

// The label must match exactly. With no such button the result is null, which lets a test check
// the label, count included, before it clicks.
QAbstractButton* dialogButton(const QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

class HistorySectionTest : public testing::SectionTest {
 protected:
  void history(const std::vector<std::string>& items) {
    std::string json = "[";
    // At the first item the text is just the opening bracket, size 1, so no comma is added; an
    // empty list gives [].
    for (const std::string& i : items) json += (json.size() > 1 ? "," : "") + i;
    fake.replies["get_history"] = json + "]";
    model->refreshHistory();
  }
  // The entries overlap on purpose. abc is in the text of h1 and the application of h3; inserted
  // is the status of h1 but part of the text of h3. h2 has no text or application, a short time
  // and an unknown status.
  void threeItems() {
    history({item("h1", "2026-12-15T22:57:40+08:00", "ABC 测试", "inserted", "Kate"),
             item("h2", "22:57", "", "weird", ""),
             item("h3", "2026-12-14T08:01:02Z", "其他 inserted", "failed", "Abc")});
  }
  static QStringList shownIds(const HistorySection& s) {
    QStringList out;
    for (const HistorySection::Row* r : s.shownRows()) out << r->item.id;
    return out;
  }
  platform::FakeClipboard clipboard;
};

TEST(HistoryText, ShortTimeMetaLineSavedMinutesAndCuts) {
  EXPECT_EQ(history::shortTime("2026-12-15T22:57:40+08:00"), "12-15 22:57");
  EXPECT_EQ(history::shortTime("22:57"), "22:57");
  EXPECT_EQ(history::shortTime("2026-12-15T22:5"), "2026-12-15T22:5") << "15 characters stay";
  HistoryItem i{.id = "h", .at = "2026-12-15T22:57:40+08:00", .text = "x", .status = "pending", .app = ""};
  EXPECT_EQ(history::metaLine(i), "12-15 22:57 · 未知应用 · 待复制");
  // 24 characters are 0.96 minutes and 25 are exactly 1, so the pair marks the cut; 999 give 39.96
  // and show that nothing is rounded up.
  for (auto [chars, minutes] : {std::pair<int64_t, int64_t>{0, 0}, {24, 0}, {25, 1}, {1500, 60}, {999, 39}}) {
    EXPECT_EQ(history::savedMinutes(chars), minutes) << chars;
  }
  // This character is a single code unit, so here 40 characters are also 40 units; the accented
  // letter below is where the two counts differ.
  const QString fifty = QString(50, QChar(0x5b57));
  EXPECT_EQ(history::firstCharacters(fifty, 40), QString(40, QChar(0x5b57)));
  EXPECT_EQ(history::firstCharacters("e\u0301x", 1), "e\u0301") << "a character as the user sees it";
  EXPECT_EQ(history::firstCharacters("ab", 40), "ab");
}

TEST_F(HistorySectionTest, SearchMatchesTextAndApplicationOnly) {
  // The history is loaded before the section exists, so this also covers the list that the
  // constructor builds.
  threeItems();
  HistorySection s(*model, clipboard);
  struct Case {
    const char* query;
    QStringList ids;
    const char* empty;
    bool clearShown;
  };
  // 12-15 and 已上屏 stand on the second line of a row and still find nothing, since that line is not
  // searched. The query of spaces lists everything but shows the clear button, and the message for
  // " x " quotes the query with its spaces.
  for (const Case& c : {
           Case{"", {"h1", "h2", "h3"}, "", false},
           Case{"   ", {"h1", "h2", "h3"}, "", true},
           Case{"abc", {"h1", "h3"}, "", true},
           Case{"\u3000测试\t", {"h1"}, "", true},
           Case{"12-15", {}, "没有匹配「12-15」的记录。", true},
           Case{"已上屏", {}, "没有匹配「已上屏」的记录。", true},
           Case{"inserted", {"h3"}, "", true},
           Case{" x ", {}, "没有匹配「 x 」的记录。", true},
       }) {
    s.setQuery(QString::fromUtf8(c.query));
    EXPECT_EQ(shownIds(s), c.ids) << c.query;
    EXPECT_EQ(s.emptyText(), QString::fromUtf8(c.empty)) << c.query;
    // The section is not on screen, so visibility is asked relative to it.
    EXPECT_EQ(s.clearSearchButton()->isVisibleTo(&s), c.clearShown) << c.query;
  }
  s.clearSearchButton()->click();
  EXPECT_EQ(s.searchField()->text(), "");
  EXPECT_EQ(shownIds(s).size(), 3);

  // Rows: the empty text and application have words of their own.
  const QStringList texts = visibleTexts(s);
  for (const char* t : {"（没有识别出文字）", "22:57 · 未知应用 · weird", "12-15 22:57 · Kate · 已上屏",
                        "12-14 08:01 · Abc · 识别失败"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
  }
  for (const HistorySection::Row* r : s.shownRows()) {
    EXPECT_EQ(r->text->textFormat(), Qt::PlainText);
    EXPECT_EQ(r->meta->textFormat(), Qt::PlainText);
  }

  // The query was cleared above, yet the message is the one for an empty history and not the one
  // for a failed search.
  history({});
  EXPECT_EQ(s.emptyText(), QStringLiteral("还没有记录。按住快捷键说一句试试。"));
  EXPECT_FALSE(s.clearButton()->isEnabled());
}

TEST_F(HistorySectionTest, StatCellsAndTheirCaption) {
  // No reply for the statistics was loaded yet, so the model has none to show.
  HistorySection s(*model, clipboard);
  EXPECT_FALSE(visibleTexts(s).contains("转写次数")) << "no statistics, no block";
  EXPECT_FALSE(visibleTexts(s).contains("省下打字按每千字 40 分钟折算"));

  // One millisecond short of a minute must show as 0 minutes, and 1500 characters come to 60
  // minutes of typing.
  fake.replies["get_stats"] = stats(1500, 59999, R"(,"latency":{"count":3,"p50":420,"p95":900})");
  model->refreshStats();
  QStringList texts = visibleTexts(s);
  for (const char* t : {"转写次数", "7", "总字数", "1500", "语音时长", "0 分钟", "省下打字", "60 分钟", "松手→出字",
                        "420 / 900 ms", "省下打字按每千字 40 分钟折算"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
  }
  EXPECT_EQ(testing::labelNamed(s, "省下打字按每千字 40 分钟折算")->toolTip(),
            QStringLiteral("统计自 2026-12-01。最后一项是延时中位数 / p95（验收线 p95 ≤ 1500ms）。"));

  // p95 is missing, so p50 must not appear alone; 120000 ms is exactly 2 minutes.
  fake.replies["get_stats"] = stats(10, 120000, R"(,"latency":{"count":1,"p50":420})");
  model->refreshStats();
  texts = visibleTexts(s);
  EXPECT_TRUE(texts.contains("2 分钟"));
  EXPECT_FALSE(texts.contains("松手→出字")) << "a latency without p95 shows four cells";

  mark();
  s.shown();
  EXPECT_EQ(calls(), (std::vector<std::string>{"get_stats", "get_history"}));
}

TEST_F(HistorySectionTest, ClearAndDeleteAskFirstAndActOnTheirButtons) {
  threeItems();
  HistorySection s(*model, clipboard);
  // The search leaves two of the three rows, so the button's count tells the whole list from the
  // matches.
  s.setQuery("abc");
  s.clearButton()->click();
  QMessageBox* box = s.dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("清空全部历史？"));
  EXPECT_EQ(box->informativeText(), QStringLiteral("只删本机记录，不影响已经粘贴出去的文字。"));
  ASSERT_NE(dialogButton(box, "清空 3 条记录"), nullptr) << "counts the whole list, not the matches";
  // The calls are counted from the open dialog on, so an empty list proves that 取消 reaches neither
  // the core nor a refresh.
  mark();
  dialogButton(box, "取消")->click();
  EXPECT_TRUE(calls().empty());

  s.clearButton()->click();
  // The reply is emptied before the button is pressed, because the refresh runs within the click.
  fake.replies["get_history"] = "[]";
  mark();
  dialogButton(s.dialog(), "清空 3 条记录")->click();
  EXPECT_EQ(calls(), (std::vector<std::string>{"clear_history", "get_history", "get_stats"}));
  EXPECT_EQ(toast(), QStringLiteral("历史已清空"));
  EXPECT_FALSE(s.clearButton()->isEnabled());

  // Delete: the message quotes the first 40 characters.
  std::string longText;
  // Each 字 takes three bytes in UTF-8, so a cut made by bytes would not give the 40 characters
  // expected below.
  for (int i = 0; i < 50; ++i) longText += "字";
  history({item("h9", "22:57", longText.c_str(), "inserted", "Kate"), item("h8", "22:58", "短", "inserted", "Kate")});
  s.setQuery("");
  s.shownRows().at(0)->remove->click();
  // Each question opens a box of its own, and the earlier one is deleted on closing, so the
  // pointer is fetched again.
  box = s.dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), QStringLiteral("删除这条记录？"));
  EXPECT_EQ(box->informativeText(), QStringLiteral("「") + QString(40, QChar(0x5b57)) + QStringLiteral("」"));
  ASSERT_TRUE(s.pendingDelete());
  dialogButton(box, "取消")->click();
  EXPECT_FALSE(s.pendingDelete()) << "cancel leaves nothing pending";

  s.shownRows().at(1)->remove->click();
  // The next reply lists h9 alone, as if h8 had been deleted; the single row at the end shows that
  // the list was read again.
  fake.replies["get_history"] = "[" + item("h9", "22:57", longText.c_str(), "inserted", "Kate") + "]";
  mark();
  dialogButton(s.dialog(), "删除")->click();
  EXPECT_EQ(calls(), (std::vector<std::string>{"delete_history(h8)", "get_history", "get_stats"}));
  EXPECT_FALSE(s.pendingDelete());
  EXPECT_EQ(s.shownRows().size(), 1u);

  // From here the fake answers commands with an error, so the toast reports it and the row stays.
  fake.status = DORV_ERR_INVALID;
  s.shownRows().at(0)->remove->click();
  dialogButton(s.dialog(), "删除")->click();
  EXPECT_EQ(toast(), QStringLiteral("没找到这条记录"));
  EXPECT_EQ(s.shownRows().size(), 1u);
}

TEST_F(HistorySectionTest, CopyRetryAndTheSwitch) {
  threeItems();
  HistorySection s(*model, clipboard);
  s.shownRows().at(0)->copy->click();
  EXPECT_EQ(clipboard.text(), "ABC 测试");
  EXPECT_EQ(toast(), QStringLiteral("已复制这条"));
  // This row shows a placeholder for its missing text; the clipboard must get the empty text and
  // not the placeholder.
  s.shownRows().at(1)->copy->click();
  EXPECT_EQ(clipboard.text(), "") << "an empty text is copied as it is";
  clipboard.refuseWrites = true;
  s.shownRows().at(0)->copy->click();
  EXPECT_EQ(toast(), QStringLiteral("没能复制：剪贴板不可用"));

  // A known toast makes silence testable: if it is still there after the retry, nothing was shown.
  model->showToast("before");
  mark();
  s.retryFailed();
  EXPECT_EQ(calls(), std::vector<std::string>{"retry_failed"});
  EXPECT_EQ(toast(), "before") << "a queued retry says nothing here";
  fake.status = DORV_ERR_SHUTDOWN;
  s.retryFailed();
  EXPECT_EQ(toast(), QStringLiteral("无法重试（-2）"));

  mark();
  EXPECT_TRUE(s.historySwitch()->isChecked());
  // The earlier error would otherwise also be the answer to the change of the switch.
  fake.status = DORV_OK;
  s.historySwitch()->click();
  // The first and the last call are checked, which fixes that the setting goes out before the
  // statistics are read and leaves the calls in between open.
  EXPECT_EQ(calls().front(), R"(set_config_json({"history_enabled":false}))");
  EXPECT_EQ(calls().back(), "get_stats");
}

TEST_F(HistorySectionTest, WithoutACoreRetrySaysMinusOne) {
  // The core is made without a handle, and retrying then yields -1, which is shown like other
  // codes. It is declared before the model and the section, so it is destroyed after both.
  auto bare = Core::withoutHandle(testing::FakeCore::api());
  AppModel m(*bare, clock);
  HistorySection s(m, clipboard);
  s.retryFailed();
  EXPECT_EQ(m.toast(), std::optional<QString>(QStringLiteral("无法重试（-1）")));
}

}  // namespace
}  // namespace dorv
