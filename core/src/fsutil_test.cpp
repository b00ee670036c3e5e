#include "fsutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/files.h"
#include "testing/sync.h"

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

// A power cut must find the old file or the new one: the temporary file is
// flushed while the target still holds the old content, the directory once
// the rename has put the new one in place.
TEST(FsUtil, FlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
  TempDir d;
  fs::path target = d.path / "pending" / "last_result.txt";
  fs::create_directories(target.parent_path());
  spit(target, "old", 0600);
  test::SyncRecorder rec(
      [&] { return slurp(target) + (fs::exists(d.path / "pending" / "last_result.tmp") ? "+tmp" : ""); });
  ASSERT_TRUE(write_atomic(target, "new"));
  auto calls = rec.calls();
  ASSERT_EQ(rec.names(d.path), (std::vector<std::string>{"pending/last_result.tmp", "pending"}));
  EXPECT_EQ(calls[0].note, "old+tmp");
  EXPECT_EQ(calls[1].note, "new");
}

// A flush that fails keeps the target: unflushed bytes never replace it.
// File systems that cannot flush at all write as before; a failing flush of
// the directory comes after the rename and is not the caller's failure.
TEST(FsUtil, FailedFlushKeepsTheTarget) {
  TempDir d;
  fs::path target = d.path / "history.json";
  spit(target, "old", 0600);
  test::SyncRecorder rec;
  rec.fail_with(EIO);
  Status s = write_atomic(target, "new");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), os_error(EIO));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(rec.calls().size(), 1u);

  rec.fail_with(EINVAL);
  ASSERT_TRUE(write_atomic(target, "newer"));
  EXPECT_EQ(slurp(target), "newer");

  rec.fail_with(0);
  fs::path tmp = d.path / "own.tmp";
  ASSERT_TRUE(write_synced(tmp, "x"));
  rec.fail_with(EIO);
  ASSERT_TRUE(rename_synced(tmp, target));
  EXPECT_EQ(slurp(target), "x");
}

// A copy kept aside is all that is left of the user's file once a fresh
// one is written: it is whole and on the disk before the caller goes on,
// and one that cannot be flushed replaces no older copy.
TEST(FsUtil, BrokenCopiesAreFlushedBeforeTheyReplaceAnOlderOne) {
  TempDir d;
  const fs::path file = d.path / "config.toml";
  const fs::path broken = d.path / "config.toml.broken";
  const std::string bytes = "bad = [";
  spit(file, bytes, 0600);
  for (const std::string* read : {&bytes, static_cast<const std::string*>(nullptr)}) {
    SCOPED_TRACE(read ? "from the bytes read" : "copied from the file");
    spit(broken, "older", 0600);
    test::SyncRecorder rec([&] { return slurp(broken); });
    auto kept = keep_broken(file, read);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, broken);
    ASSERT_EQ(rec.names(d.path), (std::vector<std::string>{"config.toml.broken.tmp", "."}));
    EXPECT_EQ(rec.calls()[0].note, "older");
    EXPECT_EQ(slurp(broken), bytes);
    EXPECT_EQ(mode_of(broken), 0600u);

    spit(broken, "older", 0600);
    rec.fail_with(EIO);
    auto failed = keep_broken(file, read);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), os_error(EIO));
    EXPECT_EQ(slurp(broken), "older");
    EXPECT_FALSE(fs::exists(broken_tmp_path_for(file)));
  }
}

