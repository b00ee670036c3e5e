/*
 * Pins how settings become prompts and complete requests, and how response bodies become text or
 * an error. Fixed strings play the service's responses. The long prompts and request bodies are
 * compared byte for byte with golden files on disk, the rest with tables of inputs and wanted
 * results. Requests and answers come back as a value or an error message, and the exact wording of
 * most messages is checked too, so rewording one means changing it here. The tests share only
 * constants and a file reader, so their order doesn't matter.
 */
#include "polish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util.h"

namespace dorv::polish {
namespace {

namespace fs = std::filesystem;

// Without DORV_TEST_SRC the path starts at the working directory, which then has to be the source
// root. Binary mode keeps line endings as stored, so a newline at the end of a golden file counts
// in the comparison. A missing file throws, so it isn't mistaken for an empty expected text.
std::string golden(const char* name) {
  fs::path p = fs::path(util::env::get("DORV_TEST_SRC").value_or(".")) / "core/src/testdata/polish" / name;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Fault("missing golden file " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In the same order as the lines of levels.txt, which LevelTextsAndUnknownApp reads in step with
// this array.
constexpr Level kLevels[] = {Level::Off, Level::Light, Level::Medium, Level::Strong};

// --- level words ---------------------------------------------------------------------

TEST(Polish, LevelWords) {
  // An unknown word has to give nullopt, which is different from Off. The full-width space U+3000
  // is trimmed like ASCII whitespace, but a space inside a word stays, so "of f" is unknown.
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"OFF", Level::Off},       {" 关闭 ", Level::Off},
      {"关", Level::Off},        {"Light", Level::Light},
      {"轻", Level::Light},      {"\t轻度\n", Level::Light},
      {"medium", Level::Medium}, {"中", Level::Medium},
      {"中度", Level::Medium},   {"STRONG", Level::Strong},
      {"强", Level::Strong},     {"重", Level::Strong},
      {"重度", Level::Strong},   {"\u3000strong\u3000", Level::Strong},
      {"强度", std::nullopt},    {"", std::nullopt},
      {"none", std::nullopt},    {"of f", std::nullopt},
      {"ＯＦＦ", std::nullopt},  // full-width letters are not ASCII
  };
  for (auto [in, want] : cases) EXPECT_EQ(parse_level(in), want) << in;
  // Each canonical word must read back as its own level, or a stored setting would change on the
  // next load.
  for (Level l : kLevels) EXPECT_EQ(parse_level(level_name(l)), l);
}

// --- URLs ----------------------------------------------------------------------------

TEST(Polish, Urls) {
  struct Case {
    const char* base;
    const char* chat;
    const char* models;
  };
  // Outer whitespace and trailing slashes go first. A base ending in /chat/completions is kept for
  // chat, and that ending is swapped for /models. A base whose last path segment is exactly "v1"
  // gets just the endpoint; others get /v1 as well. The segment must match whole and in lower
  // case: "xv1", "V1" and a "v1" in the middle of the path all gain another /v1.
  const Case cases[] = {
      {"https://api.x.com/v1/", "https://api.x.com/v1/chat/completions", "https://api.x.com/v1/models"},
      {"https://api.x.com/v1", "https://api.x.com/v1/chat/completions", "https://api.x.com/v1/models"},
      {"https://api.x.com", "https://api.x.com/v1/chat/completions", "https://api.x.com/v1/models"},
      {"  https://api.x.com///  ", "https://api.x.com/v1/chat/completions", "https://api.x.com/v1/models"},
      {"https://api.x.com/v1/chat/completions", "https://api.x.com/v1/chat/completions", "https://api.x.com/v1/models"},
      {"https://api.x.com/v1/chat/completions/", "https://api.x.com/v1/chat/completions",
       "https://api.x.com/v1/models"},
      {"https://x.cn/api/paas/v4", "https://x.cn/api/paas/v4/v1/chat/completions",
       "https://x.cn/api/paas/v4/v1/models"},
      {"https://x.cn/api/v4/chat/completions", "https://x.cn/api/v4/chat/completions", "https://x.cn/api/v4/models"},
      {"https://x.cn/xv1", "https://x.cn/xv1/v1/chat/completions", "https://x.cn/xv1/v1/models"},
      {"https://x.cn/v1/proxy", "https://x.cn/v1/proxy/v1/chat/completions", "https://x.cn/v1/proxy/v1/models"},
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1/chat/completions", "http://127.0.0.1:11434/v1/models"},
      {"https://x.cn/V1", "https://x.cn/V1/v1/chat/completions", "https://x.cn/V1/v1/models"},
      {"", "/v1/chat/completions", "/v1/models"},
      {" / ", "/v1/chat/completions", "/v1/models"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_url(c.base), c.chat) << c.base;
    EXPECT_EQ(models_url(c.base), c.models) << c.base;
  }
}

// --- prompts -------------------------------------------------------------------------

TEST(Polish, SystemPromptGolden) {
  Settings s;
  s.level = Level::Medium;
  // Padded on purpose: the golden file also fixes what the prompt does with whitespace around the
  // application name.
  s.app = "  备忘录\t";
  EXPECT_EQ(system_prompt(s), golden("system_prompt_medium.txt"));
}

TEST(Polish, LevelTextsAndUnknownApp) {
  std::istringstream lines(golden("levels.txt"));
  for (Level l : kLevels) {
    std::string want;
    // An assertion, since a file with too few lines would leave want empty and the checks below
    // meaningless.
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(level_text(l), want);
    Settings s;
    s.level = l;
    // A name of whitespace alone counts as unknown, as the ending checked below shows.
    s.app = " \n ";
    std::string p = system_prompt(s);
    // The blank lines around the level text are part of the match, so it has to stand as its own
    // paragraph directly before the context block.
    EXPECT_NE(p.find("\n\n本次润色力度：" + want + "\n\n<CONTEXT_INFORMATION>\n"), std::string::npos);
    EXPECT_TRUE(p.ends_with("- 前台应用：（未知）\n</CONTEXT_INFORMATION>")) << p;
  }
}

TEST(Polish, Enrich) {
  // Blank extra text, U+3000 included, adds no heading. Otherwise only the outer whitespace is
  // removed: the space that starts the second line in the last case stays.
  EXPECT_EQ(enrich("P", ""), "P");
  EXPECT_EQ(enrich("P", " \u3000\n"), "P");
  EXPECT_EQ(enrich("P", "  用书面语\n"), "P\n\n【这一档的额外要求】\n用书面语");
  EXPECT_EQ(enrich("P", "第一行\n 第二行"), "P\n\n【这一档的额外要求】\n第一行\n 第二行");
}

// --- result check --------------------------------------------------------------------

TEST(Polish, Suspicious) {
  const std::string long_src(20, 'x');
  const std::string five = "一二三四五";
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "字";
  struct Case {
    std::string source;
    std::string result;
    std::optional<std::string> want;
  };
  const std::string kEmpty = "润色结果为空", kLong = "润色结果比原文长太多", kShort = "润色结果比原文短太多";
  // Lengths are counted after trimming, and both limits are inclusive. For 20 characters the
  // result may have 4 to 50; for 5 characters the upper limit is 2 x 5 + 10 = 20. A blank result
  // is reported as empty and not as too short, even when the source is short.
  const Case cases[] = {
      {long_src, std::string(3, 'y'), kShort},  // below 0.4 x (20 - 10)
      {long_src, std::string(4, 'y'), std::nullopt},
      {long_src, std::string(50, 'y'), std::nullopt},  // 2 x 20 + 10
      {long_src, std::string(51, 'y'), kLong},
      {five, "好", std::nullopt},  // up to 10 characters: only empty is too short
      {five, "二十个字二十个字二十个字二十个字二十个字", std::nullopt},
      {five, "二十一个字二十个字二十个字二十个字二十个字", kLong},
      {five, " \u3000\n", kEmpty},
      {five, "", kEmpty},
      {"", "一二三四五六七八九十一二", std::nullopt},  // an empty source counts as 1: up to 12
      {"", "一二三四五六七八九十一二三", kLong},
      {"一", "一二三四五六七八九十一二三", kLong},
      // Characters, not bytes: 30 Chinese characters (90 bytes) accept 8 or more.
      {thirty, "一二三四五六七八", std::nullopt},
      {thirty, "一二三四五六七", kShort},
  };
  for (const Case& c : cases) EXPECT_EQ(suspicious(c.source, c.result), c.want) << c.source << " -> " << c.result;
}

// --- requests ------------------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Polish, PolishRequest) {
  Settings s;
  s.endpoint = " https://api.x.com/v1/ ";
  s.model = "gpt-4o-mini";
  s.api_key = "  sk-abc \n";
  s.prompt = "  用书面语 ";
  s.level = Level::Strong;
  s.timeout_ms = 3000;
  auto r = polish_request(s, " 嗯那个 我明天到 ");
  // Stops the test here on an error, because the lines below dereference the result.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->url, "https://api.x.com/v1/chat/completions");
  EXPECT_EQ(r->headers, (Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-abc"}}));
  EXPECT_EQ(r->timeout_ms, 3000u);
  EXPECT_EQ(r->body, golden("chat_body_strong.json"));
  // The JSON library sorts object keys by name, so "messages" leads and "content" comes before
  // "role". The golden comparison relies on this fixed order.
  EXPECT_TRUE(r->body.starts_with(R"({"messages":[{"content":)"));

  // The timeout is clamped to 500 to 20000 ms, with a value tried on each side of both limits.
  for (auto [in, want] : {std::pair<uint64_t, uint64_t>{0, 500}, {499, 500}, {20000, 20000}, {20001, 20000}}) {
    s.timeout_ms = in;
    EXPECT_EQ(polish_request(s, "x")->timeout_ms, want) << in;
  }

  // Text from outside that is not UTF-8 still gives a valid JSON body.
  auto odd = polish_request(s, "a\xFF");
  ASSERT_TRUE(odd);
  // The invalid byte becomes U+FFFD, three bytes in UTF-8. Message 1 is the user's text; message 0
  // holds the system prompt.
  EXPECT_EQ(nlohmann::json::parse(odd->body)["messages"][1]["content"], "a\xEF\xBF\xBD");

  // Address and key are both blank here, so the first error also shows that the address is checked
  // before the key.
  Settings blank = s;
  blank.endpoint = " \t";
  blank.api_key = "";
  EXPECT_EQ(polish_request(blank, "x").error(), "没有配置润色服务地址");
  blank.endpoint = "https://api.x.com";
  EXPECT_EQ(polish_request(blank, "x").error(), "没有配置 API Key");
  blank.api_key = "\u3000";
  EXPECT_EQ(polish_request(blank, "x").error(), "没有配置 API Key");
}

TEST(Polish, CommandRequest) {
  auto r = command_request(" https://api.x.com ", "m", " sk ", 15000, "翻译成英文 ", " 你好 ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->url, "https://api.x.com/v1/chat/completions");
  EXPECT_EQ(r->headers, (Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk"}}));
  EXPECT_EQ(r->timeout_ms, 15000u);
  EXPECT_EQ(r->body, golden("command_body.json"));

  // Commands have their own range, 1000 to 60000 ms, wider at the top than for polishing.
  for (auto [in, want] : {std::pair<uint64_t, uint64_t>{0, 1000}, {60000, 60000}, {90000, 60000}})
    EXPECT_EQ(command_request("b", "m", "k", in, "", "t")->timeout_ms, want) << in;

  EXPECT_TRUE(command_request("b", "m", "k", 0, "", "t"));  // an empty instruction is fine
  // Checked in the order address, key, selected text. Each of these calls leaves the later inputs
  // blank too, and only the first problem is reported.
  EXPECT_EQ(command_request(" ", "m", "", 0, "", "").error(), "没有配置服务地址（设置页「润色」里填）");
  EXPECT_EQ(command_request("b", "m", " ", 0, "", "").error(), "没有配置 API Key（设置页「润色」里填）");
  EXPECT_EQ(command_request("b", "m", "k", 0, "x", " \n ").error(), "没有选中文字");
}

TEST(Polish, ModelsRequest) {
  // A full chat address works as the base here as well; its ending is replaced to reach the model
  // list.
  auto r = models_request("https://api.x.com/v1/chat/completions", " sk ", 8000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->url, "https://api.x.com/v1/models");
  EXPECT_EQ(r->headers, (Headers{{"Authorization", "Bearer sk"}, {"Accept", "application/json"}}));
  EXPECT_EQ(r->timeout_ms, 8000u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(models_request("", "k", 100)->timeout_ms, 2000u);  // empty base: left to the transport
  EXPECT_EQ(models_request("", "k", 100)->url, "/v1/models");
  // Clamped to 2000 to 20000 ms; the 100 ms above was raised to the lower limit.
  EXPECT_EQ(models_request("b", "k", 30000)->timeout_ms, 20000u);
  EXPECT_EQ(models_request("b", " ", 8000).error(), "还没有 Key：先粘贴并保存，再检测模型");
}

// --- answers -------------------------------------------------------------------------

const std::string kNoContent = "响应里没有 choices[0].message.content";

TEST(Polish, ChatAnswers) {
  // 18 characters, so a result may have up to 2 x 18 + 10 = 46. The 60 letters in the last case
  // are too many, while the 7-character answer passes the lower limit of 0.4 x 8 = 3.2.
  const std::string src = "嗯那个我明天上午十点把设计文档发给你";
  struct Case {
    std::string body;
    std::string want;  // the text, or the error
    bool ok;
  };
  // Valid JSON of the wrong shape gives one common message, whichever level is missing or has
  // another type. The length check comes after that, on the trimmed content, and its error adds
  // that the source text was used.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"  我明天上午十点把设计文档发给你。\n"}}]})",
       "我明天上午十点把设计文档发给你。", true},
      {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"好的，明天发。"}},{}]})",
       "好的，明天发。", true},
      {R"({"choices":[]})", kNoContent, false},
      {R"({"choices":{"0":{"message":{"content":"x"}}}})", kNoContent, false},
      {R"({"choices":[{"message":{"content":null}}]})", kNoContent, false},
      {R"({"choices":[{"message":{"content":42}}]})", kNoContent, false},
      {R"({"choices":[{"message":"x"}]})", kNoContent, false},
      {R"({"choices":[{"text":"x"}]})", kNoContent, false},
      {R"({"choices":["x"]})", kNoContent, false},
      {R"([{"choices":[]}])", kNoContent, false},
      {R"("just a string")", kNoContent, false},
      {R"({"error":{"message":"bad key"}})", kNoContent, false},
      {R"({"choices":[{"message":{"content":" \n "}}]})", "润色结果为空，已用原文", false},
      {R"({"choices":[{"message":{"content":")" + std::string(60, 'x') + R"("}}]})", "润色结果比原文长太多，已用原文",
       false},
  };
  for (const Case& c : cases) {
    auto r = read_polish_answer(src, c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want) << c.body;
  }
  // Empty, plain text, cut off, invalid UTF-8 inside a string, and a second value after the first:
  // each must fail in the parser, not later as missing content.
  for (const char* bad : {"", "not json", "{\"choices\":", "{\"a\":\"\xFF\"}", "{} {}"}) {
    auto r = read_polish_answer(src, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("响应不是合法 JSON：")) << r.error();
    // Some detail has to follow the prefix, so that the message says more than that parsing
    // failed.
    EXPECT_GT(r.error().size(), std::string("响应不是合法 JSON：").size());
  }
}

