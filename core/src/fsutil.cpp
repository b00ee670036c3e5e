#include "fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace dorv::fsutil {

std::string os_error(int errnum) {
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::filesystem::path tmp_path_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  std::string tmp = (dot == std::string::npos || dot == 0) ? name + ".tmp" : name.substr(0, dot) + ".tmp";
  std::filesystem::path out = path;
  out.replace_filename(tmp);
  return out;
}

Status write_private(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0600 at creation, so the content is never readable by others, not
  // even between open and chmod.
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error(errno));
  // A file that already existed keeps its old bits through open: narrow them.
  (void)::fchmod(fd, 0600);
  std::string failure;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      failure = os_error(errno);
      break;
    }
    if (w == 0) {
      failure = "failed to write whole buffer";
      break;
    }
    off += static_cast<size_t>(w);
  }
  ::close(fd);
  if (!failure.empty()) return err(failure);
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    // Ignored on failure: the open below reports the real problem.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  std::filesystem::path tmp = tmp_path_for(path);
  if (Status s = write_private(tmp, bytes); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return err(os_error(errno));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, int* errnum) {
  auto fail = [&](int e) -> Result<std::string> {
    if (errnum) *errnum = e;
    return err(os_error(e));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (errnum) *errnum = 0;
  return text;
}

void restrict(const std::filesystem::path& path) { (void)::chmod(path.c_str(), 0600); }

}  // namespace dorv::fsutil
