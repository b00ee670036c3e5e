#include "fsutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/files.h"

namespace dorv::fsutil {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::TempDir;

void spit(const fs::path& p, const std::string& s, mode_t mode) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
}

using test::mode_of;

TEST(FsUtil, TmpPathReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"history.json", "history.tmp"},
      {"voice_print.bin", "voice_print.tmp"},
      {"pending/last_result.txt", "pending/last_result.tmp"},
      {"a.tar.bz2", "a.tar.tmp"},
      {"notes", "notes.tmp"},
      {".profile", ".profile.tmp"},
      {"/x/y.d/notes", "/x/y.d/notes.tmp"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(tmp_path_for(in).string(), want) << in;
}

TEST(FsUtil, ReplacesWithOwnerOnlyFileAndLeavesNoTmp) {
  TempDir d;
  fs::path target = d.path / "history.json";
  spit(target, "old", 0644);
  ASSERT_TRUE(write_atomic(target, "new content"));
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(d.path / "history.tmp"));
  EXPECT_FALSE(fs::exists(d.path / "history.json.tmp"));

  fs::path fresh = d.path / "stats.json";
  ASSERT_TRUE(write_atomic(fresh, "{}"));
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(FsUtil, CreatesMissingParentsAndWritesEmptyContent) {
  TempDir d;
  fs::path target = d.path / "pending" / "last_result.txt";
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_TRUE(fs::is_directory(d.path / "pending"));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(FsUtil, StaleTmpIsTruncatedNarrowedAndReused) {
  TempDir d;
  fs::path stale = d.path / "voice_print.tmp";
  spit(stale, std::string(1000, 'x'), 0666);
  ASSERT_TRUE(write_atomic(d.path / "voice_print.bin", "{\"v\":1}"));
  EXPECT_EQ(slurp(d.path / "voice_print.bin"), "{\"v\":1}");
  EXPECT_EQ(mode_of(d.path / "voice_print.bin"), 0600u);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(FsUtil, OpenFailureLeavesTargetUntouched) {
  TempDir d;
  fs::path target = d.path / "history.json";
  spit(target, "old", 0600);
  fs::create_directory(d.path / "history.tmp");  // the temporary path is taken by a directory
  Status s = write_atomic(target, "new");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();
  EXPECT_EQ(slurp(target), "old");
}

TEST(FsUtil, ParentThatIsAFileFailsWithTheOpenError) {
  TempDir d;
  spit(d.path / "pending", "a file", 0644);
  Status s = write_atomic(d.path / "pending" / "last_result.txt", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), os_error(ENOTDIR));
}

TEST(FsUtil, RenameFailureKeepsCompleteTmpBesideTarget) {
  TempDir d;
  fs::path target = d.path / "history.json";
  fs::create_directories(target / "inner");  // a non-empty directory cannot be renamed over
  Status s = write_atomic(target, "complete");
  ASSERT_FALSE(s);
  EXPECT_EQ(slurp(d.path / "history.tmp"), "complete");
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

// A write that fails half-way (file size limit) keeps the target and leaves
// the partial temporary file for the next write to reuse.
TEST(FsUtil, WriteFailureLeavesTargetAndPartialTmp) {
  TempDir d;
  fs::path target = d.path / "history.json";
  spit(target, "old", 0600);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign {
  }, prev{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &prev), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = write_atomic(target, std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &prev, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), os_error(EFBIG));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(fs::file_size(d.path / "history.tmp"), 4096u);

  ASSERT_TRUE(write_atomic(target, "next"));
  EXPECT_EQ(slurp(target), "next");
}

TEST(FsUtil, RestrictNarrowsAndIgnoresMissingPaths) {
  TempDir d;
  fs::path f = d.path / "a.wav";
  spit(f, "RIFF", 0644);
  restrict(f);
  EXPECT_EQ(mode_of(f), 0600u);
  restrict(d.path / "missing.wav");
  EXPECT_FALSE(fs::exists(d.path / "missing.wav"));
}

TEST(FsUtil, ReadFileTellsMissingFromUnreadable) {
  TempDir d;
  std::string bytes("a\0b\xff", 4);
  spit(d.path / "x.bin", bytes, 0600);
  int e = -1;
  Result<std::string> r = read_file(d.path / "x.bin", &e);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes);
  EXPECT_EQ(e, 0);

  r = read_file(d.path / "missing", &e);
  EXPECT_EQ(e, ENOENT);
  EXPECT_EQ(r.error(), os_error(ENOENT));
  r = read_file(d.path, &e);  // a directory opens but does not read
  EXPECT_EQ(e, EISDIR);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace dorv::fsutil
