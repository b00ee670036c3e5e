#include "CommandLine.h"

#include <algorithm>
#include <limits>

namespace dorv::cli {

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

const std::array<const char*, 7> dryRunOptions{
    "--mic-test", "--decode-wav", "--soak", "--bench", "--simulate", "--acceptance", "--onboarding-selftest",
};

namespace {

bool equalsOrAssigns(const QString& arg, const char* option) {
  const QLatin1String name(option);
  if (arg == name) return true;
  return arg.size() > name.size() && arg.startsWith(name) && arg[name.size()] == QLatin1Char('=');
}

const QLatin1String kShowSettingsPrefix("--show-settings=");
const QLatin1String kOnboardingStepPrefix("--onboarding-step=");

}  // namespace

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

std::optional<QString> showSettingsTabName(const QStringList& args) {
  std::optional<QString> a = showSettingsArgument(args);
  if (!a) return std::nullopt;
  return a->mid(kShowSettingsPrefix.size());
}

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
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<int32_t> micTestSeconds(const QStringList& args) {
  const std::optional<QString> v = valueAfter(args, "--mic-test");
  if (!v) return std::nullopt;
  const std::optional<int64_t> n = parseInteger(*v);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*n);
}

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
  return static_cast<int>(std::clamp<int64_t>(*n, 0, 4));
}

QString versionText(const QString& version) {
  return QStringLiteral("Dorv ") + version + QLatin1Char('\n') +
         QStringLiteral("自测：--self-test / --acceptance / --decode-wav <wav> / --diagnose（完整列表见 README）");
}

}  // namespace dorv::cli
