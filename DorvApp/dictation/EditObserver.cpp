/*
 * Polls the field that received an insertion and, at the first look that no longer finds the
 * inserted text, reduces the difference to one replaced stretch. start() arms a repeating timer,
 * tick() looks, and stop() ends the watch from every side. suggestion() strips the common start
 * and end and rejects what does not look like a corrected word.
 */
#include "dictation/EditObserver.h"

#include <algorithm>

#include "dictation/FocusedField.h"
#include "dictation/TextUnits.h"

namespace dorv {
namespace {

// A correction this long is a rewrite, not a misheard word.
constexpr qsizetype kMaxSide = 24;

}  // namespace

EditObserver::EditObserver(platform::Scheduler& scheduler, double watchSeconds, double lookSeconds)
    : window(watchSeconds), interval(lookSeconds), scheduler_(scheduler) {}

EditObserver::~EditObserver() { stop(); }

void EditObserver::start(const QString& text, std::shared_ptr<platform::AccessibleElement> element) {
  stop();
  if (!element || text.isEmpty()) return;
  element_ = std::move(element);
  expected_ = text;
  startedAt_ = scheduler_.now();
  timer_ = scheduler_.every(interval, this, [this] { tick(); });
}

void EditObserver::stop() {
  if (timer_) scheduler_.cancel(timer_);
  timer_ = 0;
  element_.reset();
  expected_.clear();
}

void EditObserver::tick() {
  // A look at exactly `window` seconds still counts; the next one ends the watch without reading
  // the field.
  if (!startedAt_ || !element_ || scheduler_.now() - *startedAt_ > window) return stop();
  const std::optional<QString> value = FocusedField::value(element_.get());
  if (!value) return stop();
  if (containsText(*value, expected_)) return;
  // Compared before stop(), which clears expected_. The callback comes last, so it may start a new
  // watch.
  const std::optional<Suggestion> s = suggestion(expected_, *value);
  stop();
  if (s && onSuggestion) onSuggestion(*s);
}

std::optional<Suggestion> EditObserver::suggestion(const QString& expected, const QString& actual) {
  const QStringList e = characters(expected);
  const QStringList a = characters(actual);
  const qsizetype d = e.size();
  const qsizetype c = a.size();
  if (c == 0) return std::nullopt;
  const double r = static_cast<double>(c) / static_cast<double>(std::max<qsizetype>(d, 1));
  // Both bounds are excluded: for 10 expected characters, 7 to 15 pass, while 6 and 16 do not.
  if (!(r > 0.6 && r < 1.6)) return std::nullopt;

  qsizetype i = 0;
  while (i < std::min(d, c) && e[i] == a[i]) ++i;
  // The limit keeps the common end from overlapping the common start. For "aa" and "aaa" the start
  // takes 2, so the end gets 0 instead of making the lengths negative.
  qsizetype f = 0;
  while (f < std::min(d - i, c - i) && e[d - 1 - f] == a[c - 1 - f]) ++f;

  const QString from = e.mid(i, d - f - i).join(QString());
  const QString to = a.mid(i, c - f - i).join(QString());
  const qsizetype fromCount = d - f - i;
  const qsizetype toCount = c - f - i;
  if (from.isEmpty() || to.isEmpty() || from == to) return std::nullopt;
  if (fromCount > kMaxSide || toCount > kMaxSide || fromCount < 2) return std::nullopt;
  if (!hasWordCharacter(from) || containsText(to, from)) return std::nullopt;
  return Suggestion{from, to};
}

bool EditObserver::hasWordCharacter(const QString& text) {
  for (const char32_t c : text.toUcs4()) {
    if (c > 0x2E80) return true;
    switch (QChar::category(c)) {
      case QChar::Letter_Uppercase:
      case QChar::Letter_Lowercase:
      case QChar::Letter_Titlecase:
      case QChar::Letter_Modifier:
      case QChar::Letter_Other:
      case QChar::Mark_NonSpacing:
      case QChar::Mark_SpacingCombining:
      case QChar::Mark_Enclosing:
      case QChar::Number_DecimalDigit:
      case QChar::Number_Letter:
      case QChar::Number_Other:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace dorv
