/*
 * Judges whether a test reading matches the expected sentence and holds the state the probe page
 * shows. A visit begins with start(); setPhase() then follows the recording, setPartial() carries
 * interim text, and finish() or fail() ends it. While inactive, setPhase(), finish() and fail() do
 * nothing. The verdict compares characters after spaces and punctuation are dropped, and a pass
 * lasts until the next recording begins.
 */
#include "wizard/OnboardingProbe.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "dictation/TextUnits.h"

namespace dorv {

namespace {

bool isPunctuationOrSymbol(int8_t type) {
  switch (type) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Line feed through carriage return, next line, and the Unicode line and paragraph separators.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

struct SelfTestCase {
  const char* text;
  bool pass;
  const char* note;
};

constexpr SelfTestCase kSelfTestCases[] = {
    {"今天天气不错，我们开始吧", true, "整句照读"},
    {"今天天气不错", true, "只读前半句（6/11=0.55）"},
    {"我们开始吧", false, "只读后半句（5/11=0.45）"},
    {"今天", false, "不足 4 个字"},
    {"", false, "空结果"},
    {"今天天气不错，我们开始吧！", true, "标点不影响"},
    {"啊今天天气不错我们开始吧今天天气不错", true, "多说字不扣分"},
    {"hello world", false, "完全无关"},
};

void printToStdout(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

double overlapRatio(const QString& text) {
  const QStringList expected = OnboardingProbe::normalized(OnboardingProbe::expectedSentence);
  if (expected.isEmpty()) return 0;
  return double(OnboardingProbe::overlapCount(OnboardingProbe::normalized(text), expected)) / double(expected.size());
}

}  // namespace

// Works on whole characters, which may span several code points. Spaces are judged by the first
// code point, but punctuation and symbols are dropped only when they stand alone, so a symbol
// joined with other code points is kept.
QStringList OnboardingProbe::normalized(const QString& text) {
  QStringList kept;
  for (const QString& ch : characters(text)) {
    const QList<uint> points = ch.toUcs4();
    if (points.isEmpty()) continue;
    const auto first = static_cast<UChar32>(points.front());
    if (u_hasBinaryProperty(first, UCHAR_WHITE_SPACE) || isLineBreak(char32_t(first))) continue;
    if (points.size() == 1 && isPunctuationOrSymbol(u_charType(first))) continue;
    kept.push_back(ch);
  }
  return kept;
}

// Counts matches regardless of order, each expected character being used up once. With 天 twice in
// the sentence, hearing it five times counts 2, so repeating one character cannot reach a pass,
// and extra words cost nothing.
int OnboardingProbe::overlapCount(const QStringList& heard, const QStringList& expected) {
  std::map<QString, int> left;
  for (const QString& ch : expected) ++left[ch];
  int count = 0;
  for (const QString& ch : heard) {
    auto it = left.find(ch);
    if (it == left.end() || it->second == 0) continue;
    --it->second;
    ++count;
  }
  return count;
}

bool OnboardingProbe::passes(const QString& text) {
  const QStringList heard = normalized(text);
  if (heard.size() <= 3) return false;
  const QStringList expected = normalized(expectedSentence);
  if (expected.isEmpty()) return false;
  // The limit is inclusive and measured against the expected length: 6 of 11 is 0.55 and passes, 5
  // of 11 is 0.45 and does not.
  return double(overlapCount(heard, expected)) / double(expected.size()) >= 0.5;
}

bool OnboardingProbe::runSelfTest(const std::function<void(const QString&)>& print) {
  // The conditional makes a temporary std::function, which the const reference keeps alive to the
  // end of the method.
  const auto& out = print ? print : printToStdout;
  const auto verdictWord = [](bool pass) { return pass ? QStringLiteral("通过") : QStringLiteral("不通过"); };
  bool allOk = true;
  for (const SelfTestCase& c : kSelfTestCases) {
    const QString text = QString::fromUtf8(c.text);
    const bool verdict = passes(text);
    // A mismatch is remembered but does not stop the loop, so the remaining cases are still
    // printed.
    allOk = allOk && verdict == c.pass;
    out(QStringLiteral("PROBE ") + (verdict == c.pass ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
        QStringLiteral(" 「") + text + QStringLiteral("」→ ") + verdictWord(verdict) + QStringLiteral(" 重合率=") +
        QString::asprintf("%.2f", overlapRatio(text)) + QStringLiteral(" 期望=") + verdictWord(c.pass) +
        QStringLiteral("（") + QString::fromUtf8(c.note) + QStringLiteral("）"));
  }
  out(QStringLiteral("PROBE 例句去标点 %1 字，阈值 0.5").arg(normalized(expectedSentence).size()));
  return allOk;
}

void OnboardingProbe::setActive(bool value) {
  active_ = value;
  emit activeChanged();
}

void OnboardingProbe::setPartial(const QString& value) {
  partial_ = value;
  emit partialChanged();
}

// Leaves passed_ untouched, so returning to the page does not undo an earlier success.
void OnboardingProbe::start() {
  setActive(true);
  phase_ = Phase::Idle;
  emit phaseChanged();
  setPartial({});
  finalText_.clear();
  emit finalTextChanged();
  failure_.reset();
  emit failureChanged();
}

void OnboardingProbe::setPhase(Phase phase) {
  if (!active_) return;
  phase_ = phase;
  emit phaseChanged();
  // Other phases keep the texts, so the partial result stays on view while it is being processed.
  if (!isRecording(phase)) return;
  setPartial({});
  finalText_.clear();
  emit finalTextChanged();
  failure_.reset();
  emit failureChanged();
  passed_ = false;
  emit passedChanged();
}

void OnboardingProbe::fail(const QString& text) {
  if (!active_) return;
  // What was shown while listening is no result: the failure stands alone.
  setPartial({});
  failure_ = text;
  emit failureChanged();
  phase_ = Phase::Idle;
  emit phaseChanged();
}

bool OnboardingProbe::finish(const QString& text) {
  if (!active_) return false;
  finalText_ = text;
  emit finalTextChanged();
  failure_.reset();
  emit failureChanged();
  phase_ = Phase::Idle;
  emit phaseChanged();
  // The verdict is set last: a listener to the earlier signals still sees the previous passed_
  // value.
  passed_ = passes(text);
  emit passedChanged();
  return true;
}

}  // namespace dorv
