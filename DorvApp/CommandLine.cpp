/*
 * Turns the argument list into a `LaunchPlan`: the modes to run with their values, and the flags
 * start-up needs. The flags come from matching the raw arguments against lists of names, while the
 * modes come from `planLaunch` walking `modeTable` in the table's order, not the user's, until it
 * takes a mode that ends the sequence. `runsWithoutDesktop` and `modeEnvironment` then work from
 * the finished plan. The matching helpers differ in whether they accept `--option=value`, so the
 * helper chosen for an option decides which spellings work. The functions compute and return;
 * starting modes and setting variables is left to the caller.
 */
#include "CommandLine.h"

#include <algorithm>
#include <limits>

namespace dorv::cli {

// `firstUnknownOption` accepts what is listed here and reports the rest, so an option added to
// `modeTable` needs a line here as well. The array size must follow: too small does not compile,
// and too large leaves a null pointer at the end.
const std::array<const char*, 51> knownOptions{
    "--self-test",
    "--mic-test",
    "--diagnose",
    "--dump-config",
    "--print-last",
    "--show-settings",
    "--demo-overlay",
    "--overlay-solid",
    "--hotkey-selftest",
    "--perm-check",
    "--ask-permissions",
    "--no-permission-prompt",
    "--inject-paste",
    "--inject-test",
    "--inject-global",
    "--type-event-test",
    "--verify-test",
    "--edit-observe-test",
    "--decode-wav",
    "--soak",
    "--segment-test",
    "--voice-state",
    "--voice-enroll-wav",
    "--voice-clear",
    "--pull-model",
    "--bench",
    "--sleep-test",
    "--baseline",
    "--contract",
    "--acceptance",
    "--acceptance-synthetic",
    "--double-tap-test",
    "--single-tap-test",
    "--simulate",
    "--lan-serve",
    "--lan-info",
    "--lan-log",
    "--fallback-test",
    "--privacy-test",
    "--degrade-test",
    "--perm-report",
    "--settings-live-test",
    "--selection-test",
    "--replace",
    "--demo-palette",
    "--slot-test",
    "--onboarding",
    "--onboarding-step",
    "--onboarding-selftest",
    "--version",
    "--help",
};

// An option here sets `skipLock`. The list is matched with `containsAnyOption`, so the assigned
// form counts too: `--onboarding-step=2` is enough.
const std::array<const char*, 34> lockFreeOptions{
    "--self-test",
    "--simulate",
    "--acceptance",
    "--acceptance-synthetic",
    "--decode-wav",
    "--diagnose",
    "--dump-config",
    "--mic-test",
    "--soak",
    "--bench",
    "--segment-test",
    "--verify-test",
    "--type-event-test",
    "--double-tap-test",
    "--single-tap-test",
    "--edit-observe-test",
    "--sleep-test",
    "--hotkey-selftest",
    "--baseline",
    "--print-last",
    "--voice-state",
    "--voice-enroll-wav",
    "--voice-clear",
    "--pull-model",
    "--settings-live-test",
    "--fallback-test",
    "--privacy-test",
    "--degrade-test",
    "--contract",
    "--lan-serve",
    "--lan-info",
    "--lan-log",
    "--onboarding-step",
    "--onboarding-selftest",
};

// Sets `testMode`, matched by exact spelling. `--soak` counts and `--soak=1` does not, although
// the latter still matches the lock-free list above.
const std::array<const char*, 15> testModeOptions{
    "--self-test",
    "--decode-wav",
    "--soak",
    "--bench",
    "--mic-test",
    "--segment-test",
    "--verify-test",
    "--type-event-test",
    "--double-tap-test",
    "--single-tap-test",
    "--edit-observe-test",
    "--acceptance",
    "--acceptance-synthetic",
    "--simulate",
    "--onboarding-selftest",
};

// A subset of the test modes, matched in the same exact way, so `dryRun` implies `testMode`.
// `--acceptance-synthetic` is a test mode but not a dry run.
const std::array<const char*, 7> dryRunOptions{
    "--mic-test", "--decode-wav", "--soak", "--bench", "--simulate", "--acceptance", "--onboarding-selftest",
};

namespace {

// True for the bare option or the option followed directly by `=`: for `--bench`, `--bench=3`
// matches and `--benchmark` does not. The size comparison keeps the index in the last test inside
// the string.
bool equalsOrAssigns(const QString& arg, const char* option) {
  const QLatin1String name(option);
  if (arg == name) return true;
  return arg.size() > name.size() && arg.startsWith(name) && arg[name.size()] == QLatin1Char('=');
}

// The `=` is part of the prefix, so the bare `--show-settings` does not match and has to be tested
// separately.
const QLatin1String kShowSettingsPrefix("--show-settings=");
const QLatin1String kOnboardingStepPrefix("--onboarding-step=");

}  // namespace

// Starts at 1 to skip the program name. Arguments without two leading dashes pass as values, which
// includes single-dash ones; a value that does begin with `--` is checked like an option.
std::optional<QString> firstUnknownOption(const QStringList& args) {
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (!a.startsWith(QLatin1String("--"))) continue;
    const bool known =
        std::any_of(knownOptions.begin(), knownOptions.end(), [&](const char* o) { return equalsOrAssigns(a, o); });
    if (!known) return a;
  }
  return std::nullopt;
}

