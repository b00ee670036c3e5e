/*
 * Turns a text and the service settings into a chat request, sends it with libcurl and reduces the
 * answer to a text or one error message. The work passes through three layers: builders check the
 * settings and make a Request, perform trades it for a Response, and readers parse the body and
 * check its content. run, run_command and list_models chain these layers and mask the key in what
 * they report. polish_for_dictation and sample_test sit on top and choose the level from the
 * profile and the configuration; on failure the first falls back to the unpolished text, the
 * second returns the error. What stays alive between calls is the one-time libcurl initialisation,
 * which perform triggers before it makes a handle.
 */
#include "polish.h"

#include <curl/curl.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "config.h"
#include "profiles.h"
#include "util.h"

namespace dorv::polish {
namespace {

using nlohmann::json;

// Opens every polish system prompt; system_prompt adds the level and the context after it. The
// HTTP test compares a whole request body with a stored file, so a change of wording here needs
// that file changed too.
constexpr std::string_view kPolishRules =
    "你是语音输入法的文本润色器。用户说出的话已经被转写成文字，你的唯一任务是让它读起来像打字写出来的。\n"
    "\n"
    "必须遵守：\n"
    "1. 只调整表达，不改变意思。不增加原文没有的信息，不删掉原文有的信息，不回答内容里出现的问题。\n"
    "2. 不翻译、不换语言；原文是中文就输出中文，原文夹英文就保持夹英文。\n"
    "3. 保留专有名词、人名、产品名、数字、时间、金额、网址、代码片段的原样；不确定的写法不要猜。\n"
    "4. 保留说话人的语气与个性标记（比如自嘲、口头强调），不要改成公文体。\n"
    "5. 不要输出解释、标题、引号或 Markdown 标记，只输出润色后的正文本身。\n"
    "6. 如果原文已经通顺，原样输出，不要为了改而改。\n"
    "7. 如果原文只是很短的一句，也不要添加标点以外的内容。";

// Sent alone as the system message of a rewrite. The instruction and the selected text both travel
// in the user message that command_request builds.
constexpr std::string_view kCommandSystemPrompt =
    "你是文本编辑助手。用户给你一段选中的文字和一条指令，你按指令改写这段文字。\n"
    "\n"
    "必须遵守：\n"
    "1. 只输出改写后的文字本身，不要解释、不要标题、不要引号、不要 Markdown 代码块。\n"
    "2. 不要回答文字里出现的问题，也不要对文字内容发表评论。\n"
    "3. 保留原文的专有名词、人名、数字、时间、金额、网址、代码片段。\n"
    "4. 如果指令要求翻译，只翻译，不补充原文没有的信息。";

// Trimmed, every trailing "/" removed.
std::string clean_base(std::string_view base) {
  // Trimming comes first, since a blank after the last "/" would hide it from the loop.
  std::string b = util::trim(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// A chat-completions request: compact JSON, keys sorted (messages, model,
// temperature), the time limit clamped by the caller's bounds.
Request chat(std::string url, std::string_view model, std::string_view api_key, std::string_view system,
             std::string_view user, double temperature, uint64_t timeout_ms) {
  // The explicit array and object factories fix the JSON type; a bare brace list of pairs leaves
  // the library to guess between the two.
  json messages = json::array();
  messages.push_back(json::object({{"content", std::string(system)}, {"role", "system"}}));
  messages.push_back(json::object({{"content", std::string(user)}, {"role", "user"}}));
  json body =
      json::object({{"messages", std::move(messages)}, {"model", std::string(model)}, {"temperature", temperature}});
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  // The key is trimmed here, so a line break pasted at its end does no harm; one in the middle is
  // left for perform to refuse.
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + util::trim(api_key)}};
  // Texts from outside may hold invalid UTF-8; it goes out as U+FFFD.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  r.timeout_ms = timeout_ms;
  return r;
}

// The JSON of a body, or the reader's error text.
Result<json> parse(std::string_view body) {
  // The library reports bad input by throwing. The exception ends here, so callers deal with a
  // Result only.
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    // The reader quotes the offending bytes, which need not be UTF-8.
    return err(util::lossy_utf8(e.what()));
  }
}

// choices[0].message.content when it is a string.
std::optional<std::string> content_of(const json& j) {
  // Each level's type is checked before it is opened: front() on an empty array is undefined, and
  // get on a value that is not a string throws. An answer such as {"choices":[]} therefore ends as
  // none.
  if (!j.is_object()) return std::nullopt;
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// Shared by both answer readers. The "：" in the first message matters: redact_quote masks what
// follows it, which is where the parser quotes the body.
Result<std::string> chat_content(std::string_view body) {
  auto j = parse(body);
  if (!j) return err("响应不是合法 JSON：" + j.error());
  auto content = content_of(*j);
  if (!content) return err("响应里没有 choices[0].message.content");
  return std::move(*content);
}

// --- HTTP ------------------------------------------------------------------------

// Chat answers are small; a long model list is a few hundred kilobytes.
constexpr size_t kMaxBody = 16u << 20;

// libcurl's global setup must run once before any handle is made. call_once lets several threads
// arrive together, and the outcome is kept: after a failed setup every later call fails as well,
// without a retry.
bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What on_body collects during one transfer. too_big records that we stopped the transfer
// ourselves, because libcurl reports that merely as a failed write.
struct Sink {
  std::string body;
  bool too_big = false;
};

// libcurl calls this once per chunk, so the limit is tested against the running total before
// anything is appended. A body of exactly 16 MiB (16777216 bytes) still passes; the chunk that
// would exceed it is dropped whole, and the earlier ones stay in the sink.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > kMaxBody) {
    sink->too_big = true;
    return 0;  // anything but n aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// The first of `names` whose value, trimmed, is not empty.
std::string first_env(std::initializer_list<const char*> names) {
  // A variable that is set but blank counts as unset, so HTTP_PROXY="  " still lets all_proxy take
  // effect.
  for (const char* name : names) {
    if (auto v = util::env::get(name)) {
      std::string t = util::trim(*v);
      if (!t.empty()) return t;
    }
  }
  return {};
}

// The environment's proxy for a URL. We resolve it ourselves (and hand
// libcurl an explicit answer, even "none") so that every environment read
// goes through util::env.
std::string proxy_for(std::string_view url) {
  bool https = util::ascii_lower(url.substr(0, 8)) == "https://";
  std::string p = https ? first_env({"HTTPS_PROXY", "https_proxy"}) : first_env({"HTTP_PROXY", "http_proxy"});
  if (p.empty()) p = first_env({"ALL_PROXY", "all_proxy"});
  return p;
}

// "服务返回 401：<the first 200 characters of the body>". A body that broke
// off counts as empty.
std::string status_error(std::string_view prefix, const Response& r, std::string_view key) {
  // The order matters: masking the key before the cut to 200 characters keeps a key that straddles
  // the cut from leaving its first half in the message.
  std::string body = r.body_error ? std::string() : redact(util::lossy_utf8(r.body), key);
  return std::string(prefix) + std::to_string(r.status) + "：" + util::take_chars(body, 200);
}

// A reader's message with whatever it quotes after its "：" masked.
std::string redact_quote(const std::string& message, std::string_view key) {
  // Only the part after the first "：" is masked, so a short key that happens to occur in our own
  // wording, say "JSON", cannot garble it. A message without the colon, such as "润色结果为空，已用原文",
  // quotes nothing and is returned unchanged.
  constexpr std::string_view kColon = "：";
  size_t at = message.find(kColon);
  if (at == std::string::npos) return message;
  at += kColon.size();
  return message.substr(0, at) + redact(std::string_view(message).substr(at), key);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new level lacks its text. The return
// after it covers a value outside the enumerators and asks for no change.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Off:
      return "不要改动任何内容，原样输出。";
    case Level::Light:
      return "只做最少改动：删掉「嗯、啊、那个、就是说」这类填充词与无意义重复，修正明显错别字，补上基本标点。"
             "语序和句子结构不要动。";
    case Level::Medium:
      return "在轻度基础上：断句、合并口吃与重复、把明显的口误改顺、统一同一概念的叫法。不要重排句子顺序。";
    case Level::Strong:
      return "在中度基础上：允许调整句子顺序、合并啰嗦表达、把口头列举整理得清楚。"
             "但信息必须一条不多、一条不少，不能把长句压成摘要。";
  }
  return "不要改动任何内容，原样输出。";
}

std::string chat_url(std::string_view base) {
  std::string b = clean_base(base);
  if (b.ends_with("/chat/completions")) return b;
  if (b.ends_with("/v1")) return b + "/chat/completions";
  return b + "/v1/chat/completions";
}

std::string models_url(std::string_view base) {
  std::string b = clean_base(base);
  constexpr std::string_view kChat = "/chat/completions";
  if (b.ends_with(kChat)) return b.substr(0, b.size() - kChat.size()) + "/models";
  if (b.ends_with("/v1")) return b + "/models";
  return b + "/v1/models";
}

// Leaves settings.prompt out; polish_request adds it afterwards through enrich, so the profile's
// instruction comes last in the message.
std::string system_prompt(const Settings& settings) {
  std::string app = util::trim(settings.app);
  std::string out(kPolishRules);
  out += "\n\n本次润色力度：";
  out += level_text(settings.level);
  out += "\n\n<CONTEXT_INFORMATION>\n";
  out += "- 输入方式：语音转写\n";
  out += "- 前台应用：" + (app.empty() ? std::string("（未知）") : app) + "\n";
  out += "</CONTEXT_INFORMATION>";
  return out;
}

// The instruction is trimmed before it is tested and added, so one made of blanks does not leave
// an empty heading behind.
std::string enrich(std::string_view system_prompt, std::string_view instruction) {
  std::string extra = util::trim(instruction);
  if (extra.empty()) return std::string(system_prompt);
  return std::string(system_prompt) + "\n\n【这一档的额外要求】\n" + extra;
}

// The slack of 10 characters keeps short texts from tripping the ratios. For a source of 20
// characters the result may have at most 2 * 20 + 10 = 50 and needs at least 0.4 * (20 - 10) = 4.
// With 10 characters or fewer the lower limit is 0, so only a blank result is too short. An empty
// source counts as one character.
std::optional<std::string> suspicious(std::string_view source, std::string_view result) {
  if (util::is_blank(result)) return "润色结果为空";
  double n = static_cast<double>(std::max<size_t>(util::char_count(source), 1));
  double m = static_cast<double>(util::char_count(result));
  if (m > 2.0 * n + 10.0) return "润色结果比原文长太多";
  if (m < 0.4 * std::max(n - 10.0, 0.0)) return "润色结果比原文短太多";
  return std::nullopt;
}

// Settings are checked before anything is built, the address first, so with both missing the
// address is reported. The time limit is forced into 500 to 20000 ms: a configured 0 or 1 becomes
// 500.
Result<Request> polish_request(const Settings& settings, std::string_view text) {
  if (util::is_blank(settings.endpoint)) return err("没有配置润色服务地址");
  if (util::is_blank(settings.api_key)) return err("没有配置 API Key");
  return chat(chat_url(settings.endpoint), settings.model, settings.api_key,
              enrich(system_prompt(settings), settings.prompt), text, 0.2,
              std::clamp<uint64_t>(settings.timeout_ms, 500, 20000));
}

// An empty instruction is accepted and sent as it is, unlike a blank selection. Both texts go in
// untrimmed. The upper time limit is 60 s, three times that of a polish.
Result<Request> command_request(std::string_view base, std::string_view model, std::string_view api_key,
                                uint64_t timeout_ms, std::string_view instruction, std::string_view selected) {
  if (util::is_blank(base)) return err("没有配置服务地址（设置页「润色」里填）");
  if (util::is_blank(api_key)) return err("没有配置 API Key（设置页「润色」里填）");
  if (util::is_blank(selected)) return err("没有选中文字");
  std::string user = "指令：" + std::string(instruction) + "\n\n文字：\n" + std::string(selected);
  return chat(chat_url(base), model, api_key, kCommandSystemPrompt, user, 0.3,
              std::clamp<uint64_t>(timeout_ms, 1000, 60000));
}

// Only the key is checked. An empty base still yields a request, for "/v1/models", which then
// fails in perform with a message that names this URL.
Result<Request> models_request(std::string_view base, std::string_view api_key, uint64_t timeout_ms) {
  if (util::is_blank(api_key)) return err("还没有 Key：先粘贴并保存，再检测模型");
  Request r;
  r.method = "GET";
  r.url = models_url(base);
  r.headers = {{"Authorization", "Bearer " + util::trim(api_key)}, {"Accept", "application/json"}};
  r.timeout_ms = std::clamp<uint64_t>(timeout_ms, 2000, 20000);
  return r;
}

// The length check sees the trimmed text, so blanks around the content do not count. The added
// "，已用原文" is only wording: this function returns an error, and it is polish_for_dictation that
// puts the source text back.
Result<std::string> read_polish_answer(std::string_view source, std::string_view body) {
  auto content = chat_content(body);
  if (!content) return content;
  std::string text = util::trim(*content);
  if (auto why = suspicious(source, text)) return err(*why + "，已用原文");
  return text;
}

// No length check here: an instruction to translate, shorten or expand changes the length
// legitimately.
Result<std::string> read_command_answer(std::string_view body) {
  auto content = chat_content(body);
  if (!content) return content;
  std::string text = util::trim(*content);
  if (text.empty()) return err("服务返回了空内容");
  return text;
}

// Lenient about shape: an entry without a string "id" is skipped, and a missing or wrongly typed
// "data" ends in the same "no models" error as an empty list. url serves only as text for that
// message.
Result<std::vector<std::string>> read_model_list(std::string_view body, std::string_view url) {
  auto j = parse(body);
  if (!j) return err("返回的不是 JSON：" + util::take_chars(body, 120));
  std::vector<std::string> ids;
  if (j->is_object()) {
    auto data = j->find("data");
    if (data != j->end() && data->is_array()) {
      for (const json& item : *data) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
      }
    }
  }
  if (ids.empty()) return err(std::string(url) + " 没有返回任何模型（有的服务不支持 /models）");
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace dorv::polish

namespace dorv::polish {

// Sets up a fresh handle, runs the transfer and sorts the outcome into three: a complete answer of
// whatever status, an answer whose body broke off, or an error when no usable answer came.
Result<Response> perform(const Request& request) {
  if (!curl_ready()) return err("HTTP 客户端初始化失败");
  // A handle per call is what lets threads call at the same time, since a libcurl handle must not
  // be shared between running transfers. The owner frees it on each early return and on the throw
  // below.
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return err("HTTP 客户端初始化失败");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListFree> headers;
  // On failure curl_slist_append returns null and leaves the old list alone, so headers still owns
  // it. On success the old pointer has to be released before reset; otherwise reset would free the
  // very list it was just given.
  auto add_header = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (!head) return false;
    (void)headers.release();  // same list, or a new one holding the old
    headers.reset(head);
    return true;
  };
  // The length 3 is spelled out because the set contains a NUL, at which a plain literal would
  // end. A NUL matters since c_str() would cut the header there. The message names the header but
  // not its value, which may be the key.
  for (const auto& [name, value] : request.headers) {
    // A pasted key with a line break inside would split the header.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return err("请求头 " + name + " 里有换行符");
    if (!add_header(name + ": " + value)) return err("内存不足");
  }
  // Without this libcurl holds a larger POST body back for up to a second,
  // waiting for a "100 Continue" that many services never send.
  if (!add_header("Expect:")) return err("内存不足");

