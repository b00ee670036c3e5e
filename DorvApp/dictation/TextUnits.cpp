/*
 * Splits, counts and cuts text at the grapheme boundaries Qt finds, so that no cut falls inside a
 * character, and searches text after normalizing it.
 */
#include "dictation/TextUnits.h"

#include <QTextBoundaryFinder>

namespace dorv {

QStringList characters(const QString& text) {
  QStringList out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  // The finder starts at 0 and returns -1 past the end, so empty text gives an empty list.
  while (finder.toNextBoundary() != -1) {
    const qsizetype end = finder.position();
    out.push_back(text.mid(start, end - start));
    start = end;
  }
  return out;
}

qsizetype characterCount(const QString& text) { return characters(text).size(); }

QString leadingCharacters(const QString& text, qsizetype n) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  // `end` moves only after a boundary is found, so an n beyond the text returns all of it, and
  // zero or less returns nothing.
  for (qsizetype i = 0; i < n && finder.toNextBoundary() != -1; ++i) end = finder.position();
  return text.left(end);
}

bool containsText(const QString& haystack, const QString& needle) {
  return haystack.normalized(QString::NormalizationForm_C).contains(needle.normalized(QString::NormalizationForm_C));
}

}  // namespace dorv
