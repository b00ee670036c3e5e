// JSON written the way the report files of this system look: keys sorted,
// two-space indentation, " : " between key and value, "/" escaped as "\/",
// other characters as they are.
#pragma once

#include <QJsonValue>
#include <QString>

namespace dorv {

QString prettySortedJson(const QJsonValue& value);

}  // namespace dorv