TEST(Polish, CommandAnswers) {
  EXPECT_EQ(*read_command_answer(R"({"choices":[{"message":{"content":" Hello \n"}}]})"), "Hello");
  // No length check for a rewrite.
  std::string longer(500, 'y');
  EXPECT_EQ(*read_command_answer(R"({"choices":[{"message":{"content":")" + longer + R"("}}]})"), longer);
  EXPECT_EQ(read_command_answer(R"({"choices":[{"message":{"content":"\u3000"}}]})").error(), "服务返回了空内容");
  EXPECT_EQ(read_command_answer(R"({"choices":[]})").error(), kNoContent);
  EXPECT_TRUE(read_command_answer("<html>").error().starts_with("响应不是合法 JSON："));
}

TEST(Polish, ModelList) {
  const std::string url = "https://api.x.com/v1/models";
  const std::string none = url + " 没有返回任何模型（有的服务不支持 /models）";
  using Ids = std::vector<std::string>;
  // Ids come back sorted and without duplicates, whatever order the service uses.
  auto ids = read_model_list(R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})", url);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Ids{"a", "b"}));
  // Entries without a string id are skipped one by one; they don't spoil the rest of the list.
  ids = read_model_list(R"({"object":"list","data":[{"id":"gpt-4o"},{"id":7},{"name":"x"},"y",{"id":"Z"},)"
                        R"({"id":"deepseek-chat"}]})",
                        url);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (Ids{"Z", "deepseek-chat", "gpt-4o"}));  // byte order

  // All valid JSON, but without a single usable id. The message names the URL that was asked.
  for (const char* body : {R"({"data":[]})", R"({"models":[{"id":"a"}]})", R"({"data":{"id":"a"}})",
                           R"({"data":[{"id":null}]})", "[]", "null"})
    EXPECT_EQ(read_model_list(body, url).error(), none) << body;

  // Not JSON: the first 120 characters of the body.
  std::string page;
  // 200 characters but 600 bytes, so a cut counted in bytes would give a different, shorter text
  // than the 120 characters wanted.
  for (int i = 0; i < 50; ++i) page += "网关错误";
  EXPECT_EQ(read_model_list(page, url).error(), "返回的不是 JSON：" + util::take_chars(page, 120));
  EXPECT_EQ(read_model_list("", url).error(), "返回的不是 JSON：");
}

