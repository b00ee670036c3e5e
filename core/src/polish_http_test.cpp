// The polish calls over HTTP, against the fake chat service of
// testdata/polish/fake_llm.py.
// test-labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "polish.h"
#include "profiles.h"
#include "testing/fake_llm.h"
#include "testing/files.h"
#include "util.h"

namespace dorv::polish {
namespace {

using nlohmann::json;
using test::FakeLlm;
using Ids = std::vector<std::string>;

const std::string kKey = "sk-secret-123";

// Variables that steer the client or the decode run; every test starts and
// ends without them.
constexpr const char* kEnv[] = {"HTTPS_PROXY",   "https_proxy",  "HTTP_PROXY",   "http_proxy",
                                "ALL_PROXY",     "all_proxy",    "NO_PROXY",     "no_proxy",
                                "SSL_CERT_FILE", "SSL_CERT_DIR", "DORV_MIC_WAV", "DORV_POLISH_IN_SIM"};

class PolishHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_env();
    llm.reset();
  }
  void TearDown() override { clear_env(); }
  static void clear_env() {
    for (const char* name : kEnv) util::env::unset(name);
  }

  Settings settings() const {
    Settings s;
    s.endpoint = llm.base() + "/v1/";
    s.model = "fake-model";
    s.api_key = kKey;
    s.timeout_ms = 5000;
    s.level = Level::Medium;
    return s;
  }

  // One server for the suite: an interpreter's start costs more than a test.
  static FakeLlm& shared() {
    static FakeLlm server;
    return server;
  }
  FakeLlm& llm = shared();
};

std::string file(const char* name) { return test::slurp(test::testdata("polish") / name); }

long long millis_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The three calls share the client; each sends exactly the request its
// builder makes, with the trimmed key.
TEST_F(PolishHttp, RequestsArriveExactly) {
  // The same settings as the builder's golden body.
  Settings s;
  s.endpoint = " " + llm.base() + "/v1/ ";
  s.model = "gpt-4o-mini";
  s.api_key = "  sk-abc \n";
  s.prompt = "  用书面语 ";
  s.level = Level::Strong;
  s.timeout_ms = 3000;
  llm.reply({{"content", "  我明天到。\n"}});
  auto polished = run(s, " 嗯那个 我明天到 ");
  ASSERT_TRUE(polished) << polished.error();
  EXPECT_EQ(*polished, "我明天到。");

  auto rewritten = run_command(llm.base(), "m", " sk ", 15000, "翻译成英文 ", " 你好 ");
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(*rewritten, "我明天到。");

  llm.reply({{"models", {"b", "a", "b"}}});
  auto ids = list_models(llm.base() + "/v1/chat/completions", "\tsk-list ", 8000);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Ids{"a", "b"}));

  auto got = llm.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(got[0]["body"], file("chat_body_strong.json"));
  EXPECT_EQ(FakeLlm::header(got[0], "Authorization"), "Bearer sk-abc");
  EXPECT_EQ(FakeLlm::header(got[0], "Content-Type"), "application/json");
  EXPECT_EQ(FakeLlm::header(got[0], "Expect"), std::nullopt);  // no 100-continue stall

  EXPECT_EQ(got[1]["method"], "POST");
  EXPECT_EQ(got[1]["path"], "/v1/chat/completions");
  EXPECT_EQ(got[1]["body"], file("command_body.json"));
  EXPECT_EQ(FakeLlm::header(got[1], "Authorization"), "Bearer sk");
  EXPECT_EQ(FakeLlm::header(got[1], "Content-Type"), "application/json");

  EXPECT_EQ(got[2]["method"], "GET");
  EXPECT_EQ(got[2]["path"], "/v1/models");
  EXPECT_EQ(got[2]["body"], "");
  EXPECT_EQ(FakeLlm::header(got[2], "Authorization"), "Bearer sk-list");
  EXPECT_EQ(FakeLlm::header(got[2], "Accept"), "application/json");
}

