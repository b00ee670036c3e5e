// The recognition probe of the first-run wizard: it follows one reading of
// the test sentence on the wizard's probe page and judges it. While the
// probe is active every dictation ends in the probe and is never inserted
// anywhere. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "CoreEvent.h"

namespace dorv {

class OnboardingProbe final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  static inline const QString expectedSentence = QStringLiteral("今天天气不错，我们开始吧");

  // Published fields.
  bool active() const { return active_; }
  Phase phase() const { return phase_; }
  const QString& partial() const { return partial_; }
  const QString& finalText() const { return finalText_; }
  bool passed() const { return passed_; }
  const std::optional<QString>& failure() const { return failure_; }

  // The wizard sets it false when it leaves the probe page.
  void setActive(bool value);
  void setPartial(const QString& value);

  // A new run on the probe page: active, texts and failure cleared; a
  // reading that passed keeps counting.
  void start();
  // The dictation's phase; a recording that starts clears the last reading.
  void setPhase(Phase phase);
  void fail(const QString& text);
  // Judges a final text; returns whether the probe was active.
  bool finish(const QString& text);

  // The match rule: more than 3 characters, and at least half of the
  // sentence's characters heard.
  static bool passes(const QString& text);
  // Characters (grapheme clusters) of a text that count for matching:
  // without white space, line breaks, and single-code-point punctuation or
  // symbols. Case is kept.
  static QStringList normalized(const QString& text);
  // Size of the multiset intersection of the two character lists.
  static int overlapCount(const QStringList& heard, const QStringList& expected);
  // Prints the "PROBE …" lines of the scripted cases (to standard output
  // unless a printer is given); true when all came out as expected.
  static bool runSelfTest(const std::function<void(const QString&)>& print = {});

 signals:
  void activeChanged();
  void phaseChanged();
  void partialChanged();
  void finalTextChanged();
  void passedChanged();
  void failureChanged();

 private:
  bool active_ = false;
  Phase phase_ = Phase::Idle;
  QString partial_;
  QString finalText_;
  bool passed_ = false;
  std::optional<QString> failure_;
};

}  // namespace dorv
