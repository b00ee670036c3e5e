// Shared by the settings sections' tests: the sections over the fake core
// and a virtual clock, and what a user can see of a section (its widgets
// not hidden up to the section, which itself need not be shown).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>
#include <vector>

#include "testing/ModelTestSupport.h"

namespace dorv::testing {

inline bool visibleIn(const QWidget* w, const QWidget* top) {
  for (; w && w != top; w = w->parentWidget()) {
    if (w->isHidden()) return false;
  }
  return w == top;
}

template <class W>
std::vector<W*> visible(const QWidget& top) {
  std::vector<W*> out;
  for (W* w : top.findChildren<W*>()) {
    if (visibleIn(w, &top)) out.push_back(w);
  }
  return out;
}

inline QStringList visibleTexts(const QWidget& top) {
  QStringList out;
  for (QLabel* l : visible<QLabel>(top)) {
    if (!l->text().isEmpty()) out << l->text();
  }
  for (QAbstractButton* b : visible<QAbstractButton>(top)) {
    if (!b->text().isEmpty()) out << b->text();
  }
  return out;
}

inline QAbstractButton* buttonNamed(const QWidget& top, const QString& text) {
  for (QAbstractButton* b : visible<QAbstractButton>(top)) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

inline QLabel* labelNamed(const QWidget& top, const QString& text) {
  for (QLabel* l : visible<QLabel>(top)) {
    if (l->text() == text) return l;
  }
  return nullptr;
}

class SectionTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    config({});
  }
  // The configuration as the core reports it from now on, read back.
  void config(const QJsonObject& changes) {
    fake.replies["get_config_json"] = configJson(changes);
    model->refreshConfig();
  }
};

}  // namespace dorv::testing