TEST_F(PolishHttp, LevelOffAndMissingSettingsMakeNoRequest) {
  Settings s = settings();
  s.level = Level::Off;
  s.api_key = "";
  EXPECT_EQ(*run(s, " 原样 "), " 原样 ");
  s.level = Level::Light;
  EXPECT_EQ(run(s, "x").error(), "没有配置 API Key");
  EXPECT_EQ(run_command(llm.base(), "m", kKey, 0, "x", "  ").error(), "没有选中文字");
  EXPECT_EQ(list_models(llm.base(), " ", 0).error(), "还没有 Key：先粘贴并保存，再检测模型");
  EXPECT_TRUE(llm.requests().empty());
}

// What the service says back, and what each call makes of it. No message,
// and nothing on standard error, shows the key, also when the service
// echoes it.
TEST_F(PolishHttp, ServiceAnswersBecomeMessages) {
  enum Op { Run, Command, Models };
  std::string long_body;
  for (int i = 0; i < 30; ++i) long_body += "密钥无效，请检查后重试。";  // 360 characters
  const std::string models_url = llm.base() + "/v1/models";
  struct Case {
    Op op;
    json reply;
    std::string want;  // the message, or with `prefix` its beginning
    bool prefix = false;
  };
  const Case cases[] = {
      {Run, {{"status", 401}, {"body", long_body}}, "服务返回 401：" + util::take_chars(long_body, 200)},
      {Run, {{"status", 500}, {"body", "bad {auth}!"}}, "服务返回 500：bad Bearer ***!"},
      {Run, {{"body", "{not json"}}, "响应不是合法 JSON：", true},
      // The JSON reader quotes what it read last: here the key.
      {Run, {{"body", R"({"detail": ")" + kKey}}, "响应不是合法 JSON：", true},
      {Run, {{"body", R"({"choices":[]})"}}, "响应里没有 choices[0].message.content"},
      {Run, {{"content", std::string(60, 'x')}}, "润色结果比原文长太多，已用原文"},
      {Run, {{"content", " \n"}}, "润色结果为空，已用原文"},
      {Command, {{"status", 429}, {"body", "slow down {auth}"}}, "服务返回 429：slow down Bearer ***"},
      {Command, {{"content", "\u3000"}}, "服务返回了空内容"},
      {Command, {{"content", std::string(500, 'y')}}, std::string(500, 'y')},  // no length check
      {Models, {{"status", 403}, {"body", "forbidden for {auth}"}}, "HTTP 403：forbidden for Bearer ***"},
      {Models, {{"body", "<html>网关错误 " + kKey + "</html>"}}, "返回的不是 JSON：<html>网关错误 ***</html>"},
      {Models, {{"models", json::array()}}, models_url + " 没有返回任何模型（有的服务不支持 /models）"},
  };
  const std::string source = "我明天上午十点把设计文档发给你";
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    llm.reply(c.reply);
    std::string got;
    if (c.op == Run) {
      auto r = run(settings(), source);
      got = r ? *r : r.error();
    } else if (c.op == Command) {
      auto r = run_command(llm.base(), "m", kKey, 5000, "改写", source);
      got = r ? *r : r.error();
    } else {
      auto r = list_models(llm.base(), kKey, 5000);
      got = r ? "ok" : r.error();
    }
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.reply.dump() << " -> " << got;
      EXPECT_GT(got.size(), c.want.size()) << c.reply.dump();
    } else {
      EXPECT_EQ(got, c.want) << c.reply.dump();
    }
    EXPECT_EQ(got.find(kKey), std::string::npos) << got;
    EXPECT_TRUE(util::valid_utf8(got)) << got;
  }
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderr_text.find(kKey), std::string::npos) << stderr_text;
  EXPECT_EQ(llm.requests().size(), std::size(cases));
}

