// The models module's installs: archives vetted and unpacked, single files
// put in place, and the install check in its helper process (see models.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fsutil.h"
#include "models.h"
#include "models_internal.h"
#include "subprocess.h"
#include "util.h"

namespace dorv::models {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using subprocess::Child;
using subprocess::Fd;
using subprocess::kDevNull;
using subprocess::kPoll;
using subprocess::run_capture;
using subprocess::status_text;

namespace {

// tar's listing of a real model is a few kB; a longer one is a pile of
// entries meant to fill the disk's inodes or our memory.
constexpr size_t kMaxListing = 4 * kMiB;
constexpr const char* kArchiveKept = "；压缩包已保留，再拉一次会直接重新解包";
constexpr const char* kArchiveDeleted = "；压缩包已删除，再拉一次会重新下载";

// How an unpacking ended.
struct Unpack {
  enum Kind {
    kDone,
    kRefused,     // the content is unsafe or too large: the archive is useless
    kFailed,      // tar failed on it
    kNoSpace,     // tar failed for a full disk: the archive may be good
    kNotStarted,  // tar could not run: nothing was learnt about the archive
    kCancelled,   // stopped by the cancel flag: the archive may be good
  } kind = kDone;
  std::string message;
};

Unpack unpack_failure(Unpack::Kind kind, std::string message) { return {kind, std::move(message)}; }

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

// What a child wrote into the anonymous file `fd`.
std::string read_back(int fd) {
  std::string text;
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// A failed tar run's message, telling a full disk from the rest.
Unpack tar_failure(int status, const std::string& said) {
  std::string text = util::trim(util::lossy_utf8(said));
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
  std::string_view name;
};
std::optional<Member> parse_member(std::string_view line) {
  Member m;
  size_t pos = 0;
  std::string_view size;
  for (int field = 0; field < 5; ++field) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t end = line.find(' ', pos);
    if (pos == line.size() || end == std::string_view::npos) return std::nullopt;
    if (field == 0) m.type = line[pos];
    if (field == 2) size = line.substr(pos, end - pos);
    pos = end;
  }
  m.name = line.substr(pos + 1);
  if (m.name.empty()) return std::nullopt;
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
  if (m.type == 'l' || m.type == 'h') return "链接";
  if (m.type != '-' && m.type != 'd') return "设备或特殊文件";
  std::string_view rest = m.name;
  bool first = true;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if ((first && part != top) || part == "..") return "不在 " + std::string(top) + "/ 下";
    first = false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return "";
}

// Lists `archive` with tar and vets every member as it comes; tar is
// stopped at the first refusal or at a cancel (listing a large archive
// decompresses all of it, which takes a while).
Unpack vet(const fs::path& archive, std::string_view top, uint64_t limit, uint32_t approx_mb,
           const std::atomic<bool>& cancel) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return unpack_failure(Unpack::kNotStarted, "调用 tar 失败：" + fsutil::os_error(errno));
  Fd rd(p[0]), wr(p[1]);
  Fd said(::memfd_create("dorv-tar-err", MFD_CLOEXEC));
  auto child = Child::spawn({"tar", "--numeric-owner", "--quoting-style=escape", "-tvjf", archive.string()}, wr.get(),
                            said.get() >= 0 ? said.get() : kDevNull);
  if (!child) return unpack_failure(Unpack::kNotStarted, "调用 tar 失败：" + child.error());
  wr.reset();

