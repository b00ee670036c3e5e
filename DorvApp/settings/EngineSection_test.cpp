/*
 * Drives the engine settings section against a fake core and reads back what a user would see. A
 * test queues a canned JSON reply, has the model refresh from it, and then inspects the visible
 * labels, buttons and bars. Clicks are checked in the other direction, through the list of calls
 * the core received and the toast. Replies must be queued before the refresh or click that reads
 * them, and mark() goes before a click so that calls().front() is that click's own first call.
 */
#include "settings/EngineSection.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "settings/SectionTestSupport.h"

namespace dorv {
namespace {

using testing::buttonNamed;
using testing::visible;
using testing::visibleTexts;

// Nothing is escaped, so the id, name and note must not contain quotes or backslashes, or the
// reply stops being valid JSON.
std::string modelRow(const char* id, const char* name, bool installed, bool active, int64_t sizeBytes, int approxMb,
                     const char* note = "") {
  // The raw literals carry the quotes around the string values. modelRow("stub", "Stub", true,
  // false, 0, 0) gives
  // {"id":"stub","name":"Stub","installed":true,"active":false,"size_bytes":0,"approx_mb":0,"note":""}.
  return std::string(R"({"id":")") + id + R"(","name":")" + name + R"(","installed":)" +
         (installed ? "true" : "false") + R"(,"active":)" + (active ? "true" : "false") + R"(,"size_bytes":)" +
         std::to_string(sizeBytes) + R"(,"approx_mb":)" + std::to_string(approxMb) + R"(,"note":")" + note + R"("})";
}

class EngineSectionTest : public testing::SectionTest {
 protected:
  void catalogue(const std::vector<std::string>& rows) {
    std::string json = "[";
    // A length of 1 means only the opening bracket is there, so the first row gets no comma; with
    // no rows the reply is "[]".
    for (const std::string& r : rows) json += (json.size() > 1 ? "," : "") + r;
    fake.replies["models_list"] = json + "]";
    model->refreshModels();
  }
  // The row of the engine named `name`: its panel.
  QWidget* row(const EngineSection& s, const QString& name) {
    // Finds the label by its exact text, then climbs its parents up to the panel, stopping at the
    // section itself. Returns null when no such row is visible, so callers that dereference the
    // result at once rely on the row being there.
    for (QLabel* l : visible<QLabel>(s)) {
      if (l->text() != name) continue;
      for (QWidget* w = l; w && w != &s; w = w->parentWidget()) {
        if (w->objectName() == QLatin1String("engine-row")) return w;
      }
    }
    return nullptr;
  }
  QStringList names(const EngineSection& s) {
    QStringList out;
    for (QWidget* w : visible<QWidget>(s)) {
      // Takes the first label found in a panel as the engine's name, so the name label has to stay
      // the first one in the row, and a row needs at least one label.
      if (w->objectName() == QLatin1String("engine-row")) out << w->findChildren<QLabel*>().front()->text();
    }
    return out;
  }
};

TEST_F(EngineSectionTest, RowsShowStateSizeDownloadAndSwitchInCatalogueOrder) {
  EngineSection s(*model);
  // 241172480 bytes is 230 × 1048576, so the stored size and the estimate both come to 230 MB.
  catalogue({modelRow("sense", "SenseVoice", true, true, 241172480, 230, "默认"),
             modelRow("punct", "标点", false, false, 0, 70), modelRow("qwen3", "Qwen3", false, false, 0, 940),
             modelRow("stub", "Stub", true, false, 0, 0)});
  EXPECT_EQ(names(s), (QStringList{"SenseVoice", "Qwen3", "Stub"})) << "only the engines, in catalogue order";

  struct Expect {
    const char* name;
    QStringList shows;
    QStringList hides;
    const char* button;
    bool enabled;
  };
  // One engine in use, one not installed, and one installed but idle with no known size. Only the
  // idle installed one can be switched to.
  for (const Expect& e : {
           Expect{"SenseVoice", {"使用中", "默认", "230 MB"}, {"未安装"}, "当前", false},
           Expect{"Qwen3", {"未安装", "—", "下载 940MB"}, {"使用中"}, "切换", false},
           Expect{"Stub", {"—"}, {"未安装", "使用中", "下载 0MB"}, "切换", true},
       }) {
    QWidget* r = row(s, QString::fromUtf8(e.name));
    ASSERT_NE(r, nullptr) << e.name;
    const QStringList texts = visibleTexts(*r);
    for (const QString& t : e.shows) EXPECT_TRUE(texts.contains(t)) << e.name << " shows " << t.toStdString();
    for (const QString& t : e.hides) EXPECT_FALSE(texts.contains(t)) << e.name << " hides " << t.toStdString();
    QAbstractButton* b = buttonNamed(*r, QString::fromUtf8(e.button));
    ASSERT_NE(b, nullptr) << e.name;
    EXPECT_EQ(b->isEnabled(), e.enabled) << e.name;
  }

  // Each click gets its own mark(): without the second one, front() would still be the earlier
  // set_engine call.
  mark();
  buttonNamed(*row(s, "Stub"), "切换")->click();
  EXPECT_EQ(calls().front(), "set_engine(stub)");
  EXPECT_EQ(toast(), QStringLiteral("已切换，下次录音生效"));
  mark();
  buttonNamed(*row(s, "Qwen3"), "下载 940MB")->click();
  EXPECT_EQ(calls().front(), "models_pull(qwen3)");
  EXPECT_TRUE(visibleTexts(*row(s, "Qwen3")).contains("…")) << "started: the bar instead of the button";
  // Ends the download by hand; otherwise the Qwen3 row would keep its bar and the button looked
  // for below would not appear.
  model->setPulling({});

  // A stub that is not installed has nothing to download; a negative size
  // estimate offers 0 MB.
  catalogue({modelRow("stub", "Stub", false, false, 0, 5), modelRow("qwen3", "Qwen3", false, false, 0, -1)});
  EXPECT_EQ(names(s), (QStringList{"Stub", "Qwen3"}));
  const QStringList stub = visibleTexts(*row(s, "Stub"));
  EXPECT_TRUE(stub.contains("未安装"));
  // Matches the word anywhere in a label, so a download offer of whatever size fails the check,
  // including the 5 MB given as the estimate.
  EXPECT_FALSE(stub.filter("下载").size()) << stub.join('|').toStdString();
  EXPECT_FALSE(buttonNamed(*row(s, "Stub"), "切换")->isEnabled());
  EXPECT_NE(buttonNamed(*row(s, "Qwen3"), "下载 0MB"), nullptr);
}

TEST_F(EngineSectionTest, ADownloadShowsItsBarUntilItEnds) {
  EngineSection s(*model);
  catalogue({modelRow("qwen3", "Qwen3", false, false, 0, 940)});
  struct Case {
    double received, total;
    int perMille;
    const char* text;
  };
  // A total of 0 means the size is not known yet, so the text stays "…" even after 100 bytes. 500
  // of 1000 gives 500 per mille and "50%"; 1200 of 1000 is capped at 1000 and "100%".
  for (const Case& c :
       {Case{0, 0, 0, "…"}, Case{100, 0, 0, "…"}, Case{500, 1000, 500, "50%"}, Case{1200, 1000, 1000, "100%"}}) {
    model->setPulling({{QStringLiteral("qwen3"), PullProgress{c.received, c.total, QStringLiteral("downloading")}}});
    const auto bars = visible<QProgressBar>(s);
    ASSERT_EQ(bars.size(), 1u) << c.received;
    EXPECT_EQ(bars[0]->maximumWidth(), 80);
    // Scaling to per mille keeps the check independent of the range the bar uses internally.
    EXPECT_EQ(bars[0]->value() * 1000 / bars[0]->maximum(), c.perMille) << c.received;
    const QStringList texts = visibleTexts(*row(s, "Qwen3"));
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.text))) << c.received;
    EXPECT_FALSE(texts.contains("下载 940MB"));
  }
  // Ended: the download is offered again until the catalogue says it is in.
  model->setPulling({});
  EXPECT_TRUE(visible<QProgressBar>(s).empty());
  EXPECT_NE(buttonNamed(s, "下载 940MB"), nullptr);
  catalogue({modelRow("qwen3", "Qwen3", true, false, 986710016, 940)});
  EXPECT_FALSE(visibleTexts(s).contains("未安装"));
  EXPECT_TRUE(buttonNamed(s, "切换")->isEnabled());
}

