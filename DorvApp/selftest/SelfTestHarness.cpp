/*
 * Supplies the shared groundwork of the self-test modes in two layers: free functions that work
 * out a figure or a verdict, and delegate members that end the process, post keys or start timers.
 * requireRealEngine joins the layers: it fetches the core's diagnosis, lets engineGuardLines judge
 * it, prints the lines that come back and asks testModes to exit. The free functions report
 * trouble through their return value, as 0, an empty list or no value. An exit request may return
 * to its caller, as it does in the tests, so a mode must stop when the guard answers false.
 */
#include "selftest/SelfTestHarness.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QPointer>
#include <cmath>

#include "AppDelegate.h"
#include "Log.h"
#include "Permissions.h"
#include "SharedTmpFile.h"

namespace dorv::selftest {

void appendTestLog(const QString& line) { appendLineToSharedTmpFile(QString::fromUtf8(kTestLogPath), line); }

// From "引擎：sense（SenseVoice 就绪=false / Qwen3 就绪=true）" the cut at "（" leaves "SenseVoice 就绪=false
// / Qwen3 就绪=true）" and the cut at " / " leaves "SenseVoice 就绪=false", so Qwen3's flag cannot
// influence the verdict.
std::optional<QStringList> engineGuardLines(const QString& tag, const QString& diagnosis) {
  QString engineLine;
  for (const QString& line : diagnosis.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (line.startsWith(QStringLiteral("引擎："))) {
      engineLine = line;
      break;
    }
  }
  // The last parenthesised part holds SenseVoice's readiness first.
  const QStringList pieces = engineLine.split(QStringLiteral("（"), Qt::SkipEmptyParts);
  // Without an engine line the list is empty and back() would be invalid. The empty text then
  // passes through the next split, which keeps empty parts, so front() still exists.
  const QString readiness = pieces.isEmpty() ? engineLine : pieces.back();
  const QString sense = readiness.split(QStringLiteral(" / ")).front();
  if (!sense.contains(QStringLiteral("就绪=false"))) return std::nullopt;
  return QStringList{
      tag + QStringLiteral(" FAIL 引擎没装好，stub 会造出假文本，所以不跑：") + engineLine,
      QStringLiteral("  修：设置 → 引擎 里下载模型，或 --pull-model sense"),
      QStringLiteral("  只想过流程：DORV_ALLOW_STUB=1 显式放行"),
  };
}

// The second field of statm counts resident pages: 2560 pages of 4096 bytes come out as 10 MB.
double residentMegabytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  bool ok = false;
  // A missing field leaves ok false, so it ends in the same 0 as a field that is not a number.
  const double pages = fields.size() > 1 ? fields[1].toDouble(&ok) : 0;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!ok || pageSize <= 0) return 0;
  return pages * static_cast<double>(pageSize) / 1024.0 / 1024.0;
}

QStringList lanIPv4Addresses(const ifaddrs* list) {
  QStringList out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST formats the address without a name lookup. The sockaddr_in length is right
    // because other families were passed over above.
    if (::getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    const QString text = QString::fromLatin1(host);
    if (text.isEmpty() || out.contains(text)) continue;
    out.push_back(text);
  }
  return out;
}

QStringList lanIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The texts are copied out before the list is freed, so nothing returned points into it.
  QStringList out = lanIPv4Addresses(list);
  ::freeifaddrs(list);
  return out;
}

QStringList permissionStatusWords(platform::AccessChecks& grants, std::span<const platform::Permission> which) {
  QStringList words;
  for (platform::Permission p : which) {
    words.push_back(permissionDisplayName(p) + QLatin1Char('=') + statusWord(grants.status(p)));
  }
  return words;
}

