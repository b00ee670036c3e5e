// The one place that says which page each tab of the settings window shows.
#include "settings/AudioSection.h"
#include "settings/DiagnoseSection.h"
#include "settings/EngineSection.h"
#include "settings/GeneralSection.h"
#include "settings/HistorySection.h"
#include "settings/HotwordsSection.h"
#include "settings/PolishSection.h"
#include "settings/SettingsSection.h"

namespace dorv {

SettingsSection* makeSettingsPage(SettingsTab tab, const SettingsContext& context) {
  AppModel& model = *context.model;
  switch (tab) {
    case SettingsTab::general:
      return new GeneralSection(context);
    case SettingsTab::engine:
      return new EngineSection(model);
    case SettingsTab::audio:
      return new AudioSection(model);
    case SettingsTab::hotwords:
      return new HotwordsSection(model);
    case SettingsTab::history:
      return new HistorySection(model, *context.desktop->clipboard);
    case SettingsTab::polish:
      return new PolishSection(model, *context.desktop->clipboard);
    case SettingsTab::diagnose:
      return new DiagnoseSection(context);
  }
  // Reached for a value with no case above. Leaving out a default label lets the compiler warn
  // about a tab that was forgotten.
  return new SettingsSection;
}

}  // namespace dorv