TEST(Polish, HostileBodiesAreErrorsNotCrashes) {
  // Balanced, hence valid JSON: it has to be parsed and released at this depth without exhausting
  // the stack, and then fails only for its shape.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::string deep_obj;
  // Never closed, so this one is a syntax error at great depth.
  for (int i = 0; i < 100000; ++i) deep_obj += R"({"choices":)";
  EXPECT_EQ(read_polish_answer("x", deep).error(), kNoContent);
  EXPECT_EQ(read_command_answer(deep_obj).error().rfind("响应不是合法 JSON：", 0), 0u);
  EXPECT_FALSE(read_model_list(deep, "u"));
  // A 1 with 5000 zeros is beyond the range of a double. It must end as an error result, with no
  // exception leaving the reader.
  std::string huge_number = R"({"data":[{"id":1)" + std::string(5000, '0') + "}]}";
  EXPECT_FALSE(read_model_list(huge_number, "u"));
  // JSON forbids unescaped control characters in strings. The std::string carries the NUL with its
  // length, so the parser sees the whole body and not one that ends there.
  std::string raw_nul = R"({"choices":[{"message":{"content":")" + std::string(1, '\0') + R"("}}]})";
  EXPECT_TRUE(read_polish_answer("x", raw_nul).error().starts_with("响应不是合法 JSON："));
}

}  // namespace
}  // namespace dorv::polish
