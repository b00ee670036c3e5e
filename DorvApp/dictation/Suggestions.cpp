/*
 * Works out where the pairs are stored and moves them between memory and JSON on disk. The
 * location is computed from the environment variable or the recorded home, while the read and
 * write functions take whatever path the caller passes. Writing encodes the list, creates the
 * directory and swaps in a finished file; reading hands the bytes to a strict decoder. No state is
 * kept here, and neither the size limit nor the removal of repeats is applied.
 */
#include "dictation/Suggestions.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>

#include "JsonText.h"

namespace dorv {
namespace {

QString homeDirectory() {
  // The user's home as the system records it, not $HOME.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return QFile::decodeName(pw->pw_dir);
  }
  // Reached when the password database has no entry or an empty home for this user; on Unix, Qt
  // then goes by $HOME.
  return QDir::homePath();
}

}  // namespace

bool contains(const std::vector<Suggestion>& list, const QString& from, const QString& to) {
  return std::any_of(list.begin(), list.end(), [&](const Suggestion& s) { return s.from == from && s.to == to; });
}

QString configDirectory() {
  return qEnvironmentVariableIsSet("DORV_CONFIG_DIR") ? qEnvironmentVariable("DORV_CONFIG_DIR")
                                                      : homeDirectory() + QStringLiteral("/.dorv");
}

QString configDirectoryText() {
  const QString dir = QDir::cleanPath(QDir(configDirectory()).absolutePath());
  const QString home = QDir::cleanPath(homeDirectory());
  // The added slash makes the match end at a path component: with home /home/u, /home/u/.dorv
  // becomes ~/.dorv, but /home/u-other stays whole. A home of "/" is left out because every
  // absolute path begins with it.
  if (home != QLatin1String("/") && dir.startsWith(home + QLatin1Char('/'))) {
    return QStringLiteral("~") + dir.mid(home.size());
  }
  return dir;
}

QString suggestionsPath() { return QDir(configDirectory()).filePath(QStringLiteral("suggestions.json")); }

QByteArray encodeSuggestions(const std::vector<Suggestion>& list) {
  QJsonArray array;
  for (const Suggestion& s : list) {
    array.append(QJsonObject{{QStringLiteral("from"), s.from}, {QStringLiteral("to"), s.to}});
  }
  return prettySortedJson(array).toUtf8();
}

std::optional<std::vector<Suggestion>> decodeSuggestions(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  std::vector<Suggestion> out;
  for (const QJsonValue& v : doc.array()) {
    const QJsonObject o = v.toObject();
    const QJsonValue from = o.value(QStringLiteral("from")), to = o.value(QStringLiteral("to"));
    // One bad element rejects the whole list, so a caller never gets part of a file.
    if (!v.isObject() || !from.isString() || !to.isString()) return std::nullopt;
    out.push_back({from.toString(), to.toString()});
  }
  return out;
}

std::optional<std::vector<Suggestion>> readSuggestionsFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return decodeSuggestions(file.readAll());
}

bool writeSuggestionsFile(const QString& path, const std::vector<Suggestion>& list) {
  const QByteArray bytes = encodeSuggestions(list);
  QDir().mkpath(QFileInfo(path).absolutePath());
  // Learned text can be private: owner-only from the start, and again after
  // the rename for a file left from before.
  const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  QSaveFile file(path);
  bool written = false;
  if (file.open(QIODevice::WriteOnly)) {
    file.setPermissions(ownerOnly);
    // After a short write commit() is skipped, and QSaveFile drops its temporary file and leaves
    // the old one in place.
    written = file.write(bytes) == bytes.size() && file.commit();
  }
  QFile::setPermissions(path, ownerOnly);
  return written;
}

}  // namespace dorv
