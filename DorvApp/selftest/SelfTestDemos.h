// The fixed texts and the one reading of the environment of the
// demonstrations and the onboarding self-test (the modes themselves are
// AppDelegate operations in SelfTestDemos.cpp). Pure.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace dorv::selftest {

// The overlay demonstration's streaming texts and its result.
inline constexpr const char* kDemoShortPartial = "我们把明天的评审";
inline constexpr const char* kDemoLongPartial =
    "我们把明天的评审挪到下午三点，会议室还没定，另外把上次那份预算表也一起发到群里，让大家先看一眼";
inline constexpr const char* kDemoResult = "我们把明天的评审挪到下午三点，会议室还没定。";
// What the palette demonstration rewrites.
inline constexpr const char* kDemoPaletteText =
    "我们明天下午三点在十三楼会议室过一下这版设计，重点是对齐上屏失败时的兜底方案。";
// The text the keymap's round trip carries: a space, Latin letters, digits,
// CJK and one character outside the basic plane (13 UTF-16 units).
inline constexpr const char* kTypeEventText = "你好 Dorv 42 🚀";

// DORV_ONBOARDING_HOLD as seconds: the whole value a decimal number, else
// 0. A value no timer can hold (infinite, not a number, beyond the longest
// delay) is no hold either: counted in whole seconds it would overflow.
double onboardingHold(const std::optional<QByteArray>& value);

}  // namespace dorv::selftest
