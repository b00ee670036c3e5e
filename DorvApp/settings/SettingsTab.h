// The seven tabs of the settings window, in the order they show: each tab's
// title is its Chinese name, which is also what "--show-settings=" accepts
// besides the English word.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace dorv {

enum class SettingsTab { general, engine, audio, hotwords, polish, history, diagnose };

inline constexpr std::array<SettingsTab, 7> kSettingsTabs{
    SettingsTab::general, SettingsTab::engine,  SettingsTab::audio,    SettingsTab::hotwords,
    SettingsTab::polish,  SettingsTab::history, SettingsTab::diagnose,
};

// "通用", "引擎", ... "诊断".
QString settingsTabTitle(SettingsTab tab);
// The drawn symbol beside the title ("keyboard", "cpu", ...).
QString settingsTabSymbol(SettingsTab tab);
// Only the seven titles, byte for byte.
std::optional<SettingsTab> settingsTabWithTitle(const QString& title);
// A tab name as the command line gives it: the whole text lower-cased and
// compared with the English word and the title; no trimming, no prefixes.
std::optional<SettingsTab> parseSettingsTab(const QString& text);
// The tab the window starts on: the first "--show-settings=" argument's
// name, general when there is none or it names no tab.
SettingsTab initialSettingsTab(const QStringList& args);

}  // namespace dorv
