#include "events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dorv::events {
namespace {

using nlohmann::json;

TEST(Events, EnvelopeIsCompactAndSorted) {
  EXPECT_EQ(envelope("state", 7, 3, 4, state_payload("listening")),
            R"({"generation":4,"payload":{"phase":"listening"},"schema":1,"seq":7,"session":3,"type":"state"})");
  EXPECT_EQ(envelope("error", 1, 0, 0, error_payload("busy", "正在识别，稍后再重试这一段")),
            R"({"generation":0,"payload":{"code":"busy","message":"正在识别，稍后再重试这一段"},)"
            R"("schema":1,"seq":1,"session":0,"type":"error"})");
}

TEST(Events, PayloadValuesAreSortedWidenedAndEscaped) {
  struct Case {
    json payload;
    const char* written;
  };
  const float rms = 0.62f;
  const Case cases[] = {
      // Keys of nested objects are sorted too.
      {json{{"z", 1}, {"a", json{{"y", true}, {"b", nullptr}}}}, R"({"a":{"b":null,"y":true},"z":1})"},
      // A 32-bit float is widened and written shortest for the double.
      {json{{"rms", static_cast<double>(rms)}}, R"({"rms":0.6200000047683716})"},
      {json{{"peak", std::nan("")}, {"rms", std::numeric_limits<double>::infinity()}}, R"({"peak":null,"rms":null})"},
      // A NUL inside a text is escaped; Chinese is written as is.
      {json{{"text", std::string("a\0b", 3)}}, R"({"text":"a\u0000b"})"},
      {json{{"text", "你好\n\"x\""}}, R"({"text":"你好\n\"x\""})"},
      // Invalid UTF-8 becomes U+FFFD instead of a throw.
      {json{{"text", std::string("a\xff")}}, "{\"text\":\"a\xef\xbf\xbd\"}"},
      {json::object(), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(c.payload), c.written) << c.written;
}

TEST(Events, NonObjectPayloadBecomesEmptyObject) {
  EXPECT_EQ(envelope("stats", 0, 0, 0, json::array()),
            R"({"generation":0,"payload":{},"schema":1,"seq":0,"session":0,"type":"stats"})");
}

}  // namespace
}  // namespace dorv::events
