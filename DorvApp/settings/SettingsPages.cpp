// The one place that says which page each tab of the settings window shows.
#include "settings/SettingsSection.h"

namespace dorv {

SettingsSection* makeSettingsPage(SettingsTab tab, const SettingsContext& context) {
  (void)context;
  switch (tab) {
    case SettingsTab::general:
    case SettingsTab::engine:
    case SettingsTab::audio:
    case SettingsTab::hotwords:
    case SettingsTab::polish:
    case SettingsTab::history:
    case SettingsTab::diagnose:
      break;
  }
  return new SettingsSection;
}

}  // namespace dorv
