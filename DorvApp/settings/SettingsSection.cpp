/*
 * Lays out the scrolling form of a settings page and ties its controls to the configuration.
 * scrollingForm makes the layout, formGroup adds boxes to it and groupLayout finds a box's own
 * layout again. A switch reads its state from the model on configChanged and hands clicks to its
 * caller; patch sends one value to the model.
 */
#include "settings/SettingsSection.h"

#include <QJsonObject>
#include <QScrollArea>
#include <QSignalBlocker>

#include "WidgetLook.h"

namespace dorv::settings {

QVBoxLayout* scrollingForm(QWidget& section, QScrollArea** areaOut) {
  auto* outer = new QVBoxLayout(&section);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea;
  // The content follows the viewport's width, so wrapping captions fold to fit, as there is no
  // sideways scroll bar.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* form = new QVBoxLayout(content);
  form->setContentsMargins(12, 12, 12, 12);
  form->setSpacing(14);
  area->setWidget(content);
  outer->addWidget(area);
  if (areaOut) *areaOut = area;
  return form;
}

QGroupBox* formGroup(QVBoxLayout& form, const QString& title) {
  auto* group = new QGroupBox(title);
  QFont f = group->font();
  f.setWeight(QFont::DemiBold);
  group->setFont(f);
  auto* layout = new QVBoxLayout(group);
  layout->setSpacing(8);
  form.addWidget(group);
  return group;
}

// Null when the box's layout is not a QVBoxLayout; boxes from formGroup have one.
QVBoxLayout* groupLayout(QGroupBox& group) { return qobject_cast<QVBoxLayout*>(group.layout()); }

QLabel* plainLabel(const QString& text, int px) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(look::sized(px));
  return label;
}

QLabel* caption(const QString& text, const QString& toolTip) {
  QLabel* label = plainLabel(text, kCaptionPx);
  label->setWordWrap(true);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, look::secondary(*label));
  label->setPalette(p);
  if (!toolTip.isEmpty()) label->setToolTip(toolTip);
  return label;
}

QCheckBox* configSwitch(AppModel& model, const QString& text, std::function<bool(const DorvConfig&)> value,
                        std::function<void(bool)> onUser) {
  auto* box = new QCheckBox(text);
  box->setFont(look::sized(kBodyPx));
  const auto redraw = [box, &model, value = std::move(value)] {
    // setChecked would emit toggled; the blocker keeps a redraw silent.
    const QSignalBlocker quiet(box);
    box->setChecked(value(model.config()));
  };
  redraw();
  QObject::connect(&model, &AppModel::configChanged, box, redraw);
  // clicked is not emitted by setChecked, so a redraw cannot come back as a user's change. With
  // box as the context, both connections end with it.
  QObject::connect(box, &QCheckBox::clicked, box, [onUser = std::move(onUser)](bool on) { onUser(on); });
  return box;
}

void patch(AppModel& model, const QString& key, const QJsonValue& value) { model.setConfig({{key, value}}, true); }

}  // namespace dorv::settings
