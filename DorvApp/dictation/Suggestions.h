// Learned corrections waiting for the user: the pair type the edit observer
// reports and the file suggestions.json that keeps the pairs across launches
// (in the configuration directory, owner-only, written atomically). The
// core knows nothing of them. Main thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace dorv {

// A piece of inserted text (`from`) and what the user replaced it with.
struct Suggestion {
  QString from;
  QString to;

  // The two texts joined by U+0001, as for hotword rules.
  QString id() const { return from + QChar(0x0001) + to; }
  bool operator==(const Suggestion&) const = default;
};

// The list holds an element with both texts equal to these.
bool contains(const std::vector<Suggestion>& list, const QString& from, const QString& to);

// The most the list keeps after a save; the reader takes any number.
inline constexpr size_t kMaxSuggestions = 50;

// The configuration directory the core uses: $DORV_CONFIG_DIR when the
// variable is set (even empty), else ~/.dorv with the user's home from the
// password database. Computed anew on every call.
QString configDirectory();
// The same directory for people to read: the home shown as "~".
QString configDirectoryText();
// suggestions.json in the configuration directory.
QString suggestionsPath();

// The list as the file holds it: one array of {"from","to"} objects,
// pretty-printed with sorted keys.
QByteArray encodeSuggestions(const std::vector<Suggestion>& list);
// A JSON array of objects with text members `from` and `to` (other members
// are ignored); none when the text is anything else.
std::optional<std::vector<Suggestion>> decodeSuggestions(const QByteArray& json);

// None when the file is missing, unreadable or malformed.
std::optional<std::vector<Suggestion>> readSuggestionsFile(const QString& path);
// Creates the directory, replaces the file atomically and makes it
// owner-only. Says whether the content was written.
bool writeSuggestionsFile(const QString& path, const std::vector<Suggestion>& list);

}  // namespace dorv