  const std::string proxy = proxy_for(request.url);
  const std::string no_proxy = first_env({"NO_PROXY", "no_proxy"});
  const std::string ca_file = first_env({"SSL_CERT_FILE"});
  const std::string ca_dir = first_env({"SSL_CERT_DIR"});

  // Zeroed so that an empty first byte later tells that libcurl wrote no text of its own.
  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The cap of one hour makes the value fit a 32-bit long. The builders stay at 60000 or below, so
  // it matters only for a Request filled in by hand.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<uint64_t>(request.timeout_ms, 3600000)));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Dorv/1.14");
  // Set even when the strings are empty: if these options were left alone, libcurl would look up
  // the environment itself.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  // The connection to an https proxy has TLS settings of its own, so the named roots are given for
  // both.
  if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, ca_file.c_str());
  }
  if (!ca_dir.empty()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
  }
  // libcurl keeps the pointer and does not copy the list, so headers must live until the transfer
  // has ended.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied either, so request must outlive the transfer. The size is passed
    // explicitly, and its cast is required: curl_easy_setopt is variadic and converts nothing.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Thrown, not returned, since it reports a caller's mistake; the builders here set only POST
    // and GET.
    throw Fault("unsupported method " + request.method);
  }

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no status line arrived. After redirects it is the status of the last response
  // received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A 404 or 500 that arrived whole also lands here, so callers must look at status themselves.
  if (code == CURLE_OK) return Response{status, std::move(sink.body), std::nullopt};

  // too_big is asked first, because libcurl's own text would speak only of a write error. Next
  // comes its detailed text, then the general one for the code.
  std::string why = sink.too_big    ? "响应超过 16 MiB，已中止"
                    : error_text[0] ? std::string(error_text)
                                    : std::string(curl_easy_strerror(code));
  why = util::lossy_utf8(why);
  // A final status arrived and then the body broke off. (A redirect's status
  // followed by a failed connection to its target is no answer at all.)
  if (status >= 200 && !(status >= 300 && status < 400)) return Response{status, std::move(sink.body), std::move(why)};
  return err(std::move(why));
}