TEST(FsUtil, RemoveStaleTakesRegularFilesOnly) {
  TempDir d;
  spit(d.path / "history.tmp", "half", 0600);
  spit(d.path / "keep", "kept", 0600);
  fs::create_symlink(d.path / "keep", d.path / "link.tmp");
  fs::create_directory(d.path / "dir.tmp");
  for (const char* name : {"history.tmp", "link.tmp", "dir.tmp", "missing.tmp"}) remove_stale(d.path / name);
  EXPECT_FALSE(fs::exists(d.path / "history.tmp"));
  EXPECT_TRUE(fs::is_symlink(d.path / "link.tmp"));
  EXPECT_EQ(slurp(d.path / "keep"), "kept");
  EXPECT_TRUE(fs::is_directory(d.path / "dir.tmp"));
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

// Another local user may have planted a link where a temporary file or a
// kept copy goes (a directory made under umask 000 lets them): the write
// replaces the link and never writes through it.
TEST(FsUtil, WritesReplaceALinkAndNeverWriteThroughIt) {
  TempDir d, elsewhere;
  const fs::path victim = elsewhere.path / "victim";
  spit(victim, "theirs", 0666);
  fs::create_symlink(victim, d.path / "history.tmp");
  fs::create_symlink(victim, d.path / "config.toml.broken");
  ASSERT_TRUE(write_atomic(d.path / "history.json", "secret"));
  ASSERT_TRUE(write_private(d.path / "config.toml.broken", "secret"));
  std::string kept_bytes = "secret";
  ASSERT_TRUE(keep_broken(d.path / "stats.json", &kept_bytes));
  EXPECT_EQ(slurp(victim), "theirs");
  EXPECT_EQ(slurp(d.path / "history.json"), "secret");
  EXPECT_FALSE(fs::is_symlink(d.path / "config.toml.broken"));
  EXPECT_EQ(mode_of(d.path / "config.toml.broken"), 0600u);
}

TEST(FsUtil, PrivateDirectoriesAreOwnerOnlyWhateverTheUmask) {
  TempDir d;
  mode_t old = ::umask(0);
  Status made = create_private_dirs(d.path / "a" / "b" / "c");
  Status written = write_atomic(d.path / "x" / "pending" / "last_result.txt", "t");
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(written) << written.error();
  for (const char* sub : {"a", "a/b", "a/b/c", "x", "x/pending"}) EXPECT_EQ(mode_of(d.path / sub), 0700u) << sub;
  EXPECT_EQ(mode_of(d.path / "x" / "pending" / "last_result.txt"), 0600u);
  // Existing directories are left as they are.
  ::chmod((d.path / "a").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(d.path / "a" / "d"));
  EXPECT_EQ(mode_of(d.path / "a"), 0755u);
  spit(d.path / "file", "x", 0600);
  EXPECT_EQ(create_private_dirs(d.path / "file" / "sub").error(), os_error(ENOTDIR));
}

TEST(FsUtil, ReadFileTakesRegularFilesWithinTheirBoundOnly) {
  TempDir d;
  ASSERT_EQ(::mkfifo((d.path / "fifo").c_str(), 0600), 0);
  int e = 0;
  Result<std::string> r = read_file(d.path / "fifo", &e);  // returns at once: nobody writes
  ASSERT_FALSE(r);
  EXPECT_EQ(e, EINVAL);
  EXPECT_EQ(r.error(), "不是普通文件");
  spit(d.path / "big", std::string(101, 'x'), 0600);
  r = read_file(d.path / "big", &e, 100);
  EXPECT_EQ(e, EFBIG);
  EXPECT_EQ(r.error(), "文件太大（101 字节，上限 100 字节）");
  EXPECT_TRUE(read_file(d.path / "big", &e, 101));

  // Kept aside from the file itself when its bytes were not read.
  auto kept = keep_broken(d.path / "big", nullptr);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(slurp(*kept), std::string(101, 'x'));
  EXPECT_FALSE(keep_broken(d.path / "fifo", nullptr));
}

TEST(FsUtil, HeldFilesAreNeverReplaced) {
  TempDir d;
  fs::path f = d.path / "hotwords.toml";
  EXPECT_EQ(set_aside(f, nullptr), "。备份失败（" + os_error(ENOENT) + "），不会覆盖原文件");
  EXPECT_TRUE(held(f));
  Status s = write_atomic(d.path / "." / "hotwords.toml", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "hotwords.toml 无法读取也未能备份，不覆盖它");
  EXPECT_FALSE(fs::exists(f));
}

}  // namespace
}  // namespace dorv::fsutil
