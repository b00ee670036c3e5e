// Language-model polish against an OpenAI-compatible chat service. For now:
// the polish strength and its word parser (shared by the configuration and
// the polish profiles), the service URLs, the prompts, the request builders,
// the readers of the service's answers and the length check of a polished
// text. Everything here is pure and callable from any thread; the HTTP
// exchange that runs a Request comes on top.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base.h"

namespace dorv::polish {

// Polish strength, in this order (0 to 3).
enum class Level { Off, Light, Medium, Strong };

// Level words: trimmed, ASCII letters without case, English names and the
// Chinese synonyms ("中", "轻度", ...). Anything else gives none.
std::optional<Level> parse_level(std::string_view text);

// The canonical word stored in files: "off", "light", "medium", "strong".
std::string_view level_name(Level level);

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
Result<Request> command_request(std::string_view base, std::string_view model,
                                std::string_view api_key, uint64_t timeout_ms,
                                std::string_view instruction, std::string_view selected);

// The model-list request. Error: "还没有 Key：先粘贴并保存，再检测模型".
Result<Request> models_request(std::string_view base, std::string_view api_key,
                               uint64_t timeout_ms);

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

}  // namespace dorv::polish
