// The block "权限" at the top of the diagnose tab: one row per grant
// (microphone, accessibility, input monitoring) with its status, what goes
// wrong without it and what can be done about it here. It keeps no status
// of its own: each setTick() reads every grant again, and every action ends
// in `onChange`, on which the tab raises the counter. This desktop has no
// settings panes: 去设置 logs through the grants, says in a toast what to do,
// and for accessibility turns the desktop's switch on. Main thread only; the
// grants are read on it (each service's answer is bounded in time).
#pragma once

#include <QLabel>
#include <QPushButton>
#include <array>
#include <functional>

#include "AppModel.h"
#include "Permissions.h"
#include "platform/Desktop.h"
#include "settings/SectionParts.h"

namespace dorv {

class PermissionMatrix final : public settings::Tile {
 public:
  PermissionMatrix(AppModel& model, platform::Desktop& desktop, QWidget* parent = nullptr);

  // Called after every action of the block.
  std::function<void()> onChange;

  // The parent's counter: every call reads all three grants and redraws.
  void setTick(int tick);
  int tick() const { return tick_; }

  // The actions behind the buttons.
  void recheck();
  void openSettings(Permission p);
  void requestMicrophone();

  struct Row {
    Permission permission;
    PermissionStatus status = PermissionStatus::unknown;
    // The drawn symbol the row shows ("checkmark.circle.fill", ...).
    QString symbolName;
    QLabel* symbol = nullptr;
    QLabel* name = nullptr;
    QLabel* word = nullptr;
    QLabel* consequence = nullptr;
    QPushButton* request = nullptr;
    QPushButton* settings = nullptr;
  };
  const std::array<Row, 3>& rows() const { return rows_; }
  QPushButton* recheckButton() const { return recheck_; }

 private:
  void redraw(Row& row);
  void changed();

  AppModel& model_;
  platform::Desktop& desktop_;
  int tick_ = 0;
  std::array<Row, 3> rows_;
  QPushButton* recheck_ = nullptr;
};

}  // namespace dorv
