/*
 * Ends each stderrLog() and systemLog() message with a line feed and hands it either to the test
 * sink or to standard error. The sink is called under its mutex, so it must not log itself.
 */
#include "Log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace dorv {
namespace {

std::mutex sinkMutex;
LogSink& sink() {
  static LogSink s;
  return s;
}

void writeLine(std::string line) {
  line.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sink()) {
      sink()(line);
      return;
    }
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write() may take only part of the line, so the loop goes on from there; errors other than
    // EINTR drop the rest, as there is nowhere to report them.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void printLine(const QString& text) {
  std::fputs(text.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void stderrLog(std::string_view message) { writeLine("[dorv] " + std::string(message)); }

void stderrLog(const QString& message) {
  const QByteArray utf8 = message.toUtf8();
  stderrLog(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

void systemLog(const QString& text) { writeLine(text.toUtf8().toStdString()); }

void setLogSinkForTests(LogSink s) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  sink() = std::move(s);
}

}  // namespace dorv