// The key is trimmed as in the Authorization header, so the form that was sent is the one masked.
// The search resumes after the three stars; starting at the replacement itself would never end for
// a key such as "*".
std::string redact(std::string_view text, std::string_view key) {
  std::string k = util::trim(key);
  std::string out(text);
  if (k.empty()) return out;
  for (size_t at = out.find(k); at != std::string::npos; at = out.find(k, at + 3)) out.replace(at, k.size(), "***");
  return out;
}

// The status is tested before body_error, so a 401 whose body broke off is still reported as 401,
// with an empty excerpt. A success status with a broken body is refused without parsing, since its
// JSON is incomplete.
Result<std::string> run(const Settings& settings, std::string_view text) {
  if (settings.level == Level::Off) return std::string(text);
  auto request = polish_request(settings, text);
  if (!request) return err(request.error());
  const std::string& key = settings.api_key;
  auto answer = perform(*request);
  if (!answer) return err("连不上润色服务：" + redact(answer.error(), key));
  if (answer->status >= 400) return err(status_error("服务返回 ", *answer, key));
  if (answer->body_error) return err("响应不是合法 JSON：" + redact(*answer->body_error, key));
  auto polished = read_polish_answer(text, answer->body);
  if (!polished) return err(redact_quote(polished.error(), key));
  return polished;
}