  std::string listing;
  size_t parsed = 0;
  uint64_t total = 0;
  auto refuse = [&](std::string message) {
    child->kill_and_wait();
    return unpack_failure(Unpack::kRefused, std::move(message));
  };
  auto stop = [&] {
    child->kill_and_wait();
    return unpack_failure(Unpack::kCancelled, kCancelled);
  };
  for (;;) {
    if (cancelled(cancel)) return stop();
    pollfd pf{rd.get(), POLLIN, 0};
    int ready = ::poll(&pf, 1, static_cast<int>(kPoll.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char buf[8192];
    ssize_t n = ready > 0 ? ::read(rd.get(), buf, sizeof buf) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    listing.append(buf, static_cast<size_t>(n));
    if (listing.size() > kMaxListing) return refuse("压缩包里的条目太多，已拒绝");
    for (size_t nl; (nl = listing.find('\n', parsed)) != std::string::npos; parsed = nl + 1) {
      std::string_view line(listing.data() + parsed, nl - parsed);
      auto m = parse_member(line);
      if (!m) return refuse("压缩包的目录看不懂，已拒绝：" + util::lossy_utf8(line));
      if (std::string fault = member_fault(*m, top); !fault.empty())
        return refuse("压缩包里有不该有的条目，已拒绝：" + util::lossy_utf8(m->name) + "（" + fault + "）");
      total += m->size;
      if (total > limit)
        return refuse("压缩包解开会超过 " + std::to_string(limit / kMiB) + " MB（这个模型约 " +
                      std::to_string(approx_mb) + " MB），已拒绝");
    }
  }
  // Its output has ended: it is done or about to be.
  for (;;) {
    if (cancelled(cancel)) return stop();
    auto st = child->try_wait();
    if (!st) return unpack_failure(Unpack::kFailed, "等待 tar 失败：" + st.error());
    if (!*st) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (**st != 0) return tar_failure(**st, read_back(said.get()));
    return {};
  }
}

// tar -xjf into `staging`, stopped when what it wrote passes `limit` or at a
// cancel.
Unpack unpack_into(const fs::path& archive, const fs::path& staging, uint64_t limit, uint32_t approx_mb,
                   const std::atomic<bool>& cancel) {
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
      if (dir_size(staging) > limit) return too_large();
      if (**st != 0) return tar_failure(**st, read_back(said.get()));
      return {};
    }
    if (dir_size(staging) > limit) {
      child->kill_and_wait();
      return too_large();
    }
    if (cancelled(cancel)) {
      child->kill_and_wait();
      return unpack_failure(Unpack::kCancelled, kCancelled);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// What the staging directory holds besides the top directory, or below it
// other than plain files and directories; empty when nothing.
std::string stray_entry(const fs::path& staging, std::string_view top) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(staging);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || *rel.begin() != top)
      return path_text(rel);
  }
  return ec ? "（" + fsutil::os_error(ec.value()) + "）" : "";
}

// Everything but the keeping or deleting of the archive.
Unpack install_archive(const fs::path& archive, const fs::path& dir, const Model& row, uint64_t limit,
                       const std::atomic<bool>& cancel) {
  const std::string top = fs::path(row.marker).begin()->string();
  if (Unpack listed = vet(archive, top, limit, row.approx_mb, cancel); listed.kind != Unpack::kDone) return listed;

  const fs::path staging = archive.parent_path() / (std::string(row.file) + ".unpack");
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec))
    return unpack_failure(Unpack::kFailed, "建解包目录失败：" + fsutil::os_error(ec.value()));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } cleanup{staging};

  if (Unpack done = unpack_into(archive, staging, limit, row.approx_mb, cancel); done.kind != Unpack::kDone)
    return done;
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

// The program that runs the install check, as posix_spawnp takes it.
std::string check_program() {
  std::vector<fs::path> dirs;
  Dl_info info{};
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

bool loads_in_check(const Model& row) { return row.id == "sense" || row.id == "qwen3" || row.id == "punct"; }

}  // namespace

uint64_t unpack_limit(const Model& row) { return 4 * static_cast<uint64_t>(row.approx_mb) * kMiB; }

uint64_t download_limit(const Model& row) { return static_cast<uint64_t>(row.approx_mb) * kMiB * 3 / 2 + 8 * kMiB; }

// Installs the downloaded archive `whole` of `row`, and keeps it for a later
// try or deletes it as the outcome says. `failed_once` marks an archive whose
// unpacking has failed once already.
Status unpack_download(const fs::path& whole, const fs::path& dir, const Model& row, const std::atomic<bool>& cancel,
                       const Tuning& tuning) {
  const fs::path failed_once = whole.parent_path() / (std::string(row.file) + ".failed");
  Unpack got = install_archive(whole, dir, row, tuning.unpack_limit ? tuning.unpack_limit : unpack_limit(row), cancel);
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
    case Unpack::kNoSpace:
      return err(got.message + "；磁盘空间不够，压缩包已保留，腾出空间后再拉一次会直接解包");
    case Unpack::kNotStarted:
    case Unpack::kCancelled:
      return err(got.message);
    case Unpack::kFailed:
      break;
  }
  if (present(failed_once)) {
    drop();
    return err(got.message + kArchiveDeleted);
  }
  (void)fsutil::write_private(failed_once, "");
  return err(got.message + kArchiveKept);
}

Status install_file(const fs::path& whole, const fs::path& dir, const Model& row) {
  const fs::path marker = dir / row.marker;
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  // The download is the temporary: renamed over whatever is there, as a
  // copy onto a planted link would write wherever it points.
  if (::rename(whole.c_str(), marker.c_str()) != 0) return err("安装失败：" + fsutil::os_error(errno));
  return {};
}

// Removes what an install put in place: the file, or the unpacked directory.
void remove_install(const fs::path& dir, const Model& row) {
  remove_quietly(dir / row.marker);
  if (row.archive) {
    fs::path top = *fs::path(row.marker).begin();
    std::error_code ec;
    fs::remove_all(dir / top, ec);
  }
}

Status verify_download(const fs::path& dir, const Model& row, const Tuning& tuning) {
  const fs::path marker = dir / row.marker;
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
  if (run->stopped) return err("模型自检超时，已停止");
  const int st = run->status;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  std::string said = util::trim(util::lossy_utf8(run->out));
  if (WIFEXITED(st) && WEXITSTATUS(st) == kCheckLoadFailed && !said.empty()) return err(said);
  return err("加载模型的进程意外退出（" + status_text(st) + "）");
}

}  // namespace dorv::models
