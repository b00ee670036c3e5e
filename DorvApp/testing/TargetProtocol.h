// How the test target and its driver write texts on one command line:
// arguments are separated by one space, so inside one "\s" is a space, "\n"
// a line feed, "\t" a tab and "\\" a backslash.
#pragma once

#include <QString>

namespace dorv::testing {

inline QString escapeArgument(const QString& s) {
  QString out;
  for (const QChar c : s) {
    if (c == QLatin1Char('\\')) {
      out += QStringLiteral("\\\\");
    } else if (c == QLatin1Char(' ')) {
      out += QStringLiteral("\\s");
    } else if (c == QLatin1Char('\n')) {
      out += QStringLiteral("\\n");
    } else if (c == QLatin1Char('\t')) {
      out += QStringLiteral("\\t");
    } else {
      out += c;
    }
  }
  return out;
}

inline QString unescapeArgument(const QString& s) {
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] != QLatin1Char('\\') || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const QChar n = s[++i];
    out += n == QLatin1Char('s')   ? QChar(' ')
           : n == QLatin1Char('n') ? QChar('\n')
           : n == QLatin1Char('t') ? QChar('\t')
                                   : n;
  }
  return out;
}

}  // namespace dorv::testing
