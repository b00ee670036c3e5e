/*
 * Holds one row per settings tab and answers lookups in both directions from it. A tab turns into
 * its title or symbol through a search by enum value, so row order does not matter there. Text
 * turns back into a tab by whole-string comparison and gives nullopt on no match, which only the
 * start-up choice replaces with general.
 */
#include "settings/SettingsTab.h"

#include "CommandLine.h"

namespace dorv {
namespace {

struct TabRow {
  SettingsTab tab;
  const char* word;
  const char* title;
  const char* symbol;
};

constexpr TabRow kRows[] = {
    {SettingsTab::general, "general", "通用", "keyboard"},
    {SettingsTab::engine, "engine", "引擎", "cpu"},
    {SettingsTab::audio, "audio", "音频", "mic"},
    {SettingsTab::hotwords, "hotwords", "热词", "text.badge.checkmark"},
    {SettingsTab::polish, "polish", "润色", "wand.and.stars"},
    {SettingsTab::history, "history", "历史与统计", "clock.arrow.circlepath"},
    {SettingsTab::diagnose, "diagnose", "诊断", "stethoscope"},
};

const TabRow& row(SettingsTab tab) {
  for (const TabRow& r : kRows) {
    if (r.tab == tab) return r;
  }
  // Reached only by a value that has no row, which then reads as general.
  return kRows[0];
}

}  // namespace

QString settingsTabTitle(SettingsTab tab) { return QString::fromUtf8(row(tab).title); }

QString settingsTabSymbol(SettingsTab tab) { return QString::fromUtf8(row(tab).symbol); }

std::optional<SettingsTab> settingsTabWithTitle(const QString& title) {
  for (const TabRow& r : kRows) {
    if (title == QString::fromUtf8(r.title)) return r.tab;
  }
  return std::nullopt;
}

std::optional<SettingsTab> parseSettingsTab(const QString& text) {
  const QString lower = text.toLower();
  for (const TabRow& r : kRows) {
    // The text is lower-cased but the title is not, so a title with capital Latin letters would
    // not match here.
    if (lower == QLatin1String(r.word) || lower == QString::fromUtf8(r.title)) return r.tab;
  }
  return std::nullopt;
}

SettingsTab initialSettingsTab(const QStringList& args) {
  const std::optional<QString> name = cli::showSettingsTabName(args);
  if (!name) return SettingsTab::general;
  return parseSettingsTab(*name).value_or(SettingsTab::general);
}

}  // namespace dorv