// Runs the same steps in the same order as run, but with no level to switch it off and no
// comparison of the answer with the source.
Result<std::string> run_command(std::string_view base, std::string_view model, std::string_view api_key,
                                uint64_t timeout_ms, std::string_view instruction, std::string_view selected) {
  auto request = command_request(base, model, api_key, timeout_ms, instruction, selected);
  if (!request) return err(request.error());
  auto answer = perform(*request);
  if (!answer) return err("连不上服务：" + redact(answer.error(), api_key));
  if (answer->status >= 400) return err(status_error("服务返回 ", *answer, api_key));
  if (answer->body_error) return err("响应不是合法 JSON：" + redact(*answer->body_error, api_key));
  auto rewritten = read_command_answer(answer->body);
  if (!rewritten) return err(redact_quote(rewritten.error(), api_key));
  return rewritten;
}

Result<std::vector<std::string>> list_models(std::string_view base, std::string_view api_key, uint64_t timeout_ms) {
  auto request = models_request(base, api_key, timeout_ms);
  if (!request) return err(request.error());
  auto answer = perform(*request);
  // Used in messages only; the request has gone to the unmasked URL. The mask covers a key that
  // was pasted into the address.
  const std::string url = redact(request->url, api_key);
  if (!answer) return err("连不上 " + url + "：" + redact(answer.error(), api_key));
  if (answer->status >= 400) return err(status_error("HTTP ", *answer, api_key));
  if (answer->body_error) return err("读响应失败：" + redact(*answer->body_error, api_key));
  // Repaired before parsing, so a stray byte inside a model id becomes U+FFFD and does not fail
  // the whole list, and the excerpt in an error is valid text.
  auto ids = read_model_list(util::lossy_utf8(answer->body), url);
  if (!ids) return err(redact_quote(ids.error(), api_key));
  return ids;
}

