/*
 * Pins down the text, number, time and environment helpers, plus the Guarded, Channel and Result
 * types from base.h. Most checks compare literal inputs with exact outputs, including malformed
 * UTF-8 and numbers just past their range. The time and environment tests change variables of the
 * whole process and unset them at the end.
 */
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base.h"

namespace dorv::util {
namespace {

TEST(Utf8, ValidityAndLossyTable) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"你好", true, "你好"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xBD", false, "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // In the surrogate row, A0 is out of range after ED, so ED is replaced alone. A0 and 80 cannot
  // start a sequence and are replaced one by one, which makes three marks.
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Text, CountTakeTrimLower) {
  EXPECT_EQ(char_count("a你好😀"), 4u);
  EXPECT_EQ(take_chars("a你好😀", 2), "a你");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(trim("\u3000 \t你好 \u00A0\n"), "你好");
  EXPECT_EQ(trim(" \u200B x"), "\u200B x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_end(" GET / \u3000\r\n"), " GET /");
  EXPECT_TRUE(is_blank(" \u3000\u2003"));
  EXPECT_FALSE(is_blank(" x "));
  // "İ" turns into two code points, "i" and a combining dot, so the output is longer than the
  // input.
  EXPECT_EQ(to_lower("ÄBC Straße İ"), "äbc straße i̇");
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
}

TEST(Toml, BasicStringEscapes) {
  std::string in = std::string("a\\b\"c\t\n\r\b\f") + '\x01' + '\x7f' + "中";
  EXPECT_EQ(toml_basic_string(in), "\"a\\\\b\\\"c\\t\\n\\r\\b\\f\\u0001\\u007F中\"");
  // Only backspace and form feed change with the flag off; tab and line ends keep their short
  // escapes.
  EXPECT_EQ(toml_basic_string(in, false), "\"a\\\\b\\\"c\\t\\n\\r\\u0008\\u000C\\u0001\\u007F中\"");
}

TEST(Numbers, ShortestFloatText) {
  EXPECT_EQ(f32_text(0.62f), "0.62");
  EXPECT_EQ(f64_text(static_cast<double>(0.62f)), "0.6200000047683716");
  EXPECT_EQ(f32_text(1.0f), "1.0");
  EXPECT_EQ(f32_text(0.95f), "0.95");
}

TEST(Numbers, ParseU64) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // The last entry is UINT64_MAX + 1, and "++1" fails because only one sign is dropped.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "1e3", "++1", "18446744073709551616"})
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
}

TEST(Time, Rfc3339Offset) {
  env::set("TZ", "UTC");
  // localtime_r is not required to reread TZ, so each change is followed by tzset.
  tzset();
  EXPECT_EQ(local_rfc3339(0), "1970-01-01T00:00:00Z");
  env::set("TZ", "Asia/Shanghai");
  tzset();
  EXPECT_EQ(local_rfc3339(0), "1970-01-01T08:00:00+08:00");
  EXPECT_EQ(local_time(0, "%Y-%m-%d %H:%M:%S"), "1970-01-01 08:00:00");
  env::set("TZ", "America/St_Johns");
  tzset();
  // A negative offset with a half hour covers the sign, the minutes and the step back to the
  // previous day.
  EXPECT_EQ(local_rfc3339(0), "1969-12-31T20:30:00-03:30");
  env::unset("TZ");
  tzset();
}

TEST(Env, GetSetUnsetAndInvalidUtf8) {
  env::set("DORV_UTIL_TEST", "x");
  EXPECT_EQ(env::get("DORV_UTIL_TEST"), "x");
  EXPECT_TRUE(env::flag("DORV_UTIL_TEST"));
  auto has = [](const std::string& entry) {
    auto all = env::snapshot();
    return std::find(all.begin(), all.end(), entry) != all.end();
  };
  EXPECT_TRUE(has("DORV_UTIL_TEST=x"));
  env::set("DORV_UTIL_TEST", "\xFF");
  // A lone FF is not valid UTF-8: get hides the value while is_set still sees the variable.
  EXPECT_FALSE(env::get("DORV_UTIL_TEST").has_value());
  EXPECT_TRUE(env::is_set("DORV_UTIL_TEST"));
  env::set("DORV_UTIL_TEST", "");
  EXPECT_FALSE(env::flag("DORV_UTIL_TEST"));
  env::unset("DORV_UTIL_TEST");
  EXPECT_FALSE(env::is_set("DORV_UTIL_TEST"));
  EXPECT_FALSE(has("DORV_UTIL_TEST="));
}

TEST(Base, GuardedPoisonsOnUnwind) {
  Guarded<int> g(1);
  EXPECT_THROW(
      {
        auto l = g.lock();
        *l = 2;
        throw Fault("boom");
      },
      Fault);
  // The exception left the block while the lock was held, so later access is refused: lock throws
  // and try_lock_or_empty comes back empty.
  EXPECT_TRUE(g.poisoned());
  EXPECT_THROW(g.lock(), Fault);
  EXPECT_FALSE(g.try_lock_or_empty().has_value());
}

TEST(Base, ChannelOrderTimeoutAndClose) {
  Channel<int> ch;
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(1)), 2);
  // The queue is empty but still open here, so the wait ends by timeout.
  EXPECT_FALSE(ch.recv_for(std::chrono::milliseconds(1)).has_value());
  ch.close();
  EXPECT_FALSE(ch.send(3));
  // On a closed, drained channel recv returns empty instead of blocking.
  EXPECT_FALSE(ch.recv().has_value());
}

TEST(Base, ResultCarriesValueOrMessage) {
  Result<std::string> ok = std::string("v");
  Result<std::string> bad = err("坏了");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "v");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "坏了");
  EXPECT_THROW((void)bad.value(), Fault);
  Status s = err("x");
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace dorv::util
