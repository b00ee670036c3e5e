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

}  // namespace dorv::cli
