/*
 * Checks the text side of the settings tabs without making a window. Spellings go through the
 * command-line parser, titles through a round trip, and argument lists through the choice of the
 * starting tab. Near misses stand beside the matches because the lookups take whole strings only.
 */
#include "settings/SettingsTab.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

TEST(SettingsTab, NamesFromTheCommandLine) {
  const struct {
    const char* text;
    std::optional<SettingsTab> tab;
  } cases[] = {
      {"HISTORY", SettingsTab::history},
      {"History", SettingsTab::history},
      {"历史与统计", SettingsTab::history},
      {"Diagnose", SettingsTab::diagnose},
      {"通用", SettingsTab::general},
      {"hotwords", SettingsTab::hotwords},
      {"历史", std::nullopt},
      {" polish", std::nullopt},
      {"polish ", std::nullopt},
      {"", std::nullopt},
      {"xyz", std::nullopt},
      {"gen", std::nullopt},
  };
  // The text is printed on failure, since the rows share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(parseSettingsTab(QString::fromUtf8(c.text)), c.tab) << c.text;
}

TEST(SettingsTab, TitlesInOrderAndOnlyTheyNameATab) {
  QStringList titles;
  for (SettingsTab t : kSettingsTabs) {
    titles << settingsTabTitle(t);
    EXPECT_EQ(settingsTabWithTitle(settingsTabTitle(t)), t);
  }
  // One joined string pins the wording and the order together.
  EXPECT_EQ(titles.join(u'|'), QStringLiteral("通用|引擎|音频|热词|润色|历史与统计|诊断"));
  EXPECT_EQ(settingsTabWithTitle(QStringLiteral("history")), std::nullopt);
  EXPECT_EQ(settingsTabWithTitle(QStringLiteral("通用 ")), std::nullopt);
}

TEST(SettingsTab, TheFirstShowSettingsArgumentDecides) {
  const auto tab = [](QStringList args) {
    // The program name goes first, as in a real argument list.
    args.prepend(QStringLiteral("dorv"));
    return initialSettingsTab(args);
  };
  EXPECT_EQ(tab({}), SettingsTab::general);
  EXPECT_EQ(tab({QStringLiteral("--show-settings")}), SettingsTab::general);
  EXPECT_EQ(tab({QStringLiteral("--show-settings=History")}), SettingsTab::history);
  // Only the start of the title 历史与统计, so it names no tab.
  EXPECT_EQ(tab({QStringLiteral("--show-settings=历史")}), SettingsTab::general);
  EXPECT_EQ(tab({QStringLiteral("--show-settings=")}), SettingsTab::general);
  EXPECT_EQ(tab({QStringLiteral("--show-settings=诊断"), QStringLiteral("--show-settings=audio")}),
            SettingsTab::diagnose);
  // The first argument decides even when its name is unknown: "audio" after it is not tried.
  EXPECT_EQ(tab({QStringLiteral("--show-settings=nope"), QStringLiteral("--show-settings=audio")}),
            SettingsTab::general);
}

}  // namespace
}  // namespace dorv
