/*
 * Builds a message box from an alert, blocks until it is answered and maps the clicked button back
 * to its index in the list.
 */
#include "platform/qt/QtAlerts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace dorv::platform {

int QtAlerts::run(const Alert& alert) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Dorv"));
  box.setIcon(QMessageBox::Information);
  box.setText(alert.title);
  box.setInformativeText(alert.text);
  box.setTextFormat(Qt::PlainText);
  std::vector<QPushButton*> buttons;
  // An alert without buttons still gets one, so front() and back() below have an element.
  const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("好")} : alert.buttons;
  for (qsizetype i = 0; i < titles.size(); ++i) {
    buttons.push_back(box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  }
  box.setDefaultButton(buttons.front());
  // Escape and the window's close box answer with the last button, which closes.
  box.setEscapeButton(buttons.back());
  box.exec();
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  // With none of these buttons recorded as clicked, the last one is the answer: 1 for two buttons.
  return static_cast<int>(buttons.size()) - 1;
}

}  // namespace dorv::platform