TEST_F(PolishHttp, NoServiceAtTheAddress) {
  // Port 9 (discard) on the loopback: nothing listens there.
  const std::string base = "http://127.0.0.1:9";
  Settings s = settings();
  s.endpoint = base;
  EXPECT_TRUE(run(s, "x").error().starts_with("连不上润色服务：")) << run(s, "x").error();
  EXPECT_TRUE(run_command(base, "m", kKey, 0, "", "x").error().starts_with("连不上服务："));
  auto ids = list_models(base, kKey, 0);
  EXPECT_TRUE(ids.error().starts_with("连不上 " + base + "/v1/models：")) << ids.error();
  // An empty base address is not refused by the model list; the client is.
  EXPECT_TRUE(list_models("", kKey, 0).error().starts_with("连不上 /v1/models："));
}

// A server that never answers costs each call its time limit, clamped to
// the call's lower bound (1 ms asks for less than any of them allows).
TEST_F(PolishHttp, SilentServerEndsAtTheClampedLimit) {
  llm.reply({{"silent", true}});
  struct Case {
    const char* what;
    std::function<std::string()> call;
    long long floor_ms;
    std::string prefix;
  };
  Settings s = settings();
  s.timeout_ms = 1;
  const Case cases[] = {
      {"run", [&] { return run(s, "嗯你好").error(); }, 500, "连不上润色服务："},
      {"command", [&] { return run_command(llm.base(), "m", kKey, 1, "", "x").error(); }, 1000, "连不上服务："},
      {"models", [&] { return list_models(llm.base(), kKey, 1).error(); }, 2000,
       "连不上 " + llm.base() + "/v1/models："},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    std::string message = c.call();
    long long took = millis_since(t0);
    EXPECT_TRUE(message.starts_with(c.prefix)) << c.what << ": " << message;
    EXPECT_NE(message.find("timed out"), std::string::npos) << c.what << ": " << message;
    EXPECT_GE(took, c.floor_ms - 50) << c.what;
    EXPECT_LT(took, c.floor_ms + 5000) << c.what;  // a generous bound for a loaded machine
  }
}

TEST_F(PolishHttp, SlowAndBrokenOffAnswers) {
  Settings s = settings();
  s.timeout_ms = 5000;
  llm.reply({{"delay_ms", 300}, {"content", "你好。"}});
  EXPECT_EQ(*run(s, "嗯你好"), "你好。");

  // The status came, then the body stopped half-way until the time limit.
  s.timeout_ms = 500;
  llm.reply({{"content", "你好。"}, {"stall_body", true}});
  EXPECT_TRUE(run(s, "嗯你好").error().starts_with("响应不是合法 JSON：")) << run(s, "x").error();
  llm.reply({{"models", {"a"}}, {"stall_body", true}});
  EXPECT_TRUE(list_models(llm.base(), kKey, 0).error().starts_with("读响应失败："));
  // An error status whose body broke off: the body counts as empty.
  llm.reply({{"status", 401}, {"body", "unauthorised"}, {"stall_body", true}});
  EXPECT_EQ(run(s, "嗯你好").error(), "服务返回 401：");
  EXPECT_EQ(list_models(llm.base(), kKey, 0).error(), "HTTP 401：");
}

// The environment's proxy for the URL's scheme reaches the client: the fake
// service, acting as the proxy, gets the request for a host that does not
// resolve (".test" never does) and answers it.
TEST_F(PolishHttp, ProxyFromTheEnvironment) {
  const std::string base = "http://llm.test/v1";
  const std::string proxy = llm.base();
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", proxy}}, true},
      {{{"http_proxy", " " + proxy + " "}}, true},
      {{{"ALL_PROXY", proxy}}, true},
      {{{"all_proxy", proxy}, {"HTTP_PROXY", "  "}}, true},
      {{{"HTTPS_PROXY", proxy}}, false},  // an https proxy is not used for http
      {{{"HTTP_PROXY", proxy}, {"NO_PROXY", "example.com,llm.test"}}, false},
      {{{"http_proxy", proxy}, {"no_proxy", "*"}}, false},
      {{}, false},
  };
  llm.reply({{"models", {"m1"}}});
  size_t seen = 0;
  for (const Case& c : cases) {
    clear_env();
    std::string label;
    for (const auto& [name, value] : c.env) {
      util::env::set(name, value);
      label += std::string(name) + "=" + value + " ";
    }
    auto ids = list_models(base, kKey, 2000);
    auto got = llm.requests();
    if (c.via_proxy) {
      ASSERT_TRUE(ids) << label << ids.error();
      EXPECT_EQ(*ids, Ids{"m1"});
      ASSERT_EQ(got.size(), seen + 1) << label;
      EXPECT_EQ(got.back()["path"], "http://llm.test/v1/models") << label;
      EXPECT_EQ(FakeLlm::header(got.back(), "Authorization"), "Bearer " + kKey);
      seen = got.size();
    } else {
      ASSERT_FALSE(ids) << label;
      EXPECT_TRUE(ids.error().starts_with("连不上 http://llm.test/v1/models：")) << label << ids.error();
      EXPECT_EQ(got.size(), seen) << label;
    }
  }
}

