// test-labels: threaded
// The polish exports and the polish step of a dictation, through the public
// header, against the fake chat service of core/src/testdata/polish.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "dorv.h"
#include "testing/core_rig.h"
#include "testing/fake_llm.h"

namespace {

using namespace dorv_test;
using dorv::test::FakeLlm;

// One constant feeds the configuration, the expected Authorization header and the leak search, so
// the three cannot drift apart.
const std::string kKey = "sk-secret-123";

// A core whose polish service is the fake one, with the stub engine (it
// always hears 测试文本：你好，Dorv。).
std::string polish_config(const FakeLlm& llm, const std::string& level = "light") {
  // The level is pasted in unescaped, so it must hold no quotes. The endpoint ends in /v1, which
  // is why the model list is requested at /v1/models.
  return "[engine]\nactive = \"stub\"\n"
         "[polish]\nenabled = true\nlevel = \"" +
         level + "\"\nendpoint = \"" + llm.base() + "/v1\"\nmodel = \"fake-model\"\napi_key = \"" + kKey +
         "\"\ntimeout_ms = 3000\n";
}

// Every message the core let out: events and returned errors hold no key.
void expect_no_key(EventLog& events) {
  // Sees only the events logged by the time of the call, so the tests call it last. Returned error
  // strings are covered by their exact comparisons instead.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events.raw(i).find(kKey), std::string::npos) << events.raw(i);
}

TEST(PolishApi, ModelList) {
  FakeLlm llm;
  Core c(polish_config(llm));
  ASSERT_NE(c.h, nullptr);
  // Unsorted and with b twice: the expected a, b, c shows that the core both sorts the names and
  // drops duplicates.
  llm.reply({{"models", {"b", "a", "c", "b"}}});

  // Without err_out nothing is asked.
  EXPECT_EQ(dorv_polish_models(c.h, nullptr), nullptr);
  EXPECT_TRUE(llm.requests().empty());

  // A non-null junk value, never dereferenced here: had the call left err_out alone on success,
  // the null check below would fail.
  char* err = reinterpret_cast<char*>(0x1);  // cleared first
  EXPECT_EQ(take(dorv_polish_models(c.h, &err)), R"(["a","b","c"])");
  EXPECT_EQ(err, nullptr);
  auto got = llm.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/v1/models");
  EXPECT_EQ(FakeLlm::header(got[0], "Authorization"), "Bearer " + kKey);

  // The fake puts the Authorization header it received in place of {auth}, so the service itself
  // echoes the key and the core has to mask it in the message.
  llm.reply({{"status", 401}, {"body", "no such key: {auth}"}});
  EXPECT_EQ(dorv_polish_models(c.h, &err), nullptr);
  EXPECT_EQ(take(err), "HTTP 401：no such key: Bearer ***");

  err = nullptr;
  EXPECT_EQ(dorv_polish_models(nullptr, &err), nullptr);
  EXPECT_EQ(take(err), "参数错误：core 为空");
  expect_no_key(c.events);
}

TEST(PolishApi, RunCommandAppliesTheInstruction) {
  FakeLlm llm;
  Core c(polish_config(llm));
  ASSERT_NE(c.h, nullptr);
  // The blanks around the reply must be gone from the returned text, whereas the leading space of
  // the selected text must still be in the request.
  llm.reply({{"content", " Hello, Dorv. \n"}});
  char* err = nullptr;
  EXPECT_EQ(take(dorv_run_command(c.h, "翻译成英文", " 你好，Dorv。", &err)), "Hello, Dorv.");
  EXPECT_EQ(err, nullptr);
  auto got = llm.requests();
  ASSERT_EQ(got.size(), 1u);
  json body = json::parse(got[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][1]["content"], "指令：翻译成英文\n\n文字：\n 你好，Dorv。");
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_EQ(body["temperature"], 0.3);

  // The core handle is part of each case so that the null core fits in the same table.
  struct Case {
    dorv_core* h;
    const char* instruction;
    const char* text;
    const char* want;
  };
  // Each row breaks one argument. The byte ff never occurs in UTF-8, and c3 opens a two-byte
  // sequence that the string ends before completing. The last text is valid but blank, so it gets
  // a message of its own.
  const Case cases[] = {
      {nullptr, "x", "y", "core 未初始化"},      {c.h, nullptr, "y", "指令不是合法 UTF-8"},
      {c.h, "\xff", "y", "指令不是合法 UTF-8"},  {c.h, "x", nullptr, "文本不是合法 UTF-8"},
      {c.h, "x", "a\xc3", "文本不是合法 UTF-8"}, {c.h, "x", " \n", "没有选中文字"},
  };
  for (const Case& k : cases) {
    err = nullptr;
    EXPECT_EQ(dorv_run_command(k.h, k.instruction, k.text, &err), nullptr) << k.want;
    EXPECT_EQ(take(err), k.want);
  }
  // Still the one request from the successful command: all the bad arguments were refused before
  // the service was contacted.
  EXPECT_EQ(llm.requests().size(), 1u);

  llm.reply({{"status", 500}, {"body", "{auth} is over quota"}});
  EXPECT_EQ(dorv_run_command(c.h, "x", "y", &err), nullptr);
  EXPECT_EQ(take(err), "服务返回 500：Bearer *** is over quota");
  EXPECT_EQ(dorv_run_command(c.h, "x", "y", nullptr), nullptr);  // a null err_out drops the message
  expect_no_key(c.events);
}

TEST(PolishApi, PolishTestUsesTheActiveProfile) {
  FakeLlm llm;
  // The configuration says off, yet the test call below polishes, because the active profile's own
  // level counts.
  Core c(polish_config(llm, "off"));
  ASSERT_NE(c.h, nullptr);
  llm.reply({{"content", "我明天上午十点把设计文档发给你，然后我们再对一下细节。"}});
  char* err = nullptr;
  // The built-in active profile 日常 polishes lightly.
  EXPECT_EQ(take(dorv_polish_test(c.h, &err)), "我明天上午十点把设计文档发给你，然后我们再对一下细节。");
  EXPECT_EQ(err, nullptr);
  auto got = llm.requests();
  ASSERT_EQ(got.size(), 1u);
  json body = json::parse(got[0]["body"].get<std::string>());
  // The caller passes no text, so this sample sentence comes from the core. The fragment checked
  // next, in the system message, belongs to the light level.
  EXPECT_EQ(body["messages"][1]["content"], "嗯那个我明天上午十点把设计文档发给你然后我们再对一下细节");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("只做最少改动"), std::string::npos);