// Accepts `--option=value` as well as the bare option, unlike `argumentsContainAny`.
bool containsAnyOption(const QStringList& args, OptionList options) {
  return std::any_of(args.begin(), args.end(), [&](const QString& a) {
    return std::any_of(options.begin(), options.end(), [&](const char* o) { return equalsOrAssigns(a, o); });
  });
}

bool argumentsContainAny(const QStringList& args, OptionList options) {
  return std::any_of(args.begin(), args.end(), [&](const QString& a) {
    return std::any_of(options.begin(), options.end(), [&](const char* o) { return a == QLatin1String(o); });
  });
}

bool has(const QStringList& args, const char* option) { return args.contains(QLatin1String(option)); }

// Takes whatever follows the first occurrence, even another option: `--mic-test --bench` gives
// `--bench`. Returns nothing when the option is absent or is the last argument.
std::optional<QString> valueAfter(const QStringList& args, const char* option) {
  const qsizetype i = args.indexOf(QLatin1String(option));
  if (i < 0 || i + 1 >= args.size()) return std::nullopt;
  return args[i + 1];
}

bool hasShowSettingsTab(const QStringList& args) {
  return std::any_of(args.begin(), args.end(), [](const QString& a) { return a.startsWith(kShowSettingsPrefix); });
}

std::optional<QString> showSettingsArgument(const QStringList& args) {
  for (const QString& a : args) {
    if (a.startsWith(kShowSettingsPrefix)) return a;
  }
  return std::nullopt;
}

// `--show-settings=x` gives `x`. With nothing after the `=` the result is an empty string, which
// differs from the nullopt for an absent argument.
std::optional<QString> showSettingsTabName(const QStringList& args) {
  std::optional<QString> a = showSettingsArgument(args);
  if (!a) return std::nullopt;
  return a->mid(kShowSettingsPrefix.size());
}

// Accepts an optional sign followed by ASCII digits and nothing else: no spaces, no separators. An
// empty text, a lone sign or a number outside 64 bits gives nullopt.
std::optional<int64_t> parseInteger(const QString& text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    // Checks before multiplying, as signed overflow is undefined. Division rounds towards zero,
    // which gives the exact bound: with value -922337203685477580, digit 8 passes and lands on the
    // minimum, while for digit 9 the bound is -922337203685477579 and the number is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign and accepted with one.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<int32_t> micTestSeconds(const QStringList& args) {
  const std::optional<QString> v = valueAfter(args, "--mic-test");
  if (!v) return std::nullopt;
  const std::optional<int64_t> n = parseInteger(*v);
  // Checks the range before the cast, which would otherwise change the number. A negative value or
  // zero still gets through; the caller has to deal with it.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*n);
}

// The value given as a separate argument wins. The `=` form is looked at when there is none, so a
// following argument that is not a number gives nullopt even if a good `=` form is also present.
std::optional<int> onboardingStepArgument(const QStringList& args) {
  std::optional<QString> text = valueAfter(args, "--onboarding-step");
  if (!text) {
    for (const QString& a : args) {
      if (a.startsWith(kOnboardingStepPrefix)) {
        text = a.mid(kOnboardingStepPrefix.size());
        break;
      }
    }
  }
  if (!text) return std::nullopt;
  const std::optional<int64_t> n = parseInteger(*text);
  if (!n) return std::nullopt;
  // An out-of-range number is pulled to the nearest step instead of refused: 9 becomes 4 and -1
  // becomes 0.
  return static_cast<int>(std::clamp<int64_t>(*n, 0, 4));
}

QString versionText(const QString& version) {
  return QStringLiteral("Dorv ") + version + QLatin1Char('\n') +
         QStringLiteral("自测：--self-test / --acceptance / --decode-wav <wav> / --diagnose（完整列表见 README）");
}

}  // namespace dorv::cli