// TLS is verified: the self-signed service is refused until SSL_CERT_FILE
// names its certificate.
TEST_F(PolishHttp, TlsTrustsTheCertificateFileTheEnvironmentNames) {
  FakeLlm tls(true);
  Settings s = settings();
  s.endpoint = tls.base(true);
  tls.reply({{"content", "你好。"}});
  auto refused = run(s, "嗯你好");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连不上润色服务：")) << refused.error();
  EXPECT_TRUE(tls.requests().empty());

  util::env::set("SSL_CERT_FILE", FakeLlm::cert_file().string());
  auto polished = run(s, "嗯你好");
  ASSERT_TRUE(polished) << polished.error();
  EXPECT_EQ(*polished, "你好。");
  EXPECT_EQ(tls.requests().size(), 1u);
}

// A decode and a selection rewrite may call at the same time: the calls
// share nothing.
TEST_F(PolishHttp, CallsRunSideBySide) {
  llm.reply({{"delay_ms", 100}, {"content", "好的。"}, {"models", {"a"}}});
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<std::string> r = err("");
      if (i % 3 == 0) r = run(settings(), "嗯好的");
      if (i % 3 == 1) r = run_command(llm.base(), "m", kKey, 5000, "", "好的");
      if (i % 3 == 2) r = list_models(llm.base(), kKey, 5000) ? Result<std::string>("好的。") : err("x");
      got[i] = r ? *r : r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "好的。");
  EXPECT_EQ(llm.requests().size(), got.size());
}

// --- the callers' steps ------------------------------------------------------------------

config::Config polish_config(const FakeLlm& llm) {
  config::Config c;
  c.polish.enabled = true;
  c.polish.level = "off";  // the decode run goes by the profile row only
  c.polish.endpoint = llm.base();
  c.polish.model = "fake-model";
  c.polish.api_key = " " + kKey + " ";
  c.polish.timeout_ms = 3000;
  return c;
}

profiles::Row row(std::string level, std::string prompt = "") {
  return profiles::Row{"日常", "", std::move(level), std::move(prompt), ""};
}