TEST_F(EngineSectionTest, DraftsLoadOnShowFollowTheStoredValuesAndSaveTrimmed) {
  config({{"model_mirror", "http://old/"}});
  EngineSection s(*model);
  EXPECT_EQ(s.mirrorField()->text(), "") << "drafts load when the tab shows";
  s.shown();
  EXPECT_EQ(s.mirrorField()->text(), "http://old/");
  EXPECT_FALSE(s.mirrorSave()->isEnabled()) << "equal to the stored value";
  EXPECT_FALSE(s.proxySave()->isEnabled());

  s.mirrorField()->setText(" http://m/ \n");
  EXPECT_TRUE(s.mirrorSave()->isEnabled());
  mark();
  // The core stores what it was sent; the saved value comes back trimmed.
  fake.replies["get_config_json"] = testing::configJson({{"model_mirror", "http://m/"}});
  s.mirrorSave()->click();
  EXPECT_EQ(calls().front(), R"(set_config_json({"model_mirror":"http://m/"}))");
  EXPECT_EQ(toast(), QStringLiteral("模型下载地址已保存"));
  EXPECT_EQ(s.mirrorField()->text(), "http://m/");
  EXPECT_FALSE(s.mirrorSave()->isEnabled());

  // An empty proxy saves as automatic; a value changed elsewhere replaces
  // unsaved typing.
  config({{"model_mirror", "http://m/"}, {"model_proxy", "http://p:8080"}});
  EXPECT_EQ(s.proxyField()->text(), "http://p:8080");
  s.proxyField()->setText("");
  mark();
  // The reply leaves model_proxy out, so after the save the stored proxy is unset and equals the
  // empty field, which is why its save button ends up disabled.
  fake.replies["get_config_json"] = testing::configJson({{"model_mirror", "http://m/"}});
  s.proxySave()->click();
  EXPECT_EQ(calls().front(), R"(set_config_json({"model_proxy":""}))");
  EXPECT_EQ(toast(), QStringLiteral("下载代理已改为自动（跟随系统）"));
  EXPECT_FALSE(s.proxySave()->isEnabled());
  s.mirrorField()->setText("typing");
  config({{"model_mirror", "http://wizard/"}});
  EXPECT_EQ(s.mirrorField()->text(), "http://wizard/");
}

TEST_F(EngineSectionTest, TheModelsCaptionNamesTheConfigurationDirectory) {
  // The fixture points DORV_CONFIG_DIR at a scratch directory.
  EngineSection s(*model);
  const QString expected = QStringLiteral("模型装在 ") + configDirectoryText() + QStringLiteral("/models");
  EXPECT_TRUE(visibleTexts(s).contains(expected));
  // The expected caption comes from configDirectoryText() too, so the match above cannot show that
  // this function is right. These two checks do: it must name the scratch directory in full, not
  // the default one.
  EXPECT_FALSE(expected.contains("~/.dorv")) << expected.toStdString();
  EXPECT_TRUE(expected.contains(dir.path())) << expected.toStdString();
}

}  // namespace
}  // namespace dorv