// Takes text by value so that each way out can move it into the result. Skipping the polish
// returns no error; an error is set only when run was called and failed.
Polished polish_for_dictation(const config::Config& cfg, const profiles::Row& active, std::string_view app,
                              std::string text) {
  // A level word that parse_level does not know counts as off, so the text passes through
  // unchanged. cfg.polish.level plays no part here.
  Level level = parse_level(active.level).value_or(Level::Off);
  if (level == Level::Off || !cfg.polish.enabled || util::is_blank(cfg.polish.api_key)) return {std::move(text), {}};
  // A simulated run stays offline unless the test asks for the service.
  if (util::env::is_set("DORV_MIC_WAV") && util::env::get("DORV_POLISH_IN_SIM") != "1") return {std::move(text), {}};
  Settings s;
  s.endpoint = cfg.polish.endpoint;
  s.model = cfg.polish.model;
  s.api_key = cfg.polish.api_key;
  s.app = std::string(app);
  s.prompt = active.prompt;
  s.timeout_ms = cfg.polish.timeout_ms;
  s.level = level;
  // run only views text, so it must not be moved before this call is over; the failure branch
  // still needs it.
  auto polished = run(s, text);
  if (!polished) return {std::move(text), polished.error()};
  return {std::move(*polished), {}};
}

Result<std::string> sample_test(const config::Config& cfg, const profiles::Row& active) {
  // Treats an unknown word like off, so both fall through to the next source. A row at "off" with
  // "light" in the configuration tests at light; "strong" in the row wins over it.
  auto active_level = [](std::string_view word) -> std::optional<Level> {
    auto l = parse_level(word);
    if (l && *l != Level::Off) return l;
    return std::nullopt;
  };
  auto level = active_level(active.level);
  if (!level) level = active_level(cfg.polish.level);
  if (!level) return err("当前润色档的力度是「关闭」：在设置 → 润色 → 这一档里选 轻度/中度/重度");
  if (util::is_blank(cfg.polish.api_key)) return err("没有填 API Key");
  // app stays empty, so the prompt names the application as （未知）. The sample otherwise takes the
  // same path through run as a dictation.
  Settings s;
  s.endpoint = cfg.polish.endpoint;
  s.model = cfg.polish.model;
  s.api_key = cfg.polish.api_key;
  s.prompt = active.prompt;
  s.timeout_ms = cfg.polish.timeout_ms;
  s.level = *level;
  auto polished = run(s, kSampleText);
  if (!polished) return err("润色失败：" + polished.error());
  return polished;
}

}  // namespace dorv::polish
