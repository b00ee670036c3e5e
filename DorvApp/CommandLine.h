// The command line as the launch reads it: the recognised options, the
// option sets that skip the single-instance lock, switch the core into test
// mode or make insertion a dry run, and the readers of the few values the
// launch uses itself. Arguments are the process arguments, program first.
// Pure functions; the launch calls them on the main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace dorv::cli {

using OptionList = std::span<const char* const>;

extern const std::array<const char*, 51> knownOptions;
extern const std::array<const char*, 34> lockFreeOptions;
extern const std::array<const char*, 15> testModeOptions;
extern const std::array<const char*, 7> dryRunOptions;

// The hint printed after an unrecognised option.
inline constexpr const char* kUnknownOptionHint =
    "可用参数见 README 的「自测命令」；看版本用 --version，看诊断用 --diagnose。";

// The first argument after the program that begins with "--" and is neither
// a known option nor a known option followed by "=".
std::optional<QString> firstUnknownOption(const QStringList& args);

// Some argument equals one of `options` or begins with one of them and "=".
bool containsAnyOption(const QStringList& args, OptionList options);
// Some argument is exactly one of `options`.
bool argumentsContainAny(const QStringList& args, OptionList options);
// Exact presence of one option.
bool has(const QStringList& args, const char* option);

// The argument right after the first `option`, whatever it looks like.
std::optional<QString> valueAfter(const QStringList& args, const char* option);

bool hasShowSettingsTab(const QStringList& args);
std::optional<QString> showSettingsArgument(const QStringList& args);
// The text after "--show-settings=" of the first such argument.
std::optional<QString> showSettingsTabName(const QStringList& args);

// Whole decimal number: optional sign, digits, nothing else, in range.
std::optional<int64_t> parseInteger(const QString& text);

std::optional<int32_t> micTestSeconds(const QStringList& args);
// The wizard's first page, clamped to 0...4.
std::optional<int> onboardingStepArgument(const QStringList& args);

// The two lines of --version and --help.
QString versionText(const QString& version);

// --- which mode runs ---

// Every mode the launch hands the process to, in the launch's order.
enum class Mode {
  selfTest,
  micTest,
  askPermissions,
  injectPaste,
  sleepTest,
  injectTest,
  permCheck,
  voiceState,
  voiceEnrollWav,
  voiceClear,
  decodeWav,
  soak,
  fallbackTest,
  degradeTest,
  settingsLiveTest,
  segmentTest,
  baseline,
  bench,
  diagnose,
  printLast,
  dumpConfig,
  privacyTest,
  onboardingSelftest,
  simulate,
  hotkeySelftest,
  lanLog,
  lanInfo,
  lanServe,
  contract,
  acceptance,
  acceptanceSynthetic,
  pullModel,
  verifyTest,
  typeEventTest,
  editObserveTest,
  selectionTest,
  demoPalette,
  slotTest,
  doubleTapTest,
  singleTapTest,
  demoOverlay,
};

// Before the interactive set-up (the core exists, nothing else does), or
// after it (the model, the status menu and the event routing exist).
enum class ModeGroup { beforeInteractive, afterInteractive };

// What a mode reads after its option. A mode whose values are missing does
// not run; the launch goes on as if its option were absent.
enum class Values {
  none,
  one,          // the next argument, whatever it looks like
  optionalOne,  // runs without it too
  two,          // the next two arguments
  seconds,      // a 32-bit whole number
};

struct ModeEntry {
  const char* option;
  Mode mode;
  Values values;
  ModeGroup group;
  bool orderGoesOn;  // the mode starts and lets the launch continue
  bool needsDesktop;
};

// The modes in the order the launch tests them.
extern const std::array<ModeEntry, 41> modeTable;

struct PlannedMode {
  const ModeEntry* entry = nullptr;
  QStringList values;
  Mode mode() const { return entry->mode; }
  ModeGroup group() const { return entry->group; }
};

// What the command line asks of the launch, decided once from the
// arguments alone.
struct LaunchPlan {
  bool skipLock = false;  // --self-test or a lock-free option
  bool testMode = false;  // right after the core is made
  bool dryRun = false;    // right after the core is made
  // Recorded before the first group runs.
  bool bench = false, diagnose = false, dumpConfig = false, showSettings = false;
  // Recorded in the second group, which then makes insertion a dry run.
  bool hotkeySelfTest = false;
  // The modes that run, in order; only the last may end the order.
  std::vector<PlannedMode> modes;

  // The mode that takes the process, if any (the last planned one when it
  // does not let the order go on).
  const PlannedMode* finalMode() const;
  bool runs(Mode m) const;
};

LaunchPlan planLaunch(const QStringList& args);

// The plan ends in a mode that needs no desktop, and every mode before it
// needs none either: such a command line runs without a display.
bool runsWithoutDesktop(const LaunchPlan& plan);

// Variables the planned modes set for the core and the shell. The launch
// sets them before the core exists: the core's reader and the shell's
// writer use different locks, and setting one can move the environment
// under a reader.
std::vector<std::pair<QByteArray, QByteArray>> modeEnvironment(const LaunchPlan& plan);

}  // namespace dorv::cli
