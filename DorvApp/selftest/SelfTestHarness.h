// What the self-test modes share beyond the delegate: the test log, the engine guard's verdict, the figures some modes
// print (resident memory, the machine's IPv4 addresses, the grants' words, a WAV's length) and the one conversion of a
// mode's time-out into a timer's delay. The delegate operations built on them (the guard itself, the endings, synthetic
// keys) are in AppDelegate.h. Main thread only, but for the pure functions.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <span>

#include "platform/AccessChecks.h"

struct ifaddrs;

namespace dorv::platform {
class Scheduler;
}

namespace dorv::selftest {

inline constexpr const char* kTestLogPath = "/tmp/dorv-test.log";

// "true" or "false", as the modes' lines print a flag.
inline QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Appends one line to the test log; a failure never changes a verdict.
void appendTestLog(const QString& line);

// The engine guard: the three lines to print before ending with status 1
// when the diagnosis says SenseVoice is not ready, whichever engine is
// active; none when a mode may run (no engine line counts as ready).
std::optional<QStringList> engineGuardLines(const QString& tag, const QString& diagnosis);

// The process's resident memory in megabytes; 0 when it cannot be read.
double residentMegabytes();

// The numeric IPv4 addresses of the interfaces that are up and not
// loopback, each once, in the order of the list.
QStringList lanIPv4Addresses();
QStringList lanIPv4Addresses(const ifaddrs* list);

// "麦克风=已授权" and so on, one per grant asked.
QStringList permissionStatusWords(platform::AccessChecks& grants, std::span<const platform::Permission> which);

// A WAV file's length in seconds, from its header (sample frames ÷ rate);
// none when the file is missing or its header cannot be read.
std::optional<double> wavDurationSeconds(const QString& path);

// The longest delay a timer holds (its interval is a whole number of
// milliseconds in 32 bits).
inline constexpr double kLongestDelay = 2147483.0;
// A mode's time-out in seconds as a timer's delay: negative and NaN fire
// at once, anything above the longest delay waits that long.
double modeDelay(double seconds);

// Runs the event loop in slices of `slice` seconds until `done` answers true
// (true) or `clock` reaches `deadline`, in its seconds (false). A mode that
// waits for the core must keep the loop running: its events reach the
// handlers only through it.
bool waitUntil(const std::function<bool()>& done, const platform::Scheduler& clock, double deadline, double slice);

}  // namespace dorv::selftest
