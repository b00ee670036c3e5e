// The models module's downloads: curl transfers with their progress and
// messages, the download thread and its slot (see models.h).
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dorv.h"
#include "fsutil.h"
#include "models.h"
#include "models_internal.h"
#include "subprocess.h"
#include "util.h"

namespace dorv::models {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using subprocess::Child;
using subprocess::Fd;
using subprocess::kDevNull;
using subprocess::kPoll;
using subprocess::run_capture;
using subprocess::status_text;

namespace {

constexpr const char* kCheckFailed = "下载的文件打不开（可能是网络断了或代理坏了），已删除，请重试：";
constexpr auto kProgressEvery = 400ms;

// Splits at newlines and keeps empty lines, but a final newline adds none: "a\n\nb\n" gives "a",
// "" and "b", and empty text gives nothing. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string curl_hint(int code) {
  // These are curl's exit codes. The text ends up in the message that download() searches for 404
  // or 403 to decide whether to try the next address, so a change of wording here can change that
  // decision.
  switch (code) {
    case 5:
      return "代理地址解析不出来，检查系统代理设置";
    case 6:
      return "域名解析失败：内网可能要走代理，或 DNS 没放行";
    case 7:
      return "连不上服务器：防火墙/代理挡了，或镜像地址不可达";
    case 18:
    case 56:
      return "传输中断：网络不稳定或中间设备重置了连接";
    case 22:
      return "服务器返回错误（404/403）：镜像路径或权限不对";
    case 28:
      return "超时：网速太慢或代理不通";
    case 35:
      return "TLS 握手失败：可能有中间设备拦截 HTTPS";
    default:
      return "";
  }
}

// The message of a curl run that ended with `status` (not 0).
std::string curl_failure(int status, const fs::path& err_file, const std::optional<std::string>& proxy) {
  // The last line that is not blank wins, because curl writes its final error after the progress
  // meter and any retry warnings. It stays empty when the error file cannot be read, and the
  // message then has only the status and the hint.
  std::string detail;
  if (auto text = fsutil::read_file(err_file)) {
    // curl's progress meter redraws its line with carriage returns, and the
    // error may follow on that same line: a CR ends a line here too.
    std::string clean = util::lossy_utf8(*text);
    std::replace(clean.begin(), clean.end(), '\r', '\n');
    for (auto line : split_lines(clean))
      if (!util::is_blank(line)) detail = util::trim(line);
  }
  // A curl ended by a signal has no exit code, so it gets no hint.
  std::string hint = WIFEXITED(status) ? curl_hint(WEXITSTATUS(status)) : "";
  std::string note = proxy ? "；代理 " + *proxy : "；没有检测到系统代理";
  std::string head = "下载失败（curl " + status_text(status) + "）";
  if (!detail.empty()) return head + "：" + detail + hint + note;
  return head + hint + note;
}

bool web_address(std::string_view s) {
  std::string lower = util::ascii_lower(s.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

constexpr const char* kNotThisModel = "：镜像或服务器给的可能不是这个模型";

// One curl transfer of `url` into `part`, of at most `limit` bytes: beyond
// that the part file is deleted.
Status fetch(const std::string& url, const fs::path& part, const fs::path& err_file,
             const std::optional<std::string>& proxy, const EventContext& ctx, const std::atomic<bool>& cancel,
             uint64_t limit, uint32_t approx_mb, const Tuning& tuning) {
  // Bytes already in the part file count as received, since curl continues from them.
  const uint64_t resume = file_len(part);
  const auto remote = head_length(url, proxy, cancel);
  // 0 means the size is unknown, which passes the test below, so the polling loop has to enforce
  // the limit on its own. Taking the larger value keeps the total from falling below what is
  // already on disk.
  const uint64_t total = remote ? std::max(*remote, resume) : 0;
  if (total > limit) {
    remove_quietly(part);
    return err("服务器上的文件有 " + std::to_string(total / kMiB) + " MB，远大于这个模型（约 " +
               std::to_string(approx_mb) + " MB），没有下载" + kNotThisModel);
  }
  // Call this only once curl has ended; a running curl would still be writing to the part file
  // being removed.
  auto too_large = [&] {
    remove_quietly(part);
    remove_quietly(err_file);
    return err("下载超过了 " + std::to_string(limit / kMiB) + " MB（这个模型约 " + std::to_string(approx_mb) +
               " MB），已停止并删除" + kNotThisModel);
  };

  std::vector<std::string> argv{"curl"};
  if (proxy) argv.insert(argv.end(), {"--proxy", *proxy});
  // -f turns an HTTP error into exit 22 instead of saving the error page as model data, and -C -
  // resumes at the part file's length. The -- ends the options, so an address that starts with a
  // dash is not read as one.
  argv.insert(argv.end(), {"-fL", "--retry", "2", "--connect-timeout", "20", "--speed-limit",
                           std::to_string(tuning.low_speed_bytes), "--speed-time",
                           std::to_string(tuning.low_speed_secs), "-C", "-", "-o", part.string(), "--", url});
  // curl's error output goes to a file for curl_failure() to read afterwards. If the file cannot
  // be opened the transfer still runs, only without that detail. The parent's descriptor is closed
  // right after the start, as only the child needs it.
  Fd errfd(::open(err_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  auto child = Child::spawn(argv, kDevNull, errfd.get() >= 0 ? errfd.get() : kDevNull);
  errfd.reset();
  if (!child) return err("启动 curl 失败：" + child.error());

  auto last = Clock::now();
  for (;;) {
    // The part file is left in place on a cancel, so the next download resumes from it. A cancel
    // raised during head_length() also ends here, on the first pass.
    if (cancel.load(std::memory_order_acquire)) {
      child->kill_and_wait();
      return err(kCancelled);
    }
    auto st = child->try_wait();
    if (!st) return err("等待 curl 失败：" + st.error());
    // The outer result tells whether waiting worked; an empty inner value means curl is still
    // running.
    if (!*st) {
      if (file_len(part) > limit) {
        child->kill_and_wait();
        return too_large();
      }
      // The file length is polled more often than events are sent: at most one goes out per 400
      // ms, so the listener is not flooded.
      if (Clock::now() - last >= kProgressEvery) {
        progress_event(ctx, file_len(part), total);
        last = Clock::now();
      }
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    // Checked again after the exit, even a successful one, because curl can pass the limit and
    // finish between two polls.
    if (file_len(part) > limit) return too_large();
    if (**st == 0) {
      remove_quietly(err_file);
      return {};
    }
    return err(curl_failure(**st, err_file, proxy));
  }
}

}  // namespace

std::optional<std::string> system_proxy() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    auto v = util::env::get(name);
    if (v && !util::is_blank(*v)) return util::trim(*v);
  }
  return std::nullopt;
}

std::optional<uint64_t> head_length(const std::string& url, const std::optional<std::string>& proxy,
                                    const std::atomic<bool>& cancel) {
  std::vector<std::string> argv{"curl"};
  if (proxy) argv.insert(argv.end(), {"--proxy", *proxy});
  argv.insert(argv.end(), {"-sIL", "--max-time", "20", "--", url});
  // The exit status is not looked at: headers that did arrive are used even if curl failed later.
  auto run = run_capture(argv, 1, false, &cancel, std::nullopt);
  if (!run || run->stopped) return std::nullopt;
  std::optional<uint64_t> best;
  const std::string text = util::ascii_lower(util::lossy_utf8(run->out));
  constexpr std::string_view key = "content-length:";
  for (auto line : split_lines(text)) {
    if (!line.starts_with(key)) continue;
    // Redirect answers carry lengths of their own, so the largest is kept: 0 from a redirect and
    // then 5000 from the file gives 5000. Lines whose value does not parse are skipped.
    if (auto v = parse_length(util::trim(line.substr(key.size())))) best = std::max(best.value_or(0), *v);
  }
  return best;
}

void progress_event(const EventContext& ctx, uint64_t received, uint64_t total) {
  ctx.emit("model_progress", json{{"id", ctx.id}, {"phase", "downloading"}, {"received", received}, {"total", total}});
}

Result<fs::path> download(const fs::path& dir, const Model& row, std::string_view mirror,
                          std::string_view configured_proxy, const EventContext& ctx, const std::atomic<bool>& cancel,
                          const Tuning& tuning) {
  const fs::path work = dir / ".download";
  std::error_code ec;
  // Staging happens in here: a link in its place is not followed.
  if (fs::is_symlink(fs::symlink_status(work, ec))) fs::remove(work, ec);
  fs::create_directories(work, ec);
  if (ec) return err("建下载目录失败：" + fsutil::os_error(ec.value()));

  const std::string file(row.file);
  const fs::path part = work / (file + ".part");
  const fs::path err_file = work / (file + ".err");
  const fs::path whole = work / file;
  // The whole file is complete and the part is not, so the part is dropped when both exist.
  if (present(part) && present(whole)) remove_quietly(part);

  // A complete download left by a failed unpacking or install is installed again
  // without the network.
  if (!present(whole)) {
    std::optional<std::string> proxy;
    // A configured proxy wins over the environment, which is consulted only when the setting is
    // blank.
    if (std::string p = util::trim(configured_proxy); !p.empty())
      proxy = p;
    else
      proxy = system_proxy();

    // A mirror becomes a curl argument: only web addresses are taken.
    std::vector<std::string> urls;
    if (std::string m = util::trim(mirror); !m.empty()) {
      if (!web_address(m)) return err("镜像地址只能以 http:// 或 https:// 开头：" + m);
      urls.push_back(source_url(row, mirror));
    }
    // The official address comes last, and is left out if the first entry already equals it, so
    // the list is never empty and no address is tried twice.
    if (std::string official = official_url(row); std::find(urls.begin(), urls.end(), official) == urls.end())
      urls.push_back(official);

    for (size_t i = 0; i < urls.size(); ++i) {
      Status got = fetch(urls[i], part, err_file, proxy, ctx, cancel,
                         tuning.download_limit ? tuning.download_limit : download_limit(row), row.approx_mb, tuning);
      if (got) break;
      const std::string& msg = got.error();
      // The decision rests on the message text. A cancel, a timeout or a broken connection ends
      // the download here, without trying the official address.
      bool missing = msg.find("404") != std::string::npos || msg.find("403") != std::string::npos;
      if (!missing || i + 1 == urls.size()) return err(msg);
      // The next address must start from zero: resuming would join bytes from two sources into one
      // file.
      remove_quietly(part);
      util::log_line("[dorv] 镜像没有这个文件，改走官方源：" + urls[i] + "（" + msg + "）");
    }

    // Reaching this point means one fetch succeeded. Sending the length as both numbers ends the
    // progress at full, even when the total was unknown (0) during the transfer.
    const uint64_t len = file_len(part);
    progress_event(ctx, len, len);
    // Only a finished transfer gets the final name, and that name alone is what lets a later call
    // skip the network. Both paths are in the work directory, so this is a plain rename without
    // copying.
    fs::rename(part, whole, ec);
    if (ec) return err("改名前失败：" + fsutil::os_error(ec.value()));
    remove_quietly(work / (file + ".failed"));  // a new archive has not failed yet
  }

  if (row.archive) {
    if (Status s = unpack_download(whole, dir, row, cancel, tuning); !s) return err(s.error());
  } else {
    if (Status s = install_file(whole, dir, row); !s) return err(s.error());
  }
  return dir / row.marker;
}

void run_pull(const fs::path& dir, const Model& row, const std::string& mirror, const std::string& proxy,
              const EventContext& ctx, const std::atomic<bool>& cancel, const Tuning& tuning) {
  const std::string id(row.id);
  ctx.emit("model_progress", json{{"id", id}, {"phase", "starting"}, {"received", 0}, {"total", 0}});
  auto failed = [&](const std::string& message) { ctx.emit("model_failed", json{{"id", id}, {"message", message}}); };
  // A placeholder, overwritten by either the download or the handler; an exception from download()
  // thus reaches the listener as model_failed like any other error.
  Result<fs::path> got = err("");
  try {
    got = download(dir, row, mirror, proxy, ctx, cancel, tuning);
  } catch (const std::exception& e) {
    got = err(std::string("内部错误：") + e.what());
  }
  if (!got) return failed(got.error());
  if (Status check = verify_download(dir, row, tuning); !check) {
    // Removal comes before the event, so a listener that reacts to model_failed does not find the
    // rejected model still in place, where pull() would answer DORV_ERR_INSTALLED.
    remove_install(dir, row);
    return failed(kCheckFailed + check.error());
  }
  ctx.emit("model_done", json{{"id", id}, {"path", path_text(*got)}});
}

int32_t pull(std::string_view id, const config::Config& cfg, PullHandles handles, const Tuning& tuning) {
  const Model* row = find(id);
  if (!row) return DORV_ERR_FAILED;
  const fs::path dir = models_dir(cfg.dir);
  if (installed(dir, *row)) return DORV_ERR_INSTALLED;
  {
    // Testing and claiming the slot happen under one lock, so two callers cannot both start. The
    // lock ends with this block, before release() can need it.
    auto slot = handles.slot->lock();
    if (*slot) return DORV_ERR_UNAVAILABLE;
    *slot = std::string(id);
  }
  // Holds its own reference to the slot, so it still works after the caller has gone.
  auto release = [slot = handles.slot] {
    if (auto l = slot->try_lock_or_empty()) **l = std::nullopt;
  };
  try {
    // Everything is captured by value, since the thread may outlive both the caller and cfg. The
    // row pointer is fine as it is, pointing into the static catalogue.
    std::thread t = spawn_named(
        "dorv-model-pull", [dir, row, mirror = cfg.models.mirror, proxy = cfg.models.proxy, handles, tuning, release] {
          try {
            EventContext ctx{std::string(row->id), handles.emit};
            run_pull(dir, *row, mirror, proxy, ctx, *handles.cancel, tuning);
          } catch (const std::exception& e) {
            util::log_line(std::string("[dorv] 模型下载线程出错：") + e.what());
          } catch (...) {
            util::log_line("[dorv] 模型下载线程出错");
          }
          // Last: a pull asked for in reaction to the final event may still
          // find the slot taken.
          release();
        });
    t.detach();
  } catch (const std::system_error&) {
    // The thread never ran, so its own release() will not happen; without this one, later pulls
    // would get DORV_ERR_UNAVAILABLE.
    release();
    return DORV_ERR_SHUTDOWN;
  }
  return DORV_OK;
}

}  // namespace dorv::models
