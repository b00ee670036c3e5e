/*
 * Downloads speech models with curl, installs them under the configuration directory's models
 * folder and reports progress through events. A pull claims a shared slot and hands the work to a
 * detached thread, which downloads, unpacks or copies, verifies, and then emits the outcome.
 * Nothing partly done is kept in memory: the .part, whole, .failed and .unpack names in the
 * .download directory tell the next pull where to continue. An archive is listed and vetted before
 * tar may write, is unpacked into a staging directory, and replaces an older install only at the
 * end. Curl, tar and the model check run as child processes that are polled, so size and time
 * limits can stop them.
 */
#include "models.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dorv.h"
#include "fsutil.h"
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

// Each url must begin with kOfficialHost, because official_url cuts that many characters off to
// change the base. For an archive row, the first component of the marker path must be the
// archive's single top directory: vet refuses members outside it, and remove_install deletes it.
// Change the array size together with the rows, since a size that is too large would add empty
// rows.
constexpr std::array<Model, 6> kCatalogue{{
    {"sense",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09.tar.bz2",
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09.tar.bz2",
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09/model.int8.onnx", 233, true},
    {"qwen3",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
     "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2",
     "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2",
     "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/encoder.int8.onnx", 879, true},
    {"speaker",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
     "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
     "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
     "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx", 39, false},
    {"punct",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/punctuation-models/"
     "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8.tar.bz2",
     "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8.tar.bz2",
     "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx", 65, true},
    {"gtcrn",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/speech-enhancement-models/"
     "gtcrn_simple.onnx",
     "gtcrn_simple.onnx", "gtcrn_simple.onnx", 1, false},
    {"vad", "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx", "silero_vad.onnx",
     "silero_vad.onnx", 1, false},
}};

constexpr const char* kCancelled = "已取消";
// This text tells the user the files are gone, so run_pull calls remove_install before it sends
// the message.
constexpr const char* kCheckFailed = "下载的文件打不开（可能是网络断了或代理坏了），已删除，请重试：";
// Child processes are polled at kPoll, while progress events are held to one per 400 ms so that
// listeners are not flooded.
constexpr auto kProgressEvery = 400ms;

// A Linux path may hold any bytes, but nlohmann's dump throws on invalid UTF-8. Paths that go into
// events or messages pass through here first.
std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

// An error counts as absent. fs::exists follows links, so a dangling link is absent too.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Length of a file, 0 when it cannot be read.
uint64_t file_len(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// For cleanup where failure must not hide the real result; a path that is already gone is fine.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Unsigned decimal with an optional leading "+"; none for anything else.
std::optional<uint64_t> parse_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // from_chars accepts neither a plus sign nor spaces, so the sign is stripped first and the rest
  // must be digits. "+42" gives 42, while "++42" and "" give none.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number of digits too large for 64 bits, such as 18446744073709551616, ends here with an
  // out-of-range error and gives none instead of a wrapped value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b", and empty text gives nothing.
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

// Maps curl's exit code to advice for the user. An unlisted code gives an empty string, which
// curl_failure can append without a special case.
std::string curl_hint(int code) {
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
    // download() searches the finished message for "404" and "403" to decide whether to try the
    // next address. This text contains both, so rewording it changes that fallback.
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
  // Each non-blank line overwrites the one before, so the last one is reported. With "10%
  // ...\rcurl: (28) timed out", the carriage return splits the meter from the error and the error
  // is what remains.
  std::string detail;
  if (auto text = fsutil::read_file(err_file)) {
    // curl's progress meter redraws its line with carriage returns, and the
    // error may follow on that same line: a CR ends a line here too.
    std::string clean = util::lossy_utf8(*text);
    std::replace(clean.begin(), clean.end(), '\r', '\n');
    for (auto line : split_lines(clean))
      if (!util::is_blank(line)) detail = util::trim(line);
  }
  // A curl that was killed by a signal has no exit code, so it gets no hint and status_text alone
  // describes its end.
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

// One curl transfer of `url` into `part`.
Status fetch(const std::string& url, const fs::path& part, const fs::path& err_file,
             const std::optional<std::string>& proxy, const EventContext& ctx, const std::atomic<bool>& cancel,
             const Tuning& tuning) {
  // Bytes left in the .part file by an earlier attempt are continued by "-C -" below. The total is
  // raised to at least that count, so progress does not begin above 100%; a total of 0 means the
  // size is unknown.
  const uint64_t resume = file_len(part);
  const auto remote = head_length(url, proxy, cancel);
  const uint64_t total = remote ? std::max(*remote, resume) : 0;

  std::vector<std::string> argv{"curl"};
  if (proxy) argv.insert(argv.end(), {"--proxy", *proxy});
  // "-f" turns an HTTP error into exit code 22 instead of saving the error page as model data. The
  // speed limit makes curl give up on a stalled transfer, and "--" keeps the address from being
  // read as an option.
  argv.insert(argv.end(), {"-fL", "--retry", "2", "--connect-timeout", "20", "--speed-limit",
                           std::to_string(tuning.low_speed_bytes), "--speed-time",
                           std::to_string(tuning.low_speed_secs), "-C", "-", "-o", part.string(), "--", url});
  // Curl's stderr goes to a file, not a pipe, so the loop below need not drain it and curl cannot
  // block on a full pipe. If the file cannot be opened, the transfer still runs, but a failure has
  // no detail line.
  Fd errfd(::open(err_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  auto child = Child::spawn(argv, kDevNull, errfd.get() >= 0 ? errfd.get() : kDevNull);
  errfd.reset();
  if (!child) return err("启动 curl 失败：" + child.error());

  auto last = Clock::now();
  for (;;) {
    // Cancelling kills curl and waits for it, so nothing is still writing to the part file on
    // return. The part file stays and the next pull resumes from it.
    if (cancel.load(std::memory_order_acquire)) {
      child->kill_and_wait();
      return err(kCancelled);
    }
    auto st = child->try_wait();
    if (!st) return err("等待 curl 失败：" + st.error());
    if (!*st) {
      // Progress is read from the size of the part file on disk, so curl's own meter never has to
      // be parsed.
      if (Clock::now() - last >= kProgressEvery) {
        progress_event(ctx, file_len(part), total);
        last = Clock::now();
      }
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (**st == 0) {
      remove_quietly(err_file);
      return {};
    }
    return err(curl_failure(**st, err_file, proxy));
  }
}

// The program that runs the install check, as posix_spawnp takes it.
std::string check_program() {
  // Looks first beside the library or program that contains check_main, then beside the running
  // executable. If neither directory has an executable helper, the bare name is returned and
  // posix_spawnp searches PATH.
  std::vector<fs::path> dirs;
  Dl_info info{};
  // dladdr may report the path as it was given at load time. A relative one would depend on the
  // current directory, so only an absolute path is used.
  if (::dladdr(reinterpret_cast<void*>(&check_main), &info) && info.dli_fname && info.dli_fname[0] == '/')
    dirs.push_back(fs::path(info.dli_fname).parent_path());
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(exe.parent_path());
  for (const auto& d : dirs) {
    fs::path p = d / kCheckProgram;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::string(kCheckProgram);
}

// Rows not named here are accepted by verify_download as soon as their marker exists.
bool loads_in_check(const Model& row) { return row.id == "sense" || row.id == "qwen3" || row.id == "punct"; }

// Removes what an install put in place: the file, or the unpacked directory.
void remove_install(const fs::path& dir, const Model& row) {
  // For an archive the marker lies inside the top directory, so the whole directory goes as well.
  // For a single file the marker is the complete install.
  remove_quietly(dir / row.marker);
  if (row.archive) {
    fs::path top = *fs::path(row.marker).begin();
    std::error_code ec;
    fs::remove_all(dir / top, ec);
  }
}

}  // namespace

// --- catalogue and list -------------------------------------------------------

std::span<const Model> catalogue() { return kCatalogue; }

// The pointer refers to the static table and stays valid for the whole run, which is why the pull
// thread can hold it after pull() has returned. An unknown id gives null.
const Model* find(std::string_view id) {
  for (const auto& m : kCatalogue)
    if (m.id == id) return &m;
  return nullptr;
}

fs::path models_dir(const fs::path& config_dir) { return config_dir / "models"; }

// Only the marker is looked at, not the other files of an unpacked model.
bool installed(const fs::path& dir, const Model& row) { return present(dir / row.marker); }

std::string official_url(const Model& row) {
  auto base = util::env::get(kOfficialBaseEnv);
  if (!base || util::is_blank(*base)) return std::string(row.url);
  std::string b = util::trim(*base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  // Swaps the host part for the configured base and keeps the rest of the release path. Trailing
  // slashes were removed above because the kept part is expected to bring its own.
  return b + std::string(row.url.substr(kOfficialHost.size()));
}

// A mirror is a flat directory: only the file name is appended and the release path is dropped. A
// blank mirror, or one made only of slashes, falls back to the official address.
std::string source_url(const Model& row, std::string_view mirror) {
  std::string base = util::trim(mirror);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return official_url(row);
  return base + "/" + std::string(row.file);
}

// Adds up file lengths below `dir`. A missing or unreadable directory counts as 0, and a walk that
// fails midway returns what it had so far. unpack_into calls this repeatedly while tar is still
// writing, so entries may vanish between the listing and lstat and are skipped.
uint64_t dir_size(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // lstat counts a link as itself, so the walk never leaves the tree or loops through a link.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    sum += S_ISDIR(st.st_mode) ? dir_size(it->path()) : static_cast<uint64_t>(st.st_size);
  }
  return sum;
}

// The two engines are looked up in their own configured directories, which may lie outside
// models_dir; the other models are found through their catalogue markers. The sizes at the end of
// each call repeat the catalogue's approximate megabytes and must be changed with it.
std::string list_json(const config::Config& cfg) {
  const fs::path dir = models_dir(cfg.dir);
  // The result of find is dereferenced unchecked, so the ids used here must stay in the catalogue.
  const Model& punct = *find("punct");
  const fs::path punct_dir = dir / *fs::path(punct.marker).begin();
  auto entry = [](std::string_view id, std::string_view name, std::string_view note, bool engine, bool installed,
                  bool active, uint64_t size, uint32_t mb) {
    return json{{"id", id},           {"name", name},           {"note", note},
                {"engine", engine},   {"installed", installed}, {"active", active},
                {"size_bytes", size}, {"approx_mb", mb}};
  };
  const std::string& engine = cfg.engine.active;
  json list = json::array();
  list.push_back(entry("sense", "SenseVoice Small（默认·快）", "中英日韩粤；峰值内存 ~600MB；11s 音频 ~200ms", true,
                       present(cfg.models.dir / "model.int8.onnx"), engine == "sense", dir_size(cfg.models.dir), 233));
  list.push_back(
      entry("qwen3", "Qwen3-ASR 0.6B（精度档·慢）", "中英混合短句更准；峰值内存 ~1.6GB；单段上限 30s；11s 音频 ~2.4s",
            true, present(cfg.models.qwen3 / "encoder.int8.onnx"), engine == "qwen3", dir_size(cfg.models.qwen3), 879));
  list.push_back(entry("punct", "标点模型（句末补逗号/句号）", "装了才有真标点；没装只在句末补句号", false,
                       installed(dir, punct), cfg.audio.punct, dir_size(punct_dir), 65));
  list.push_back(entry("gtcrn", "降噪模型（背景降噪用）", "1MB；开了背景降噪才需要", false,
                       installed(dir, *find("gtcrn")), cfg.audio.denoise, 0, 1));
  list.push_back(entry("speaker", "声纹模型（只录我的声音）", "录过声纹才需要", false, installed(dir, *find("speaker")),
                       cfg.audio.voice_lock, 0, 39));
  // The stub needs no files, so it is always listed as installed with size 0.
  list.push_back(entry("stub", "Stub（自测用，不识别）", "只验证链路，不接模型", true, true, engine == "stub", 0, 0));
  return list.dump();
}

// --- archives --------------------------------------------------------------------

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// tar's listing of a real model is a few kB; a longer one is a pile of
// entries meant to fill the disk's inodes or our memory.
constexpr size_t kMaxListing = 4 * kMiB;
constexpr const char* kArchiveKept = "；压缩包已保留，再拉一次会直接重新解包";
constexpr const char* kArchiveDeleted = "；压缩包已删除，再拉一次会重新下载";

// How an unpacking ended.
struct Unpack {
  // The default is kDone with an empty message, so `return {}` below means success. The other
  // kinds decide in unpack_download whether the archive is kept.
  enum Kind {
    kDone,
    kRefused,     // the content is unsafe or too large: the archive is useless
    kFailed,      // tar failed on it
    kNoSpace,     // tar failed for a full disk: the archive may be good
    kNotStarted,  // tar could not run: nothing was learnt about the archive
  } kind = kDone;
  std::string message;
};

Unpack unpack_failure(Unpack::Kind kind, std::string message) { return {kind, std::move(message)}; }

// What a child wrote into the anonymous file `fd`.
std::string read_back(int fd) {
  std::string text;
  // The child shares this descriptor's file offset, which stands at the end after its writes.
  // Without the seek the first read would return nothing. A negative fd, from a failed
  // memfd_create, gives empty text.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// A failed tar run's message, telling a full disk from the rest.
Unpack tar_failure(int status, const std::string& said) {
  std::string text = util::trim(util::lossy_utf8(said));
  // tar has no exit code of its own for a full disk, so its text is searched. Both this process's
  // wording and the English one are tried, because tar may run in another locale.
  Unpack::Kind kind =
      text.find(std::strerror(ENOSPC)) != std::string::npos || text.find("No space left on device") != std::string::npos
          ? Unpack::kNoSpace
          : Unpack::kFailed;
  return unpack_failure(kind, "解包失败（" + status_text(status) + "）：" + text);
}

// One line of `tar -tv --numeric-owner`: the type letter, the size and the
// name (mode, owner, size, date and time come first, one space before the
// name); none for a line of another form.
struct Member {
  char type = 0;
  uint64_t size = 0;
  // Points into the parsed line and is valid only as long as that buffer is unchanged.
  std::string_view name;
};
std::optional<Member> parse_member(std::string_view line) {
  Member m;
  size_t pos = 0;
  std::string_view size;
  // Takes "-rw-r--r-- 0/0 123 2025-09-09 12:00 top/a.onnx" apart: field 0 gives the type '-',
  // field 2 the size 123, and after field 4 `pos` stands on the space before the name.
  for (int field = 0; field < 5; ++field) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t end = line.find(' ', pos);
    if (pos == line.size() || end == std::string_view::npos) return std::nullopt;
    if (field == 0) m.type = line[pos];
    if (field == 2) size = line.substr(pos, end - pos);
    pos = end;
  }
  // Skips exactly one space, so a name that itself begins with spaces is kept whole and vetted as
  // it is.
  m.name = line.substr(pos + 1);
  if (m.name.empty()) return std::nullopt;
  // Only a regular file needs a readable size. A device shows its numbers in that column, and must
  // still parse so that member_fault can name the real reason for refusing it.
  if (m.type == '-') {
    auto v = parse_length(size);
    if (!v) return std::nullopt;
    m.size = *v;
  }
  return m;
}

// Why `m` may not be unpacked for a model whose directory is `top`; empty
// when it may.
std::string member_fault(const Member& m, std::string_view top) {
  // Links are refused outright because a later member could be written through one to a place
  // outside the staging directory.
  if (m.type == 'l' || m.type == 'h') return "链接";
  if (m.type != '-' && m.type != 'd') return "设备或特殊文件";
  std::string_view rest = m.name;
  bool first = true;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // The first component must equal `top`, and no component may be "..". "top/a/b" passes;
    // "/top/a" fails on its empty first part, "./top/a" on "." and "top/../x" on its second part.
    // A directory's trailing slash simply ends the loop.
    if ((first && part != top) || part == "..") return "不在 " + std::string(top) + "/ 下";
    first = false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return "";
}

// Lists `archive` with tar and vets every member as it comes; tar is
// stopped at the first refusal.
Unpack vet(const fs::path& archive, std::string_view top, uint64_t limit, uint32_t approx_mb) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return unpack_failure(Unpack::kNotStarted, "调用 tar 失败：" + fsutil::os_error(errno));
  Fd rd(p[0]), wr(p[1]);
  // Errors go to an anonymous file, not a second pipe: tar could otherwise block on a full stderr
  // pipe while this function is reading only the listing.
  Fd said(::memfd_create("dorv-tar-err", MFD_CLOEXEC));
  // The escape quoting style prints a newline inside a name as \n, so one member is always one
  // line and cannot pose as two. Numeric owners keep the second column free of names that contain
  // spaces.
  auto child = Child::spawn({"tar", "--numeric-owner", "--quoting-style=escape", "-tvjf", archive.string()}, wr.get(),
                            said.get() >= 0 ? said.get() : kDevNull);
  if (!child) return unpack_failure(Unpack::kNotStarted, "调用 tar 失败：" + child.error());
  // The parent must close its copy of the write end, or read() would never report the end of the
  // output.
  wr.reset();

  std::string listing;
  size_t parsed = 0;
  uint64_t total = 0;
  // Kills tar before returning, so a refused archive is not decompressed to its end.
  auto refuse = [&](std::string message) {
    child->kill_and_wait();
    return unpack_failure(Unpack::kRefused, std::move(message));
  };
  for (;;) {
    char buf[8192];
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    listing.append(buf, static_cast<size_t>(n));
    if (listing.size() > kMaxListing) return refuse("压缩包里的条目太多，已拒绝");
    // `parsed` is an offset because append may move the buffer. A line cut off at the end of a
    // read stays in `listing` until a later read completes it.
    for (size_t nl; (nl = listing.find('\n', parsed)) != std::string::npos; parsed = nl + 1) {
      std::string_view line(listing.data() + parsed, nl - parsed);
      auto m = parse_member(line);
      if (!m) return refuse("压缩包的目录看不懂，已拒绝：" + util::lossy_utf8(line));
      if (std::string fault = member_fault(*m, top); !fault.empty())
        return refuse("压缩包里有不该有的条目，已拒绝：" + util::lossy_utf8(m->name) + "（" + fault + "）");
      // Sums the sizes the archive declares, before anything is written to disk. unpack_into
      // measures the real sizes again.
      total += m->size;
      if (total > limit)
        return refuse("压缩包解开会超过 " + std::to_string(limit / kMiB) + " MB（这个模型约 " +
                      std::to_string(approx_mb) + " MB），已拒绝");
    }
  }
  // Its output has ended: it is done or about to be.
  for (;;) {
    auto st = child->try_wait();
    if (!st) return unpack_failure(Unpack::kFailed, "等待 tar 失败：" + st.error());
    if (!*st) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // tar's status is checked last: a listing whose lines were all acceptable still fails if the
    // archive turns out to be truncated or damaged.
    if (**st != 0) return tar_failure(**st, read_back(said.get()));
    return {};
  }
}

// tar -xjf into `staging`, stopped when what it wrote passes `limit`.
Unpack unpack_into(const fs::path& archive, const fs::path& staging, uint64_t limit, uint32_t approx_mb) {
  Fd said(::memfd_create("dorv-tar-err", MFD_CLOEXEC));
  // The archive's owners are not ours to keep (it may come from anywhere, and
  // the core may run as root in a container).
  auto child = Child::spawn({"tar", "--no-same-owner", "-xjf", archive.string(), "-C", staging.string()}, kDevNull,
                            said.get() >= 0 ? said.get() : kDevNull);
  if (!child) return unpack_failure(Unpack::kNotStarted, "调用 tar 失败：" + child.error());
  auto too_large = [&] {
    return unpack_failure(Unpack::kRefused, "解包超过了 " + std::to_string(limit / kMiB) + " MB（这个模型约 " +
                                                std::to_string(approx_mb) + " MB），已停止");
  };
  for (;;) {
    auto st = child->try_wait();
    if (!st) return unpack_failure(Unpack::kFailed, "等待 tar 失败：" + st.error());
    if (*st) {
      // tar may finish between two polls, so the size is measured once more after it ends. This
      // comes before the status, so that an oversized archive is refused and not treated as an
      // ordinary tar failure.
      if (dir_size(staging) > limit) return too_large();
      if (**st != 0) return tar_failure(**st, read_back(said.get()));
      return {};
    }
    if (dir_size(staging) > limit) {
      child->kill_and_wait();
      return too_large();
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// What the staging directory holds besides the top directory, or below it
// other than plain files and directories; empty when nothing.
std::string stray_entry(const fs::path& staging, std::string_view top) {
  std::error_code ec;
  // The iterator does not enter linked directories. This looks at what is really on disk after
  // unpacking, independently of the listing that vet read.
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(staging);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || *rel.begin() != top)
      return path_text(rel);
  }
  // A walk that breaks off returns the error text, which is not empty, so the caller refuses a
  // tree it could not examine fully.
  return ec ? "（" + fsutil::os_error(ec.value()) + "）" : "";
}

// Everything but the keeping or deleting of the archive.
Unpack install_archive(const fs::path& archive, const fs::path& dir, const Model& row, uint64_t limit) {
  const std::string top = fs::path(row.marker).begin()->string();
  if (Unpack listed = vet(archive, top, limit, row.approx_mb); listed.kind != Unpack::kDone) return listed;

  // Staging lies inside the models directory, so the final step can be a rename, which does not
  // copy and would fail across file systems.
  const fs::path staging = archive.parent_path() / (std::string(row.file) + ".unpack");
  std::error_code ec;
  fs::remove_all(staging, ec);
  // create_directory returns false for a path that already exists, so unpacking starts only in a
  // directory made just now, never among leftovers of an earlier run.
  if (!fs::create_directory(staging, ec))
    return unpack_failure(Unpack::kFailed, "建解包目录失败：" + fsutil::os_error(ec.value()));
  // Removes staging on each way out, including errors. After a successful rename only the empty
  // shell is left to delete.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } cleanup{staging};

  if (Unpack done = unpack_into(archive, staging, limit, row.approx_mb); done.kind != Unpack::kDone) return done;
  if (std::string stray = stray_entry(staging, top); !stray.empty())
    return unpack_failure(Unpack::kRefused, "压缩包里有不该有的条目，已拒绝：" + stray);
  // Whatever stands at the top directory's place (an older install, a
  // link) is replaced, never written through.
  fs::remove_all(dir / top, ec);
  if (ec) return unpack_failure(Unpack::kFailed, "删除旧的 " + top + " 失败：" + fsutil::os_error(ec.value()));
  fs::rename(staging / top, dir / top, ec);
  if (ec) return unpack_failure(Unpack::kFailed, "移入模型目录失败：" + fsutil::os_error(ec.value()));
  return {};
}

}  // namespace

// Four times the approximate size leaves room for what compression saves. A row of 65 MB may
// unpack to 260 MiB, one of 879 MB to 3516 MiB.
uint64_t unpack_limit(const Model& row) { return 4 * static_cast<uint64_t>(row.approx_mb) * kMiB; }

namespace {

// Installs the downloaded archive `whole` of `row`, and keeps it for a later
// try or deletes it as the outcome says. `failed_once` marks an archive whose
// unpacking has failed once already.
Status unpack_download(const fs::path& whole, const fs::path& dir, const Model& row, const Tuning& tuning) {
  const fs::path failed_once = whole.parent_path() / (std::string(row.file) + ".failed");
  // A limit of 0 in the tuning means that the model's own limit applies.
  Unpack got = install_archive(whole, dir, row, tuning.unpack_limit ? tuning.unpack_limit : unpack_limit(row));
  auto drop = [&] {
    remove_quietly(whole);
    remove_quietly(failed_once);
  };
  switch (got.kind) {
    case Unpack::kDone:
      drop();
      return {};
    case Unpack::kRefused:
      drop();
      return err(got.message + kArchiveDeleted);
    // A full disk is not the archive's fault, so no .failed mark is written and any number of
    // tries may follow.
    case Unpack::kNoSpace:
      return err(got.message + "；磁盘空间不够，压缩包已保留，腾出空间后再拉一次会直接解包");
    case Unpack::kNotStarted:
      return err(got.message);
    case Unpack::kFailed:
      break;
  }
  // The first plain failure keeps the archive, as its cause may pass, and leaves a mark. The
  // second one deletes both, so a damaged archive cannot block every later pull.
  if (present(failed_once)) {
    drop();
    return err(got.message + kArchiveDeleted);
  }
  (void)fsutil::write_private(failed_once, "");
  return err(got.message + kArchiveKept);
}

}  // namespace

// --- download -------------------------------------------------------------------

std::optional<std::string> system_proxy() {
  // The first variable that is set and not blank wins, with the HTTPS ones before HTTP and the
  // catch-all names last.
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
  // -I asks for headers only and -L follows redirects, so the output holds one header block per
  // hop.
  argv.insert(argv.end(), {"-sIL", "--max-time", "20", "--", url});
  auto run = run_capture(argv, 1, false, &cancel, std::nullopt);
  if (!run || run->stopped) return std::nullopt;
  std::optional<uint64_t> best;
  const std::string text = util::ascii_lower(util::lossy_utf8(run->out));
  constexpr std::string_view key = "content-length:";
  for (auto line : split_lines(text)) {
    if (!line.starts_with(key)) continue;
    // The largest length is taken because a redirect may carry its own, often 0. Hops with 0 and
    // 40000000 give 40000000. Names were lowered above since servers differ in their spelling.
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
  // All intermediate files live here under the row's file name. `part` is an unfinished transfer,
  // and `whole` exists only once curl has succeeded, so its presence alone means that the download
  // is complete.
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
  // When both exist the complete file wins, and the stale part must not be resumed.
  if (present(part) && present(whole)) remove_quietly(part);

  // A complete download left by a failed unpacking or copy is installed again
  // without the network.
  if (!present(whole)) {
    std::optional<std::string> proxy;
    // A configured proxy takes precedence over the environment.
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
    // Without a mirror, or with one that leads to the same address, the official address is tried
    // just once.
    if (std::string official = official_url(row); std::find(urls.begin(), urls.end(), official) == urls.end())
      urls.push_back(official);

    for (size_t i = 0; i < urls.size(); ++i) {
      Status got = fetch(urls[i], part, err_file, proxy, ctx, cancel, tuning);
      if (got) break;
      const std::string& msg = got.error();
      // Only an answer that the file is not there moves on to the next address. Other errors,
      // cancelling included, end the pull and keep the part file for resuming.
      bool missing = msg.find("404") != std::string::npos || msg.find("403") != std::string::npos;
      if (!missing || i + 1 == urls.size()) return err(msg);
      // The next address must start from zero, not continue bytes that came from this one.
      remove_quietly(part);
      util::log_line("[dorv] 镜像没有这个文件，改走官方源：" + urls[i] + "（" + msg + "）");
    }

    const uint64_t len = file_len(part);
    // A last event with received equal to total, since the final size may fall between two timed
    // events or the total may have been unknown.
    progress_event(ctx, len, len);
    // The rename marks the download as complete in one step. A process that dies earlier leaves
    // only a .part file, which is resumed.
    fs::rename(part, whole, ec);
    if (ec) return err("改名前失败：" + fsutil::os_error(ec.value()));
    remove_quietly(work / (file + ".failed"));  // a new archive has not failed yet
  }

  const fs::path marker = dir / row.marker;
  if (row.archive) {
    if (Status s = unpack_download(whole, dir, row, tuning); !s) return err(s.error());
  } else {
    fs::create_directories(marker.parent_path(), ec);
    // Copies first and deletes the download afterwards, so a failed copy can be repeated without
    // the network.
    fs::copy_file(whole, marker, fs::copy_options::overwrite_existing, ec);
    if (ec) return err("复制失败：" + fsutil::os_error(ec.value()));
    remove_quietly(whole);
  }
  return marker;
}

Status verify_download(const fs::path& dir, const Model& row, const Tuning& tuning) {
  const fs::path marker = dir / row.marker;
  // Unpacking can succeed and still lack the file this model is recognised by, for example when
  // the archive's layout has changed.
  if (!present(marker)) return err("解包后没找到 " + path_text(marker));
  if (!loads_in_check(row)) return {};
  // sherpa-onnx ends its whole process on some malformed models: the load
  // runs in a child of its own, and the child's death is this check's
  // failure, not ours.
  const std::string program = tuning.check_program.empty() ? check_program() : tuning.check_program;
  auto run = run_capture({program, std::string(row.id), marker.string()}, 1, true, nullptr, tuning.check_limit);
  if (!run) {
    // A missing or broken installation of the helper says nothing about the
    // model: deleting a good download for it would fail every download.
    util::log_line("[dorv] 启动模型自检失败（" + program + "：" + run.error() + "），没能检查，已保留下载的 " +
                   path_text(marker));
    return {};
  }
  // No cancel flag is passed to run_capture here, so a stopped run means that check_limit was
  // reached.
  if (run->stopped) return err("模型自检超时，已停止");
  const int st = run->status;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  std::string said = util::trim(util::lossy_utf8(run->out));
  // The helper's own words are shown only for its agreed load-failure code and when it printed
  // something. Any other end, such as a signal, is reported by its status.
  if (WIFEXITED(st) && WEXITSTATUS(st) == kCheckLoadFailed && !said.empty()) return err(said);
  return err("加载模型的进程意外退出（" + status_text(st) + "）");
}

void run_pull(const fs::path& dir, const Model& row, const std::string& mirror, const std::string& proxy,
              const EventContext& ctx, const std::atomic<bool>& cancel, const Tuning& tuning) {
  const std::string id(row.id);
  ctx.emit("model_progress", json{{"id", id}, {"phase", "starting"}, {"received", 0}, {"total", 0}});
  auto failed = [&](const std::string& message) { ctx.emit("model_failed", json{{"id", id}, {"message", message}}); };
  Result<fs::path> got = err("");
  // An exception during the download becomes an ordinary failure, so the listener still receives
  // model_failed for it.
  try {
    got = download(dir, row, mirror, proxy, ctx, cancel, tuning);
  } catch (const std::exception& e) {
    got = err(std::string("内部错误：") + e.what());
  }
  if (!got) return failed(got.error());
  if (Status check = verify_download(dir, row, tuning); !check) {
    // The files must go before the event: left in place, the marker would make installed() true
    // and pull() would refuse to fetch the model again.
    remove_install(dir, row);
    return failed(kCheckFailed + check.error());
  }
  ctx.emit("model_done", json{{"id", id}, {"path", path_text(*got)}});
}

// Returns as soon as the thread has started, so DORV_OK means the pull is under way; its outcome
// arrives as an event. An unknown id, an installed model and an occupied slot are answered at once
// without starting anything.
int32_t pull(std::string_view id, const config::Config& cfg, PullHandles handles, const Tuning& tuning) {
  const Model* row = find(id);
  if (!row) return DORV_ERR_FAILED;
  const fs::path dir = models_dir(cfg.dir);
  if (installed(dir, *row)) return DORV_ERR_INSTALLED;
  {
    // Checking and claiming happen under one lock, so two simultaneous calls cannot both start.
    // The lock is dropped before the thread starts, because that thread takes it again to release
    // the slot.
    auto slot = handles.slot->lock();
    if (*slot) return DORV_ERR_UNAVAILABLE;
    *slot = std::string(id);
  }
  auto release = [slot = handles.slot] {
    if (auto l = slot->try_lock_or_empty()) **l = std::nullopt;
  };
  try {
    // The lambda copies the configuration strings, handles and tuning, since the caller's
    // references may be gone while the detached thread is still running.
    std::thread t = spawn_named(
        "dorv-model-pull", [dir, row, mirror = cfg.models.mirror, proxy = cfg.models.proxy, handles, tuning, release] {
          // An exception that left the thread function would terminate the whole process, so
          // everything is caught and logged here, and release() still runs afterwards.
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
    // No thread exists to free the slot when starting one failed, so it is freed here; otherwise
    // later pulls would be turned away as busy.
    release();
    return DORV_ERR_SHUTDOWN;
  }
  return DORV_OK;
}

}  // namespace dorv::models
