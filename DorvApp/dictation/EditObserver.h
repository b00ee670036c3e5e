// Learns corrections: after an insertion it watches the field that received
// the text, once a second for 15 s, and when the field stops holding the
// inserted text it compares the two; a difference that looks like one
// replaced word or phrase becomes a suggestion (from → to). Only the first
// change is compared. Main thread only; the looks run on the scheduler.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "dictation/Suggestions.h"
#include "platform/Accessibility.h"
#include "platform/Scheduler.h"

namespace dorv {

class EditObserver final : public QObject {
 public:
  explicit EditObserver(platform::Scheduler& scheduler, double watchSeconds = 15, double lookSeconds = 1);
  ~EditObserver() override;

  // Starts a new watch (ending any running one); none without an element or
  // with an empty text.
  void start(const QString& text, std::shared_ptr<platform::AccessibleElement> element);
  void stop();
  bool watching() const { return timer_ != 0; }

  // The replaced part of `expected` and what took its place, when the edit
  // looks like one corrected word or phrase.
  static std::optional<Suggestion> suggestion(const QString& expected, const QString& actual);
  // Some scalar is a letter, mark or number, or lies above U+2E80 (the CJK
  // ranges and everything after them, full-width punctuation included).
  static bool hasWordCharacter(const QString& text);

  // Called at most once per watch, after the watch has ended.
  std::function<void(const Suggestion&)> onSuggestion;

  const double window;    // seconds a watch lasts
  const double interval;  // seconds between two looks

 private:
  void tick();

  platform::Scheduler& scheduler_;
  std::shared_ptr<platform::AccessibleElement> element_;
  QString expected_;
  platform::Scheduler::TimerId timer_ = 0;
  std::optional<double> startedAt_;
};

}  // namespace dorv