  // Off in the profile and in the configuration: nothing is asked.
  ASSERT_EQ(dorv_set_profiles(c.h, R"({"active":"静","profiles":[{"name":"静","level":"off"}]})", &err), 0)
      << take(err).value_or("");
  EXPECT_EQ(dorv_polish_test(c.h, &err), nullptr);
  EXPECT_EQ(take(err), "当前润色档的力度是「关闭」：在设置 → 润色 → 这一档里选 轻度/中度/重度");
  EXPECT_EQ(llm.requests().size(), 1u);

  // The profile is still off, but the configured level now applies, so the call gets past the
  // level check and stops at the key. A single space counts as no key.
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"polish_level":"strong","polish_api_key":" "})", &err), 0);
  EXPECT_EQ(dorv_polish_test(c.h, &err), nullptr);
  EXPECT_EQ(take(err), "没有填 API Key");

  EXPECT_EQ(dorv_polish_test(nullptr, &err), nullptr);
  EXPECT_EQ(take(err), "core 未初始化");
}

// A dictation with polish on: a failing service leaves the recognised text
// in place, and the shell hears why before the result.
TEST(PolishApi, DictationKeepsItsTextWhenPolishFails) {
  FakeLlm llm;
  Core c(polish_config(llm));
  ASSERT_NE(c.h, nullptr);
  const std::string heard = "测试文本：你好，Dorv。";

  struct Case {
    json reply;
    std::string why;
  };
  // Two kinds of failure: an HTTP error, and a successful reply that is unusable, 200 characters
  // against the 13 that were recognised.
  const Case cases[] = {
      {{{"status", 500}, {"body", "upstream failed for {auth}"}}, "服务返回 500：upstream failed for Bearer ***"},
      {{{"content", std::string(200, 'x')}}, "润色结果比原文长太多，已用原文"},
  };
  for (const Case& k : cases) {
    // Taken before the decode, so the waits below cannot match events of the previous pass.
    size_t from = c.events.size();
    // Forgets the previous pass's request, so that exactly one is expected in each pass.
    llm.reset();
    llm.reply(k.reply);
    // Has to come before the decode, since the application's name goes into the system message of
    // that dictation's polish request.
    ASSERT_EQ(dorv_note_foreground_app(c.h, "Mail"), 0);
    ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
    auto notice = c.events.wait(from, "notice", {{"code", "polish_failed"}});
    ASSERT_TRUE(notice) << k.why;
    EXPECT_EQ(c.events.at(*notice)["payload"]["message"], "润色没成功，已用原文：" + k.why);
    auto result = c.events.wait(from, "result");
    ASSERT_TRUE(result);
    // Event indexes follow arrival order. The result was searched from the start of the pass, not
    // from the notice, so one that came too early would be caught here.
    EXPECT_GT(*result, *notice);
    EXPECT_EQ(c.events.at(*result)["payload"]["text"], heard);
    auto submit = c.events.wait(*result, "submit_request");
    ASSERT_TRUE(submit);
    EXPECT_EQ(c.events.at(*submit)["payload"]["text"], heard);
    auto got = llm.requests();
    ASSERT_EQ(got.size(), 1u);
    json body = json::parse(got[0]["body"].get<std::string>());
    EXPECT_EQ(body["messages"][1]["content"], heard);
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("- 前台应用：Mail\n"), std::string::npos);
    std::string task = c.events.at(*submit)["payload"]["task_id"].get<std::string>();
    // Plays the shell's part and answers the submit request, so the task is not left open when the
    // next pass starts.
    ASSERT_EQ(dorv_submit_result(c.h, task.c_str(), "ok", ""), 0);
    c.sync();
  }

  // A working service: its text is inserted, without a notice.
  size_t from = c.events.size();
  // Differs from the recognised text only in its final mark, so a match proves that the service's
  // version was submitted.
  llm.reply({{"content", "测试文本：你好，Dorv！"}});
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
  auto submit = c.events.wait(from, "submit_request");
  ASSERT_TRUE(submit);
  EXPECT_EQ(c.events.at(*submit)["payload"]["text"], "测试文本：你好，Dorv！");
  // A failure notice comes before the result and thus before the submit request already waited
  // for, so counting now cannot miss a late one.
  EXPECT_EQ(c.events.count(from, "notice", {{"code", "polish_failed"}}), 0u);
  expect_no_key(c.events);
}

}  // namespace
