// Text counted the way a reader counts it: user-perceived characters
// (grapheme clusters: a base letter with its marks, an emoji with its
// modifiers), and containment that treats canonically equivalent texts as
// equal (é written as one scalar or as e plus a combining accent).
#pragma once

#include <QString>
#include <QStringList>

namespace dorv {

QStringList characters(const QString& text);
qsizetype characterCount(const QString& text);
// The first n characters (all of them when there are fewer).
QString leadingCharacters(const QString& text, qsizetype n);
// `haystack` holds `needle` somewhere, compared in composed normal form.
bool containsText(const QString& haystack, const QString& needle);

}  // namespace dorv
