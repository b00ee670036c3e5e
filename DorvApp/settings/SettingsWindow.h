// The settings window: one top-level window ("Dorv 设置", 760 × 580 when
// made, centred on the primary screen, never smaller than 700 × 520) with a
// tab per SettingsTab and the model's toast below the tabs. One controller
// per process, made at launch and kept until termination: closing the
// window only hides it, so reopening shows the same window, tab and section
// state. Main thread only.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTabWidget>
#include <QWidget>
#include <optional>
#include <vector>

#include "AppModel.h"
#include "platform/Desktop.h"
#include "settings/SettingsSection.h"
#include "settings/SettingsTab.h"

namespace dorv {

namespace settings {
inline constexpr int kWidth = 760;
inline constexpr int kHeight = 580;
inline constexpr int kMinWidth = 700;
inline constexpr int kMinHeight = 520;
}  // namespace settings

// The model's toast: the text as is, in a capsule, hidden while there is
// none; it comes and goes at once.
class ToastLabel final : public QLabel {
 public:
  explicit ToastLabel(AppModel& model, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void redraw();
  AppModel& model_;
};

class SettingsWindow final : public QWidget {
 public:
  SettingsWindow(const SettingsContext& context, SettingsTab tab);

  QTabWidget* tabs() const { return tabs_; }
  ToastLabel* toast() const { return toast_; }
  SettingsTab currentTab() const;
  SettingsSection* section(SettingsTab tab) const;
  SettingsSection* currentSection() const;

  // The window is closed or hidden; called before it goes from the screen.
  std::function<void()> onClose;
  // Tells the section on show that it is no longer seen (the window goes).
  void leaveCurrentSection();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void tabChanged(int index);

  AppModel& model_;
  QTabWidget* tabs_ = nullptr;
  ToastLabel* toast_ = nullptr;
  std::vector<SettingsSection*> sections_;
  // The section told it is shown, until it is told it is hidden.
  QPointer<SettingsSection> seen_;
};

class SettingsWindowController final : public QObject {
 public:
  // Makes the window on `tab`, hidden.
  SettingsWindowController(AppModel& model, platform::Desktop& desktop, SettingsTab tab);
  // The sections leave before the window: what they run through the core
  // stops while the core is there.
  ~SettingsWindowController() override;
  SettingsWindowController(const SettingsWindowController&) = delete;
  SettingsWindowController& operator=(const SettingsWindowController&) = delete;

  // Refreshes the model, remembers the window the user was in (unless it
  // is one of Dorv's), and shows, raises and activates the window. The
  // selected tab stays.
  void open();
  // Hides the window and gives the keyboard back to the window remembered
  // by open(), unless the user went to another window meanwhile.
  void close();

  SettingsWindow* window() const { return window_; }
  AppModel& model() const { return model_; }

 private:
  bool isOwnWindow(quint64 window) const;

  AppModel& model_;
  platform::Desktop& desktop_;
  QPointer<SettingsWindow> window_;
  std::optional<quint64> returnTo_;
  bool closing_ = false;
};

}  // namespace dorv