// Walks the chunks without loading the samples: 32000 data bytes in 2-byte frames are 16000
// frames, which at 16000 per second last 1.0 s.
std::optional<double> wavDurationSeconds(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Each byte goes through uchar first, since a signed char of 0x80 or more would smear its sign
  // over the higher bits. The caller makes sure that four bytes exist from `at`.
  const auto le32 = [](const QByteArray& b, qsizetype at) {
    return static_cast<quint32>(static_cast<uchar>(b[at])) | static_cast<quint32>(static_cast<uchar>(b[at + 1])) << 8 |
           static_cast<quint32>(static_cast<uchar>(b[at + 2])) << 16 |
           static_cast<quint32>(static_cast<uchar>(b[at + 3])) << 24;
  };
  const auto le16 = [](const QByteArray& b, qsizetype at) {
    return static_cast<quint32>(static_cast<uchar>(b[at])) | static_cast<quint32>(static_cast<uchar>(b[at + 1])) << 8;
  };
  const auto skip = [&file](qint64 n) { return n == 0 || file.skip(n) == n; };
  const QByteArray riff = file.read(12);
  if (riff.size() != 12 || !riff.startsWith("RIFF") || riff.mid(8, 4) != "WAVE") return std::nullopt;
  quint32 rate = 0, blockAlign = 0;
  // Chunks in file order; the format chunk comes before the data.
  for (;;) {
    const QByteArray head = file.read(8);
    // Running out of chunks without meeting data ends here, which also bounds the loop.
    if (head.size() != 8) return std::nullopt;
    const quint32 size = le32(head, 4);
    const QByteArray id = head.left(4);
    if (id == "fmt ") {
      if (size < 16) return std::nullopt;
      const QByteArray fmt = file.read(16);
      if (fmt.size() != 16) return std::nullopt;
      rate = le32(fmt, 4);
      blockAlign = le16(fmt, 12);
      // Sixteen bytes are already read, so only the extension and the pad byte of an odd size
      // remain: size 18 skips 2, size 17 skips 1 + 1.
      if (!skip(static_cast<qint64>(size) - 16 + (size & 1))) return std::nullopt;
    } else if (id == "data") {
      // Catches data that comes before any format chunk as well as zero fields, either of which
      // would divide by zero below.
      if (rate == 0 || blockAlign == 0) return std::nullopt;
      // A header written before the length was known may claim more than
      // the file holds: what is there counts.
      const qint64 present = file.size() - file.pos();
      const qint64 bytes = std::min<qint64>(size, std::max<qint64>(present, 0));
      // The integer division drops an incomplete last frame: 5 bytes in 2-byte frames count as 2.
      return static_cast<double>(bytes / blockAlign) / rate;
    } else if (!skip(static_cast<qint64>(size) + (size & 1))) {
      return std::nullopt;
    }
  }
}

double modeDelay(double seconds) {
  // NaN needs its own test: it fails every ordering comparison, and std::min would hand it back
  // unchanged.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  return std::min(seconds, kLongestDelay);
}

}  // namespace dorv::selftest

namespace dorv {

bool AppDelegate::requireRealEngine(const QString& tag) {
  // Only the variable's presence counts, and the core is not asked for a diagnosis when it is set.
  if (qEnvironmentVariableIsSet("DORV_ALLOW_STUB")) return true;
  const QString diagnosis = core ? core->diagnose().value_or(QString()) : QString();
  const std::optional<QStringList> lines = selftest::engineGuardLines(tag, diagnosis);
  if (!lines) return true;
  for (const QString& line : *lines) printLine(line);
  testModes->exitProcess(1);
  return false;
}

void AppDelegate::dropCore() {
  // The handler is cleared first, so that an event raised while the core is being destroyed has
  // nowhere to go.
  if (core) core->onEvent = nullptr;
  core.reset();
}

void AppDelegate::exitDroppingCore(bool ok) {
  dropCore();
  testModes->exitProcess(ok ? 0 : 1);
}

void AppDelegate::exitZero() { testModes->exitProcess(0); }

void AppDelegate::postFlagsChanged(platform::KeyCode key, bool down) {
  platform::KeySynth& keys = *setup_.desktop->keySynth;
  if (!keys.canPost()) return;
  // A press carries the key's own modifier bit and a release carries none, as the flags stand
  // after each change.
  keys.postKey(key, down, down ? platform::modifierOf(key) : 0);
}

void AppDelegate::tapKey(platform::KeyCode key) {
  platform::KeySynth& keys = *setup_.desktop->keySynth;
  // A press that was not posted schedules no release.
  if (!keys.canPost() || !keys.postKey(key, true, 0)) return;
  // The delegate may be gone when the timer fires, so the task holds a weak pointer and looks the
  // key synth up again instead of keeping the reference.
  const QPointer<AppDelegate> weak(this);
  setup_.desktop->scheduler->after(0.05, this, [weak, key] {
    if (weak) weak->setup_.desktop->keySynth->postKey(key, false, 0);
  });
}

platform::Scheduler::TimerId AppDelegate::afterModeDelay(double seconds, std::function<void()> task) {
  return setup_.desktop->scheduler->after(selftest::modeDelay(seconds), this, std::move(task));
}

}  // namespace dorv
