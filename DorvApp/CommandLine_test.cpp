#include "CommandLine.h"

#include <gtest/gtest.h>

#include "testing/QtTestSupport.h"

#include <set>
#include <string>

namespace dorv::cli {
namespace {

QStringList argv(std::initializer_list<const char*> rest) {
  QStringList a{QStringLiteral("/usr/bin/dorv")};
  for (const char* r : rest) a.push_back(QString::fromUtf8(r));
  return a;
}

TEST(OptionTables, SetsAreKnownDistinctAndOfTheStatedSizes) {
  std::set<std::string> known(knownOptions.begin(), knownOptions.end());
  EXPECT_EQ(known.size(), 51u);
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
  EXPECT_TRUE(containsAnyOption(argv({"--onboarding-step=2"}), lockFreeOptions));
  EXPECT_TRUE(containsAnyOption(argv({"--mic-test"}), lockFreeOptions));  // without its value too
  EXPECT_FALSE(containsAnyOption(argv({"--onboarding"}), lockFreeOptions));
  EXPECT_FALSE(containsAnyOption(argv({"--show-settings"}), lockFreeOptions));
  EXPECT_FALSE(containsAnyOption(argv({"--diagnosex"}), lockFreeOptions));

  EXPECT_TRUE(argumentsContainAny(argv({"x", "--simulate"}), testModeOptions));
  EXPECT_FALSE(argumentsContainAny(argv({"--decode-wav=clip.wav"}), testModeOptions));  // exact only
  EXPECT_FALSE(argumentsContainAny(argv({"--diagnose"}), testModeOptions));
}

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
  EXPECT_EQ(parseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInteger("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseInteger("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parseInteger("-0"), 0);
  EXPECT_EQ(parseInteger("007"), 7);
  EXPECT_EQ(parseInteger("+-1"), std::nullopt);
}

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
  EXPECT_EQ(showSettingsTabName(argv({"--show-settings="})), QString());
  EXPECT_EQ(showSettingsTabName(argv({"--show-settings=诊断", "--show-settings=audio"})), QStringLiteral("诊断"));
  EXPECT_EQ(showSettingsArgument(argv({"x", "--show-settings=Diagnose"})), QStringLiteral("--show-settings=Diagnose"));
  EXPECT_EQ(showSettingsTabName(argv({"--show-settings"})), std::nullopt);
}

TEST(Values, ValueAfterTakesWhateverFollows) {
  EXPECT_EQ(valueAfter(argv({"--decode-wav", "--soak"}), "--decode-wav"), QStringLiteral("--soak"));
  EXPECT_EQ(valueAfter(argv({"--decode-wav"}), "--decode-wav"), std::nullopt);
  EXPECT_EQ(valueAfter(argv({"--decode-wav=a.wav", "b"}), "--decode-wav"), std::nullopt);
}

TEST(Informational, VersionText) {
  EXPECT_EQ(
      versionText(QStringLiteral("1.14.0")),
      QStringLiteral(
          "Dorv 1.14.0\n自测：--self-test / --acceptance / --decode-wav <wav> / --diagnose（完整列表见 README）"));
}

}  // namespace
}  // namespace dorv::cli