namespace dorv::cli {

namespace {
constexpr ModeGroup kBefore = ModeGroup::beforeInteractive;
constexpr ModeGroup kAfter = ModeGroup::afterInteractive;
// These fill `orderGoesOn`: after a `kGoesOn` mode `planLaunch` keeps looking for further modes,
// and a `kEnds` mode is the last one taken.
constexpr bool kGoesOn = true, kEnds = false;
constexpr bool kDesktop = true, kHeadless = false;
}  // namespace

// The row order is the priority. `--bench --self-test` runs the self-test alone, because its row
// comes first and ends the plan, whereas `--degrade-test --simulate a.wav` plans both. Rows of the
// group before the interactive set-up stand ahead of those after it; a new row has to keep to
// that. Plans hold pointers to these rows.
const std::array<ModeEntry, 41> modeTable{{
    {"--self-test", Mode::selfTest, Values::none, kBefore, kEnds, kHeadless},
    {"--mic-test", Mode::micTest, Values::seconds, kBefore, kEnds, kHeadless},
    {"--ask-permissions", Mode::askPermissions, Values::none, kBefore, kEnds, kDesktop},
    {"--inject-paste", Mode::injectPaste, Values::one, kBefore, kEnds, kDesktop},
    {"--sleep-test", Mode::sleepTest, Values::none, kBefore, kEnds, kDesktop},
    {"--inject-test", Mode::injectTest, Values::none, kBefore, kEnds, kDesktop},
    {"--perm-check", Mode::permCheck, Values::none, kBefore, kEnds, kDesktop},
    {"--voice-state", Mode::voiceState, Values::none, kBefore, kEnds, kHeadless},
    {"--voice-enroll-wav", Mode::voiceEnrollWav, Values::one, kBefore, kEnds, kHeadless},
    {"--voice-clear", Mode::voiceClear, Values::none, kBefore, kEnds, kHeadless},
    {"--decode-wav", Mode::decodeWav, Values::one, kBefore, kEnds, kHeadless},
    {"--soak", Mode::soak, Values::two, kBefore, kEnds, kHeadless},
    {"--fallback-test", Mode::fallbackTest, Values::one, kBefore, kEnds, kDesktop},
    {"--degrade-test", Mode::degradeTest, Values::none, kBefore, kGoesOn, kDesktop},
    {"--settings-live-test", Mode::settingsLiveTest, Values::none, kBefore, kEnds, kDesktop},
    {"--segment-test", Mode::segmentTest, Values::none, kBefore, kEnds, kHeadless},
    {"--baseline", Mode::baseline, Values::none, kBefore, kEnds, kHeadless},
    {"--bench", Mode::bench, Values::none, kBefore, kEnds, kHeadless},
    {"--diagnose", Mode::diagnose, Values::none, kBefore, kEnds, kHeadless},
    {"--print-last", Mode::printLast, Values::none, kBefore, kEnds, kHeadless},
    {"--dump-config", Mode::dumpConfig, Values::none, kBefore, kEnds, kHeadless},
    // The privacy test reads the status menu, which the set-up makes.
    {"--privacy-test", Mode::privacyTest, Values::one, kAfter, kEnds, kDesktop},
    {"--onboarding-selftest", Mode::onboardingSelftest, Values::none, kAfter, kGoesOn, kDesktop},
    {"--simulate", Mode::simulate, Values::one, kAfter, kEnds, kDesktop},
    {"--hotkey-selftest", Mode::hotkeySelftest, Values::none, kAfter, kGoesOn, kDesktop},
    {"--lan-log", Mode::lanLog, Values::none, kAfter, kEnds, kHeadless},
    {"--lan-info", Mode::lanInfo, Values::none, kAfter, kEnds, kHeadless},
    {"--lan-serve", Mode::lanServe, Values::optionalOne, kAfter, kEnds, kHeadless},
    {"--contract", Mode::contract, Values::none, kAfter, kEnds, kHeadless},
    {"--acceptance", Mode::acceptance, Values::none, kAfter, kEnds, kDesktop},
    {"--acceptance-synthetic", Mode::acceptanceSynthetic, Values::optionalOne, kAfter, kEnds, kDesktop},
    {"--pull-model", Mode::pullModel, Values::one, kAfter, kEnds, kHeadless},
    {"--verify-test", Mode::verifyTest, Values::none, kAfter, kEnds, kDesktop},
    {"--type-event-test", Mode::typeEventTest, Values::none, kAfter, kGoesOn, kDesktop},
    {"--edit-observe-test", Mode::editObserveTest, Values::none, kAfter, kEnds, kDesktop},
    {"--selection-test", Mode::selectionTest, Values::none, kAfter, kEnds, kDesktop},
    {"--demo-palette", Mode::demoPalette, Values::none, kAfter, kEnds, kDesktop},
    {"--slot-test", Mode::slotTest, Values::none, kAfter, kGoesOn, kDesktop},
    {"--double-tap-test", Mode::doubleTapTest, Values::none, kAfter, kEnds, kDesktop},
    {"--single-tap-test", Mode::singleTapTest, Values::none, kAfter, kEnds, kDesktop},
    {"--demo-overlay", Mode::demoOverlay, Values::none, kAfter, kEnds, kDesktop},
}};

namespace {

// The values of `entry` on this command line, or none when its mode cannot
// run for want of them.
std::optional<QStringList> valuesOf(const QStringList& args, const ModeEntry& entry) {
  // The search starts after the program name and needs the exact spelling, so an option written
  // with `=` selects no mode.
  const qsizetype at = args.indexOf(QLatin1String(entry.option), 1);
  if (at < 1) return std::nullopt;
  const QStringList after = args.mid(at + 1);
  switch (entry.values) {
    case Values::none:
      return QStringList{};
    case Values::one:
      if (after.isEmpty()) return std::nullopt;
      return after.mid(0, 1);
    case Values::optionalOne:
      // `mid` on an empty list returns an empty list, so the mode runs with or without the value.
      return after.mid(0, 1);
    case Values::two:
      if (after.size() < 2) return std::nullopt;
      return after.mid(0, 2);
    case Values::seconds:
      // `micTestSeconds` looks for `--mic-test` itself and ignores `entry.option`, so this kind of
      // value fits that row alone. A text that is not a number, as in `--mic-test abc`, keeps the
      // mode from running.
      if (!micTestSeconds(args)) return std::nullopt;
      return after.mid(0, 1);
  }
  return std::nullopt;
}

}  // namespace

// Returns nullptr when no mode was planned or the last one lets start-up continue. Looking at the
// last is enough, since `planLaunch` adds nothing after a mode that ends. The pointer is into
// `modes` and is valid as long as that vector is unchanged.
const PlannedMode* LaunchPlan::finalMode() const {
  if (modes.empty() || modes.back().entry->orderGoesOn) return nullptr;
  return &modes.back();
}

bool LaunchPlan::runs(Mode m) const {
  return std::any_of(modes.begin(), modes.end(), [m](const PlannedMode& p) { return p.mode() == m; });
}

LaunchPlan planLaunch(const QStringList& args) {
  LaunchPlan plan;
  const bool selfTest = has(args, "--self-test");
  plan.skipLock = selfTest || containsAnyOption(args, lockFreeOptions);
  plan.testMode = argumentsContainAny(args, testModeOptions);
  plan.dryRun = argumentsContainAny(args, dryRunOptions);
  // These flags report what was typed, not what will run: `--self-test --bench` sets `bench`
  // although the plan holds the self-test alone.
  plan.bench = has(args, "--bench");
  plan.diagnose = has(args, "--diagnose");
  plan.dumpConfig = has(args, "--dump-config");
  plan.showSettings = has(args, "--show-settings") || hasShowSettingsTab(args);
  plan.hotkeySelfTest = has(args, "--hotkey-selftest");
  for (const ModeEntry& entry : modeTable) {
    std::optional<QStringList> values = valuesOf(args, entry);
    // A mode lacking its value is passed over and the search goes on: with `--bench --decode-wav`
    // the decoding has no file, so the benchmark further down the table is planned.
    if (!values) continue;
    plan.modes.push_back({&entry, std::move(*values)});
    if (!entry.orderGoesOn) break;
  }
  return plan;
}

// Without a final mode the interactive program goes on, so the answer is no. One earlier mode that
// needs the desktop is enough to say no as well: `--degrade-test --bench` ends in a headless mode
// but still needs it.
bool runsWithoutDesktop(const LaunchPlan& plan) {
  if (!plan.finalMode()) return false;
  return std::none_of(plan.modes.begin(), plan.modes.end(), [](const PlannedMode& p) { return p.entry->needsDesktop; });
}

// Returns the variables for the caller to set, in plan order. Modes without a case below add none.
std::vector<std::pair<QByteArray, QByteArray>> modeEnvironment(const LaunchPlan& plan) {
  std::vector<std::pair<QByteArray, QByteArray>> vars;
  for (const PlannedMode& p : plan.modes) {
    switch (p.mode()) {
      case Mode::simulate:
      case Mode::acceptanceSynthetic:
        // A recording then reads this file instead of the microphone.
        if (!p.values.isEmpty()) vars.emplace_back("DORV_MIC_WAV", p.values.front().toLocal8Bit());
        break;
      case Mode::fallbackTest:
        vars.emplace_back("DORV_FORCE_UNDELIVERED", QStringLiteral("辅助功能未授权（测试）").toUtf8());
        break;
      case Mode::degradeTest:
        vars.emplace_back("DORV_FORCE_TAP_FAIL", "1");
        break;
      default:
        break;
    }
  }
  return vars;
}

}  // namespace dorv::cli
