/*
 * Checks how a list of process arguments becomes a launch decision: which options are recognised,
 * what the value readers return and which plan results. The functions under test take their input
 * as parameters, so no core, window or lock is needed and the tests can run in any order. Most
 * tests hold a table of cases and loop over it, printing the joined arguments when one fails. The
 * later tests build on planLaunch: its plan is compared directly, then passed to
 * runsWithoutDesktop and modeEnvironment. Two tests walk modeTable itself, so a new mode has to be
 * added to their expectations too.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include "testing/QtTestSupport.h"

#include <set>
#include <string>

namespace dorv::cli {
namespace {

// Puts a program path in front, because the readers expect the program as the first argument and
// screening starts after it. Decoding as UTF-8 keeps the Chinese tab name and the non-ASCII digit
// in the cases below intact.
QStringList argv(std::initializer_list<const char*> rest) {
  QStringList a{QStringLiteral("/usr/bin/dorv")};
  for (const char* r : rest) a.push_back(QString::fromUtf8(r));
  return a;
}

TEST(OptionTables, SetsAreKnownDistinctAndOfTheStatedSizes) {
  // The array length is fixed by its type, so only a set can reveal a repeated entry: one
  // duplicate among the 51 would leave 50.
  std::set<std::string> known(knownOptions.begin(), knownOptions.end());
  EXPECT_EQ(known.size(), 51u);
  // Copies the entries into strings so that they are compared by content and not by pointer. The
  // size catches a duplicate inside the list, and the lookup catches an option that screening
  // would reject before its set could matter.
  auto within = [&](auto& list, size_t size) {
    std::set<std::string> s(list.begin(), list.end());
    EXPECT_EQ(s.size(), size);
    for (const auto& o : s) EXPECT_TRUE(known.count(o)) << o;
  };
  within(lockFreeOptions, 34);
  within(testModeOptions, 15);
  within(dryRunOptions, 7);
  // The informational options end the launch before the lock is tried, and
  // the options that share the interactive instance's desktop take it.
  for (const char* o : {"--perm-report", "--version", "--help", "--inject-paste", "--inject-test", "--perm-check",
                        "--ask-permissions", "--selection-test", "--demo-palette", "--slot-test", "--demo-overlay"}) {
    EXPECT_FALSE(containsAnyOption(argv({o}), lockFreeOptions)) << o;
  }
}

// The answer is the first offender in argument order, so --self-test --frobnicate --zz yields
// --frobnicate. A known option followed by "=" passes even with nothing after it, but the whole
// name must stand before the sign: in --help-me=1 the text after --help is "-me", so it is
// unknown. Arguments with a single dash are not screened.
TEST(Screening, FirstUnknownOption) {
  struct Case {
    QStringList args;
    std::optional<QString> unknown;
  } cases[] = {
      {argv({}), std::nullopt},
      {argv({"--bogus"}), "--bogus"},
      {argv({"--version", "--bogus"}), "--bogus"},  // screening comes first
      {argv({"--self-test", "--frobnicate", "--zz"}), "--frobnicate"},
      {argv({"--"}), "--"},
      {argv({"-x", "value", "-psn_0_1"}), std::nullopt},
      {argv({"--inject-paste", "--text"}), "--text"},  // a value that looks like an option
      {argv({"--show-settings="}), std::nullopt},
      {argv({"--show-settings=诊断"}), std::nullopt},
      {argv({"--decode-wav=clip.wav"}), std::nullopt},
      {argv({"--version="}), std::nullopt},
      {argv({"--versions"}), "--versions"},
      {argv({"--Help"}), "--Help"},
      {argv({"--help-me=1"}), "--help-me=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstUnknownOption(c.args), c.unknown) << c.args.join(' ').toStdString();
  // The program name is never screened.
  EXPECT_EQ(firstUnknownOption({QStringLiteral("--odd-program-name")}), std::nullopt);
}

TEST(Screening, OptionSets) {
  EXPECT_TRUE(containsAnyOption(argv({"--diagnose"}), lockFreeOptions));
  // The form with "=" counts for this matcher, which is why an option can skip the lock although
  // no mode runs from it.
  EXPECT_TRUE(containsAnyOption(argv({"--onboarding-step=2"}), lockFreeOptions));
  EXPECT_TRUE(containsAnyOption(argv({"--mic-test"}), lockFreeOptions));  // without its value too
  // A shorter option is not matched by a longer member of the set: --onboarding-step is lock-free,
  // --onboarding is not. In the other direction, --diagnosex fails because an "x" and not "="
  // follows the known name.
  EXPECT_FALSE(containsAnyOption(argv({"--onboarding"}), lockFreeOptions));
  EXPECT_FALSE(containsAnyOption(argv({"--show-settings"}), lockFreeOptions));
  EXPECT_FALSE(containsAnyOption(argv({"--diagnosex"}), lockFreeOptions));

  EXPECT_TRUE(argumentsContainAny(argv({"x", "--simulate"}), testModeOptions));
  EXPECT_FALSE(argumentsContainAny(argv({"--decode-wav=clip.wav"}), testModeOptions));  // exact only
  EXPECT_FALSE(argumentsContainAny(argv({"--diagnose"}), testModeOptions));
}

// The value must fit 32 bits and is refused, not clamped, when it does not: 2147483647 is read,
// one more gives none. A negative number is still a value here. With the option given twice the
// first one decides, so 4 wins over 9, and the 5 standing before the option is ignored.
TEST(Values, MicTestSeconds) {
  struct Case {
    QStringList args;
    std::optional<int32_t> seconds;
  } cases[] = {
      {argv({"--mic-test", "5"}), 5},
      {argv({"--mic-test", "+7"}), 7},
      {argv({"--mic-test", "-3"}), -3},
      {argv({"--mic-test", "2147483647"}), 2147483647},
      {argv({"--mic-test", "2147483648"}), std::nullopt},
      {argv({"--mic-test", "5s"}), std::nullopt},
      {argv({"--mic-test", " 5"}), std::nullopt},
      {argv({"--mic-test", ""}), std::nullopt},
      {argv({"--mic-test", "+"}), std::nullopt},
      {argv({"--mic-test", "٣"}), std::nullopt},  // digits are ASCII digits
      {argv({"--mic-test"}), std::nullopt},
      {argv({"5", "--mic-test", "4", "--mic-test", "9"}), 4},
      {argv({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(micTestSeconds(c.args), c.seconds) << c.args.join(' ').toStdString();
}

TEST(Values, WholeNumbersAtTheEdgesOf64Bits) {
  EXPECT_EQ(parseInteger("9223372036854775807"), INT64_MAX);
  // The negative limit lies one further from zero than the positive one. A parser that builds the
  // magnitude as a positive int64_t and then negates it would fail on this value, so both limits
  // are tested together with their first neighbours outside.
  EXPECT_EQ(parseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInteger("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseInteger("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parseInteger("-0"), 0);
  EXPECT_EQ(parseInteger("007"), 7);
  EXPECT_EQ(parseInteger("+-1"), std::nullopt);
}

// Numbers outside the pages are clamped, so 9 becomes 4 and -3 becomes 0, while text that is no
// number gives none. The bare form is looked at first, and if an argument follows it, that
// argument decides even when it is not a number. The "=" form is read only when the bare one is
// absent or stands last.
TEST(Values, OnboardingStep) {
  struct Case {
    QStringList args;
    std::optional<int> page;
  } cases[] = {
      {argv({"--onboarding-step", "9"}), 4},
      {argv({"--onboarding-step=-3"}), 0},
      {argv({"--onboarding-step=2"}), 2},
      {argv({"--onboarding-step", "x"}), std::nullopt},
      {argv({"--onboarding-step", "x", "--onboarding-step=2"}), std::nullopt},  // the other form is not tried
      {argv({"--onboarding-step=3", "--onboarding-step"}), 3},                  // bare form without a value
      {argv({"--onboarding-step="}), std::nullopt},
      {argv({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(onboardingStepArgument(c.args), c.page) << c.args.join(' ').toStdString();
}

TEST(Values, ShowSettings) {
  EXPECT_FALSE(hasShowSettingsTab(argv({"--show-settings"})));
  EXPECT_TRUE(hasShowSettingsTab(argv({"--show-settings="})));
  // An empty name after "=" is still a name, distinct from the missing argument that gives none in
  // the last check of this test. A null and an empty QString compare equal, so either would pass
  // here.
  EXPECT_EQ(showSettingsTabName(argv({"--show-settings="})), QString());
  EXPECT_EQ(showSettingsTabName(argv({"--show-settings=诊断", "--show-settings=audio"})), QStringLiteral("诊断"));
  EXPECT_EQ(showSettingsArgument(argv({"x", "--show-settings=Diagnose"})), QStringLiteral("--show-settings=Diagnose"));
  EXPECT_EQ(showSettingsTabName(argv({"--show-settings"})), std::nullopt);
}

// The reader does not judge the value, so an option name can serve as a file name. It looks for
// the bare option only: with --decode-wav=a.wav the following "b" is not picked up.
TEST(Values, ValueAfterTakesWhateverFollows) {
  EXPECT_EQ(valueAfter(argv({"--decode-wav", "--soak"}), "--decode-wav"), QStringLiteral("--soak"));
  EXPECT_EQ(valueAfter(argv({"--decode-wav"}), "--decode-wav"), std::nullopt);
  EXPECT_EQ(valueAfter(argv({"--decode-wav=a.wav", "b"}), "--decode-wav"), std::nullopt);
}

TEST(Informational, VersionText) {
  // The two lines are joined by one newline and none follows the second, so whoever prints the
  // text has to end the line.
  EXPECT_EQ(
      versionText(QStringLiteral("1.14.0")),
      QStringLiteral(
          "Dorv 1.14.0\n自测：--self-test / --acceptance / --decode-wav <wav> / --diagnose（完整列表见 README）"));
}

// The launch's decision, from the arguments alone.
TEST(Dispatch, WhichModesRunAndWhatTheLaunchSets) {
  struct Case {
    QStringList args;
    std::vector<std::string> modes;  // "option value..." in the order they run
    bool takesProcess;               // the last one ends the order
    // These follow from the arguments and not from the modes that run: --soak 3 lacks its second
    // value and plans nothing, yet all of the first three are expected true. hotkeySelfTest is
    // kept apart from dryRun, which stays false for --hotkey-selftest alone.
    bool skipLock, testMode, dryRun, hotkeySelfTest;
  } cases[] = {
      // Not the bare option: no mode, the interactive application.
      {argv({"--decode-wav=clip.wav"}), {}, false, true, false, false, false},
      // A value that looks like an option is a value.
      {argv({"--decode-wav", "--soak"}), {"--decode-wav --soak"}, true, true, true, true, false},
      {argv({"--lan-info", "--dump-config", "--self-test", "--diagnose"}),
       {"--self-test"},
       true,
       true,
       true,
       false,
       false},
      {argv({"--lan-log", "--lan-info"}), {"--lan-log"}, true, true, false, false, false},
      {argv({"--lan-info", "--lan-log"}), {"--lan-log"}, true, true, false, false, false},
      // The test-mode and dry-run flags come from mere presence.
      {argv({"--mic-test"}), {}, false, true, true, true, false},
      {argv({"--mic-test", "5s"}), {}, false, true, true, true, false},
      {argv({"--mic-test", "5", "--diagnose"}), {"--mic-test 5"}, true, true, true, true, false},
      {argv({"--soak", "3"}), {}, false, true, true, true, false},
      {argv({"--soak", "x", "a.wav"}), {"--soak x a.wav"}, true, true, true, true, false},
      // Recorded in the second group, where it makes insertion a dry run.
      {argv({"--hotkey-selftest"}), {"--hotkey-selftest"}, false, true, false, false, true},
      {argv({"--hotkey-selftest", "--lan-info"}), {"--hotkey-selftest", "--lan-info"}, true, true, false, false, true},
      // Modes after which the order goes on.
      {argv({"--lan-info", "--degrade-test"}), {"--degrade-test", "--lan-info"}, true, true, false, false, false},
      {argv({"--slot-test", "--type-event-test"}),
       {"--type-event-test", "--slot-test"},
       false,
       true,
       true,
       false,
       false},
      // The first group comes first; the privacy test opens the second.
      {argv({"--privacy-test", "a.wav", "--diagnose"}), {"--diagnose"}, true, true, false, false, false},
      {argv({"--simulate", "a.wav", "--privacy-test", "b.wav"}),
       {"--privacy-test b.wav"},
       true,
       true,
       true,
       true,
       false},
      {argv({"--dump-config", "--print-last", "--diagnose", "--bench"}), {"--bench"}, true, true, true, true, false},
      {argv({"--perm-check", "--voice-state"}), {"--perm-check"}, true, true, false, false, false},
      {argv({"--perm-check"}), {"--perm-check"}, true, false, false, false, false},
      // Missing values pass a mode over; optional ones do not.
      {argv({"--voice-enroll-wav"}), {}, false, true, false, false, false},
      {argv({"--pull-model", "--voice-clear"}), {"--voice-clear"}, true, true, false, false, false},
      {argv({"--lan-serve"}), {"--lan-serve"}, true, true, false, false, false},
      {argv({"--acceptance-synthetic"}), {"--acceptance-synthetic"}, true, true, true, false, false},
      {argv({}), {}, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const LaunchPlan plan = planLaunch(c.args);
    std::vector<std::string> modes;
    // Writes each planned mode as its option and values joined by spaces, so one string comparison
    // covers the choice, the order and the values. For --soak x a.wav this gives "--soak x a.wav".
    for (const PlannedMode& m : plan.modes) {
      QStringList words{QString::fromUtf8(m.entry->option)};
      words += m.values;
      modes.push_back(words.join(' ').toStdString());
    }
    const std::string where = c.args.join(' ').toStdString();
    EXPECT_EQ(modes, c.modes) << where;
    // finalMode is null both for an empty plan and for one whose last mode lets the launch
    // continue, such as --slot-test after --type-event-test.
    EXPECT_EQ(plan.finalMode() != nullptr, c.takesProcess) << where;
    EXPECT_EQ(plan.skipLock, c.skipLock) << where;
    EXPECT_EQ(plan.testMode, c.testMode) << where;
    EXPECT_EQ(plan.dryRun, c.dryRun) << where;
    EXPECT_EQ(plan.hotkeySelfTest, c.hotkeySelfTest) << where;
  }
}

TEST(Dispatch, TheTableHoldsEveryModeOptionOnceWithTheFirstGroupFirst) {
  std::set<std::string> known(knownOptions.begin(), knownOptions.end()), seen;
  bool second = false;
  for (const ModeEntry& e : modeTable) {
    EXPECT_TRUE(known.count(e.option)) << e.option;
    EXPECT_TRUE(seen.insert(e.option).second) << e.option;
    // The flag is never reset, so a single first-group entry after the switch fails. The order
    // matters because the launch tests the modes in table order.
    if (e.group == ModeGroup::afterInteractive) second = true;
    EXPECT_FALSE(second && e.group == ModeGroup::beforeInteractive) << e.option << " after the second group began";
  }
  // The modifiers and the launch's own options run no mode of their own.
  for (const char* o : {"--perm-report", "--version", "--help", "--inject-global", "--replace", "--show-settings",
                        "--onboarding", "--onboarding-step", "--no-permission-prompt", "--overlay-solid"}) {
    EXPECT_FALSE(seen.count(o)) << o;
  }
  // The table has 41 distinct options and the ten above run no mode, which accounts for all 51. A
  // new known option that is neither in the table nor in that list breaks this sum.
  EXPECT_EQ(seen.size() + 10, known.size());
}

TEST(Dispatch, OnlyModesThatNeedNoDesktopRunWithoutADisplay) {
  const std::set<std::string> headless{
      "--self-test",   "--mic-test", "--decode-wav",  "--segment-test", "--soak",        "--bench",
      "--contract",    "--diagnose", "--dump-config", "--print-last",   "--voice-state", "--voice-enroll-wav",
      "--voice-clear", "--baseline", "--lan-info",    "--lan-log",      "--lan-serve",   "--pull-model"};
  // Compares in both directions: a mode that needs no desktop but is not listed fails, and so does
  // a listed mode that needs one.
  for (const ModeEntry& e : modeTable) EXPECT_EQ(!e.needsDesktop, headless.count(e.option) == 1) << e.option;

  struct Case {
    QStringList args;
    // A single planned mode that needs a desktop decides for the whole line: --lan-info alone is
    // headless, but not behind --degrade-test, which runs first and lets the order go on. An empty
    // plan is not headless either, since the interactive application follows.
    bool headless;
  } cases[] = {
      {argv({"--diagnose"}), true},
      {argv({"--lan-info"}), true},
      {argv({"--voice-enroll-wav", "a.wav"}), true},
      {argv({"--perm-check", "--diagnose"}), false},
      {argv({"--soak", "3"}), false},  // runs nothing: the tray application
      {argv({"--mic-test", "5s"}), false},
      {argv({"--degrade-test", "--lan-info"}), false},
      {argv({"--hotkey-selftest", "--lan-info"}), false},
      {argv({"--version=", "--bench"}), true},
      {argv({}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runsWithoutDesktop(planLaunch(c.args)), c.headless) << c.args.join(' ').toStdString();
  }
}

TEST(Dispatch, VariablesOfTheModesThatRun) {
  using Vars = std::vector<std::pair<QByteArray, QByteArray>>;
  EXPECT_EQ(modeEnvironment(planLaunch(argv({"--simulate", "a.wav"}))), (Vars{{"DORV_MIC_WAV", "a.wav"}}));
  EXPECT_EQ(modeEnvironment(planLaunch(argv({"--acceptance-synthetic", "b.wav"}))), (Vars{{"DORV_MIC_WAV", "b.wav"}}));
  EXPECT_EQ(modeEnvironment(planLaunch(argv({"--acceptance-synthetic"}))), Vars{});
  EXPECT_EQ(modeEnvironment(planLaunch(argv({"--fallback-test", "a.wav"}))),
            (Vars{{"DORV_FORCE_UNDELIVERED", QStringLiteral("辅助功能未授权（测试）").toUtf8()}}));
  // The vectors are compared in order, and the variables come in the order of the planned modes.
  // Both modes contribute here because --degrade-test does not end the order.
  EXPECT_EQ(modeEnvironment(planLaunch(argv({"--degrade-test", "--simulate", "c.wav"}))),
            (Vars{{"DORV_FORCE_TAP_FAIL", "1"}, {"DORV_MIC_WAV", "c.wav"}}));
  // A mode that does not run sets nothing.
  EXPECT_EQ(modeEnvironment(planLaunch(argv({"--self-test", "--simulate", "a.wav"}))), Vars{});
}

}  // namespace
}  // namespace dorv::cli
