// What every tab of the settings window is built from: the section base
// class the window drives, what a section is given, and the small pieces
// the sections share (a grouped form that scrolls, captions, switches bound
// to the configuration, one-key patches).
//
// The binding rule: a control shows what the model holds and is redrawn on
// the model's change signals; a control set from the model never sends a
// patch (its signals are blocked while it is set, and only user signals
// such as clicked, activated, textEdited or a slider's moves patch).
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QJsonValue>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "AppModel.h"
#include "platform/Desktop.h"
#include "settings/SettingsTab.h"

class QScrollArea;

namespace dorv {

// What the window hands every section. Both outlive the window.
struct SettingsContext {
  AppModel* model = nullptr;
  platform::Desktop* desktop = nullptr;
};

// One tab's page. The window calls shown() when the tab becomes the current
// one while the window shows, or the window comes on screen on it, and
// hidden() when the tab is left, the window hides, or the window goes (at
// termination, while the core is still there). Work a section runs only
// while it is seen (a level meter) starts and stops there.
class SettingsSection : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsSection(QWidget* parent = nullptr) : QWidget(parent) {}
  virtual void shown() {}
  virtual void hidden() {}
};

// The page of one tab; the tabs that have no controls yet get an empty one.
SettingsSection* makeSettingsPage(SettingsTab tab, const SettingsContext& context);

namespace settings {

// Text sizes, in pixels, of the form's text styles.
inline constexpr int kBodyPx = 13;
inline constexpr int kCalloutPx = 12;
inline constexpr int kCaptionPx = 11;
inline constexpr int kCaption2Px = 10;

// A grouped form that scrolls: `section` gets a scroll area filling it, and
// the returned layout is where the groups go, top to bottom.
QVBoxLayout* scrollingForm(QWidget& section, QScrollArea** area = nullptr);
// A titled group of the form (no title: a group without a header) with its
// own vertical layout.
QGroupBox* formGroup(QVBoxLayout& form, const QString& title);
QVBoxLayout* groupLayout(QGroupBox& group);

// A label that shows its text as is (never as rich text).
QLabel* plainLabel(const QString& text, int px = kBodyPx);
// A caption: small, secondary colour, wrapping; the tooltip when given.
QLabel* caption(const QString& text, const QString& toolTip = {});

// A switch showing one Boolean of the configuration, redrawn on every
// configuration change; a click (the user's only) calls `onUser` with the
// new state.
QCheckBox* configSwitch(AppModel& model, const QString& text, std::function<bool(const DorvConfig&)> value,
                        std::function<void(bool)> onUser);
// Patches one key with the confirmation toast on.
void patch(AppModel& model, const QString& key, const QJsonValue& value);

}  // namespace settings
}  // namespace dorv
