// Language-model polish against an OpenAI-compatible chat service: the
// service URLs, the prompts (the strength's instruction among them; the
// strength itself is in polish_level.h), the request builders, the readers
// of the service's answers, the length check of a polished text, and on top
// of them the blocking HTTP calls: polishing, rewriting selected text and
// listing the service's models.
//
// Nothing here holds shared state or takes a lock; every call works on the
// copies it is given, so any thread may call anything, several at once. A
// network call blocks its caller for at most its (clamped) time limit plus
// local work. The bearer key never appears in a returned message: any echo of
// it in a server's body or a client error is masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base.h"
#include "polish_level.h"

namespace dorv::config {
struct Config;
}
namespace dorv::profiles {
struct Row;
}

namespace dorv::polish {

// The strength's instruction inside the system prompt.
std::string_view level_text(Level level);

// Input of one polish call, copied from the configuration and the active
// profile by the caller.
struct Settings {
  std::string endpoint;  // base address of the service
  std::string model;     // model id, sent unchanged
  std::string api_key;   // bearer key
  std::string app;       // application in front when dictated; may be empty
  std::string prompt;    // the profile's extra instruction; may be empty
  uint64_t timeout_ms = 0;
  Level level = Level::Off;
};

// Chat and model-list URLs for a base address (trimmed, trailing "/"
// removed): a full ".../chat/completions" is kept, a base ending in "/v1"
// gets the rest, anything else gets "/v1/..." appended.
std::string chat_url(std::string_view base);
std::string models_url(std::string_view base);

// The fixed rules, the strength and the context block (app, or "（未知）").
std::string system_prompt(const Settings& settings);

// The system prompt with the profile's instruction appended under its own
// heading; a blank instruction leaves the prompt as it is.
std::string enrich(std::string_view system_prompt, std::string_view instruction);

// Why a polished text is not to be trusted (empty, far longer or far shorter
// than the source, counted in characters), or none.
std::optional<std::string> suspicious(std::string_view source, std::string_view result);

// One HTTP exchange, fully described: method, URL, headers in order, body
// (empty for GET) and the overall time limit, already clamped.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t timeout_ms = 0;
};

// The chat request that polishes `text` (sent as given, untrimmed). For a
// level other than off (off never asks the service). Errors: "没有配置润色服务地址",
// "没有配置 API Key".
Result<Request> polish_request(const Settings& settings, std::string_view text);

// The chat request of a selection rewrite. Errors: "没有配置服务地址（设置页「润色」里填）",
// "没有配置 API Key（设置页「润色」里填）", "没有选中文字".
Result<Request> command_request(std::string_view base, std::string_view model, std::string_view api_key,
                                uint64_t timeout_ms, std::string_view instruction, std::string_view selected);

// The model-list request. Error: "还没有 Key：先粘贴并保存，再检测模型".
Result<Request> models_request(std::string_view base, std::string_view api_key, uint64_t timeout_ms);

// Readers of a success answer's body. The polish answer is the trimmed
// content, checked against the source ("{}，已用原文"); the rewrite answer is
// the trimmed content ("服务返回了空内容" when empty). Both fail with
// "响应不是合法 JSON：{}" and "响应里没有 choices[0].message.content".
Result<std::string> read_polish_answer(std::string_view source, std::string_view body);
Result<std::string> read_command_answer(std::string_view body);

// The model ids of a list answer, sorted and without repeats. Errors:
// "返回的不是 JSON：{}" (the body's first 120 characters), "{} 没有返回任何模型（有的服务不支持 /models）"
// (the URL).
Result<std::vector<std::string>> read_model_list(std::string_view body, std::string_view url);

// --- over the network -----------------------------------------------------------------

// What came back from one exchange. A status of 400 or more is the service's
// error; `body_error` is set when the answer broke off after its status line
// (time limit, reset, a body over 16 MiB), with `body` what arrived so far.
struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

// Runs one request with libcurl: TLS verified against the system's roots, or
// the files SSL_CERT_FILE / SSL_CERT_DIR name; the proxy from the environment
// for the URL's scheme (HTTPS_PROXY, https_proxy or HTTP_PROXY, http_proxy,
// then ALL_PROXY, all_proxy; NO_PROXY, no_proxy exempt hosts); up to 5
// redirects within http and https; the whole exchange bounded by the
// request's time limit. Fails with the client's error text when no answer
// came at all (name resolution, connection, TLS, time limit).
Result<Response> perform(const Request& request);

// `text` with every occurrence of the trimmed key replaced by "***".
std::string redact(std::string_view text, std::string_view key);

// Polishes recognised text. Level off gives the text back without a request.
// Errors: "连不上润色服务：{}", "服务返回 {}：{}", "响应不是合法 JSON：{}",
// "响应里没有 choices[0].message.content", "{}，已用原文", and the request's own.
Result<std::string> run(const Settings& settings, std::string_view text);

// Applies an instruction to selected text. Errors: "连不上服务：{}", "服务返回 {}：{}",
// "响应不是合法 JSON：{}", "响应里没有 choices[0].message.content", "服务返回了空内容",
// and the request's own.
Result<std::string> run_command(std::string_view base, std::string_view model, std::string_view api_key,
                                uint64_t timeout_ms, std::string_view instruction, std::string_view selected);

// The service's model ids, sorted, without repeats. Errors: "连不上 {}：{}" (URL),
// "HTTP {}：{}", "读响应失败：{}", those of read_model_list and the request's own.
Result<std::vector<std::string>> list_models(std::string_view base, std::string_view api_key, uint64_t timeout_ms);

// --- for the core's callers ---------------------------------------------------------------

// The outcome of the polish step of a dictation: the text to use and, when a
// polish was tried and failed, why (the text is then the unpolished one).
struct Polished {
  std::string text;
  std::optional<std::string> error;
};

// The decode run's polish step, after punctuation. Polishes only when the
// profile row's level is not off, polish.enabled is on, the key is not
// blank and, in a simulated run (DORV_MIC_WAV set), DORV_POLISH_IN_SIM is
// "1". `app` is the application noted for the recording.
Polished polish_for_dictation(const config::Config& cfg, const profiles::Row& active, std::string_view app,
                              std::string text);

// The sentence the settings window's test polishes.
inline constexpr std::string_view kSampleText = "嗯那个我明天上午十点把设计文档发给你然后我们再对一下细节";

// The settings window's test: the sample polished with the configured
// service at the profile row's level (else polish.level; polish.enabled is
// not consulted). Errors: the level is off in both, "没有填 API Key",
// "润色失败：{}".
Result<std::string> sample_test(const config::Config& cfg, const profiles::Row& active);

}  // namespace dorv::polish
