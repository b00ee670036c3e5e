// The shell's diagnostics: "[dorv] " lines on standard error, each written
// in one piece so that lines from several threads never interleave.
#pragma once

#include <QString>
#include <functional>
#include <string_view>

namespace dorv {

// "[dorv] " + message + line feed, UTF-8, one write to standard error.
void stderrLog(const QString& message);
void stderrLog(std::string_view message);
inline void stderrLog(const char* message) { stderrLog(std::string_view(message)); }

// A log line of a facility that writes its own prefix (or none): the text
// as one line on standard error, in one write.
void systemLog(const QString& text);

// A line of the command-line modes' trail on standard output, flushed at
// once (tests capture standard output).
void printLine(const QString& text);

// Tests catch what would go to standard error. An empty sink restores it.
using LogSink = std::function<void(std::string_view line)>;
void setLogSinkForTests(LogSink sink);

}  // namespace dorv