TEST_F(PolishHttp, DictationPolishStepAsksOnlyWhenEverythingAllows) {
  llm.reply({{"content", "今天开会。"}});
  struct Case {
    const char* what;
    std::string level;
    bool enabled;
    std::string key;
    std::optional<std::string> mic_wav, in_sim;
    bool asks;
  };
  const Case cases[] = {
      {"all on", "medium", true, kKey, {}, {}, true},
      {"level words", "重", true, kKey, {}, {}, true},
      {"level off", "off", true, kKey, {}, {}, false},
      {"unknown level", "最强", true, kKey, {}, {}, false},
      {"switched off", "medium", false, kKey, {}, {}, false},
      {"blank key", "medium", true, " \t", {}, {}, false},
      {"simulated", "medium", true, kKey, "/x.wav", {}, false},
      {"simulated, 2", "medium", true, kKey, "/x.wav", "2", false},
      {"simulated, empty", "medium", true, kKey, "", "", false},
      {"simulated, 1", "medium", true, kKey, "/x.wav", "1", true},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    clear_env();
    if (c.mic_wav) util::env::set("DORV_MIC_WAV", *c.mic_wav);
    if (c.in_sim) util::env::set("DORV_POLISH_IN_SIM", *c.in_sim);
    config::Config cfg = polish_config(llm);
    cfg.polish.enabled = c.enabled;
    cfg.polish.api_key = c.key;
    Polished p = polish_for_dictation(cfg, row(c.level), "Mail", "嗯今天开会");
    EXPECT_EQ(p.text, c.asks ? "今天开会。" : "嗯今天开会") << c.what;
    EXPECT_EQ(p.error, std::nullopt) << c.what;
    size_t now = llm.requests().size();
    EXPECT_EQ(now, seen + (c.asks ? 1 : 0)) << c.what;
    seen = now;
  }
  // The noted application and the profile's instruction reach the prompt.
  clear_env();
  (void)polish_for_dictation(polish_config(llm), row("light", "写成邮件"), " Mail ", "嗯今天开会");
  json body = json::parse(llm.requests().back()["body"].get<std::string>());
  Settings want;
  want.app = "Mail";
  want.level = Level::Light;
  EXPECT_EQ(body["messages"][0]["content"], enrich(system_prompt(want), "写成邮件"));
  EXPECT_EQ(body["messages"][1]["content"], "嗯今天开会");
  EXPECT_EQ(FakeLlm::header(llm.requests().back(), "Authorization"), "Bearer " + kKey);

  // A failing service leaves the text as it was and says why.
  llm.reply({{"status", 500}, {"body", "boom"}});
  Polished failed = polish_for_dictation(polish_config(llm), row("strong"), "", "嗯今天开会。");
  EXPECT_EQ(failed.text, "嗯今天开会。");
  EXPECT_EQ(failed.error, "服务返回 500：boom");
}

TEST_F(PolishHttp, SampleTest) {
  llm.reply({{"content", "我明天上午十点把设计文档发给你，然后我们再对一下细节。"}});
  config::Config cfg = polish_config(llm);
  cfg.polish.enabled = false;  // not consulted

  EXPECT_EQ(sample_test(cfg, row("off")).error(),
            "当前润色档的力度是「关闭」：在设置 → 润色 → 这一档里选 轻度/中度/重度");
  cfg.polish.level = "bogus";
  EXPECT_EQ(sample_test(cfg, row("")).error(), "当前润色档的力度是「关闭」：在设置 → 润色 → 这一档里选 轻度/中度/重度");
  EXPECT_TRUE(llm.requests().empty());

  // The profile's level wins; an off profile falls back to the configuration's.
  struct Case {
    std::string row_level, cfg_level;
    Level want;
  };
  const Case cases[] = {
      {"strong", "light", Level::Strong}, {"off", "light", Level::Light}, {"？", "中", Level::Medium}};
  for (const Case& c : cases) {
    cfg.polish.level = c.cfg_level;
    auto r = sample_test(cfg, row(c.row_level, "口语一点"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "我明天上午十点把设计文档发给你，然后我们再对一下细节。");
    json body = json::parse(llm.requests().back()["body"].get<std::string>());
    Settings want;
    want.level = c.want;
    EXPECT_EQ(body["messages"][0]["content"], enrich(system_prompt(want), "口语一点")) << c.row_level;
    EXPECT_EQ(body["messages"][1]["content"], kSampleText);
    EXPECT_EQ(body["model"], "fake-model");
  }

  cfg.polish.api_key = "\u3000";
  EXPECT_EQ(sample_test(cfg, row("light")).error(), "没有填 API Key");
  cfg.polish.api_key = kKey;
  llm.reply({{"status", 401}, {"body", "invalid key"}});
  EXPECT_EQ(sample_test(cfg, row("light")).error(), "润色失败：服务返回 401：invalid key");
  cfg.polish.endpoint = " ";
  EXPECT_EQ(sample_test(cfg, row("light")).error(), "润色失败：没有配置润色服务地址");
}

}  // namespace
}  // namespace dorv::polish
