/*
 * Serialises a JSON value by appending to one string that the recursion shares. write() picks the
 * form by type, calls itself for members and elements one level deeper, and leaves strings and
 * keys to quote(). The caller has already placed the indentation before a value, so write() only
 * indents the lines it begins itself.
 */
#include "JsonText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cmath>

namespace dorv {
namespace {

void quote(QString& out, const QString& s) {
  out += QLatin1Char('"');
  for (QChar c : s) {
    switch (c.unicode()) {
      case '"':
        out += QLatin1String("\\\"");
        break;
      case '\\':
        out += QLatin1String("\\\\");
        break;
      case '/':
        out += QLatin1String("\\/");
        break;
      case '\n':
        out += QLatin1String("\\n");
        break;
      case '\r':
        out += QLatin1String("\\r");
        break;
      case '\t':
        out += QLatin1String("\\t");
        break;
      case '\b':
        out += QLatin1String("\\b");
        break;
      case '\f':
        out += QLatin1String("\\f");
        break;
      default:
        if (c.unicode() < 0x20) {
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  out += QLatin1Char('"');
}

void write(QString& out, const QJsonValue& v, int depth) {
  // At depth 1 members get four spaces and the closing bracket two, level with the line that
  // opened it.
  const QString indent(2 * (depth + 1), QLatin1Char(' '));
  const QString closing(2 * depth, QLatin1Char(' '));
  switch (v.type()) {
    case QJsonValue::Object: {
      const QJsonObject o = v.toObject();  // iterates in sorted key order
      if (o.isEmpty()) {
        // An empty container keeps a blank line between its brackets, and the closing one is still
        // indented.
        out += QLatin1String("{\n\n") + closing + QLatin1Char('}');
        return;
      }
      out += QLatin1String("{\n");
      for (auto it = o.begin(); it != o.end(); ++it) {
        if (it != o.begin()) out += QLatin1String(",\n");
        out += indent;
        quote(out, it.key());
        out += QLatin1String(" : ");
        write(out, it.value(), depth + 1);
      }
      out += QLatin1Char('\n') + closing + QLatin1Char('}');
      return;
    }
    case QJsonValue::Array: {
      const QJsonArray a = v.toArray();
      if (a.isEmpty()) {
        out += QLatin1String("[\n\n") + closing + QLatin1Char(']');
        return;
      }
      out += QLatin1String("[\n");
      for (qsizetype i = 0; i < a.size(); ++i) {
        if (i) out += QLatin1String(",\n");
        out += indent;
        write(out, a.at(i), depth + 1);
      }
      out += QLatin1Char('\n') + closing + QLatin1Char(']');
      return;
    }
    case QJsonValue::String:
      quote(out, v.toString());
      return;
    case QJsonValue::Bool:
      out += v.toBool() ? QLatin1String("true") : QLatin1String("false");
      return;
    case QJsonValue::Double: {
      const double d = v.toDouble();
      // The minimum is the marker for no exact integer: 3.0 prints as 3, while 0.5 goes on to the
      // branch below, as would the minimum itself.
      const qint64 i = v.toInteger(std::numeric_limits<qint64>::min());
      if (i != std::numeric_limits<qint64>::min()) {
        out += QString::number(i);
      } else if (std::isfinite(d)) {
        out += QString::number(d, 'g', QLocale::FloatingPointShortest);
      } else {
        // JSON has no form for NaN or infinity.
        out += QLatin1String("null");
      }
      return;
    }
    default:
      out += QLatin1String("null");
  }
}

}  // namespace

QString prettySortedJson(const QJsonValue& value) {
  QString out;
  write(out, value, 0);
  return out;
}

}  // namespace dorv
