// The harness the self-test modes share: the engine guard through the
// delegate (printed lines, recorded exit), the time-out conversion, the
// machine's IPv4 addresses over a made-up interface list, the owner-only
// append of the test log, and the synthetic keys.
#include "selftest/SelfTestHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <limits>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "SharedTmpFile.h"
#include "testing/DelegateTestSupport.h"
#include "testing/StdoutCapture.h"

namespace dorv {
namespace {

using platform::KeyCode;

class Harness : public testing::DelegateTest {
 protected:
  void TearDown() override {
    // The environment belongs to the whole process: a variable left set here would make the engine
    // guard pass in later tests.
    qunsetenv("DORV_ALLOW_STUB");
    DelegateTest::TearDown();
  }
};

TEST_F(Harness, TheEngineGuardStopsOnlyWhenSenseVoiceIsNotReady) {
  struct Case {
    // No value makes the fake core answer without a report, which the guard treats like a report
    // that lacks an engine line.
    std::optional<std::string> diagnosis;
    std::string stopsOn;  // the engine line printed, empty when the mode may run
  } cases[] = {
      // The SenseVoice item decides, whichever engine is active.
      {"Dorv core 0.8.1\n引擎：sense（SenseVoice 就绪=false / Qwen3 就绪=true）\n常驻内存：36 MB\n",
       "引擎：sense（SenseVoice 就绪=false / Qwen3 就绪=true）"},
      {"引擎：qwen3（SenseVoice 就绪=false / Qwen3 就绪=true）",
       "引擎：qwen3（SenseVoice 就绪=false / Qwen3 就绪=true）"},
      {"引擎：stub（SenseVoice 就绪=true / Qwen3 就绪=false）", ""},
      {"Dorv core 0.8.1\n常驻内存：36 MB\n", ""},  // no engine line
      {std::nullopt, ""},                          // no report
  };
  for (const Case& c : cases) {
    // Each case gets a fresh launch. The recorded exits are cleared after it, and the app is
    // terminated and destroyed at the end of the round, so no case sees another's state.
    launch();
    fake.replies["diagnose"] = c.diagnosis;
    exits.clear();
    // Capturing begins after the launch, so the exact comparison below covers just what is printed
    // from here on.
    testing::StdoutCapture out;
    const bool passed = app->requireRealEngine(QStringLiteral("MICTEST"));
    const std::string where = c.diagnosis.value_or("<none>");
    EXPECT_EQ(passed, c.stopsOn.empty()) << where;
    if (!c.stopsOn.empty()) {
      // Exits are recorded instead of carried out, which lets the test check both the status and
      // the false that the guard returns afterwards.
      EXPECT_EQ(exits, std::vector<int>{1}) << where;
      EXPECT_EQ(out.text(), "MICTEST FAIL 引擎没装好，stub 会造出假文本，所以不跑：" + c.stopsOn +
                                "\n  修：设置 → 引擎 里下载模型，或 --pull-model sense\n"
                                "  只想过流程：DORV_ALLOW_STUB=1 显式放行\n");
      EXPECT_NE(app->core, nullptr) << "the core is not released";
    } else {
      EXPECT_TRUE(exits.empty()) << where;
      EXPECT_EQ(out.text(), "") << where;
    }
    app->applicationWillTerminate();
    app.reset();
  }
}

TEST_F(Harness, AnAllowStubVariableEvenEmptyLetsEveryModeRun) {
  launch();
  // This diagnosis alone would stop the mode, so the pass below can come only from the variable.
  fake.replies["diagnose"] = "引擎：sense（SenseVoice 就绪=false / Qwen3 就绪=false）";
  qputenv("DORV_ALLOW_STUB", "");
  testing::StdoutCapture out;
  EXPECT_TRUE(app->requireRealEngine(QStringLiteral("SOAK")));
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(out.text(), "");
}

// exitZero has to run first: it leaves the core alive, which could no longer be checked once
// exitDroppingCore has released it. The list of exits grows to {0, 1} because the recorded exit
// returns each time.
TEST_F(Harness, EndingsDropTheCoreOrNot) {
  launch();
  app->exitZero();
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_NE(app->core, nullptr);
  EXPECT_FALSE(fake.freed());
  app->exitDroppingCore(false);
  EXPECT_EQ(exits, (std::vector<int>{0, 1}));
  EXPECT_EQ(app->core, nullptr);
  EXPECT_TRUE(fake.freed());
}

TEST_F(Harness, KeysAModifierChangeAndATapWhoseReleaseFollowsOnTheClock) {
  launch();
  auto& keys = *desktop.keySynth;
  app->postFlagsChanged(KeyCode::RightAlt, true);
  app->postFlagsChanged(KeyCode::RightAlt, false);
  using Posted = platform::FakeKeySynth::Posted;
  // The count is asserted, not merely expected, because the lines below index into the list.
  ASSERT_EQ(keys.posted.size(), 2u);
  EXPECT_EQ(keys.posted[0].key, KeyCode::RightAlt);
  EXPECT_TRUE(keys.posted[0].down);
  EXPECT_EQ(keys.posted[0].modifiers, platform::Modifier::Alt);
  EXPECT_FALSE(keys.posted[1].down);
  // The release reports no modifier, although the key being released is itself one.
  EXPECT_EQ(keys.posted[1].modifiers, 0u);

  keys.posted.clear();
  app->tapKey(KeyCode::F13);
  ASSERT_EQ(keys.posted.size(), 1u);
  EXPECT_TRUE(keys.posted[0].down);
  // The release is due 0.05 s after the press. Steps to 0.049 s and then 0.051 s straddle that
  // moment without relying on exact equality of floating-point times.
  desktop.scheduler->advance(0.049);
  EXPECT_EQ(keys.posted.size(), 1u);
  desktop.scheduler->advance(0.002);
  ASSERT_EQ(keys.posted.size(), 2u);
  EXPECT_EQ(keys.posted[1].key, KeyCode::F13);
  EXPECT_FALSE(keys.posted[1].down);

  // A desktop that cannot post gets nothing, and no release later.
  keys.posted.clear();
  keys.posting = false;
  app->tapKey(KeyCode::Escape);
  app->postFlagsChanged(KeyCode::RightAlt, true);
  // One second is far beyond the 0.05 s delay, so a release wrongly scheduled by the refused tap
  // would show up.
  desktop.scheduler->advance(1);
  EXPECT_EQ(keys.posted, std::vector<Posted>{});
}

// A WAV's bytes: the RIFF header, then the given chunks as they are.
QByteArray wavBytes(const std::vector<std::pair<QByteArray, QByteArray>>& chunks) {
  const auto le32 = [](quint32 v) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  // The RIFF size counts from "WAVE" on, so the body starts with that word and its length is taken
  // as it stands.
  QByteArray body = "WAVE";
  for (const auto& [id, data] : chunks) {
    // The size field gives the length without padding: "abc" is stored with size 3 but takes four
    // bytes, the last one a zero.
    body += id + le32(static_cast<quint32>(data.size())) + data;
    if (data.size() % 2) body += '\0';
  }
  return "RIFF" + le32(static_cast<quint32>(body.size())) + body;
}

// Builds the 16-byte format chunk. Stereo at 44100 Hz with 16 bits gives a block of 4 bytes and
// 176400 bytes per second.
QByteArray fmtChunk(quint16 channels, quint32 rate, quint16 bits) {
  QByteArray f(16, '\0');
  // Writes the low n bytes of v, lowest first, whatever the byte order of the machine.
  const auto put = [&f](int at, quint32 v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0, 1, 2);  // PCM
  put(2, channels, 2);
  put(4, rate, 4);
  put(8, rate * channels * bits / 8, 4);
  // This block size and the rate at offset 4 are the two fields that wavDurationSeconds takes from
  // the chunk.
  put(12, channels * bits / 8, 2);
  put(14, bits, 2);
  return f;
}

TEST(WavDuration, FramesOverRateFromTheHeaderOrNone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The data size sits at offset 40: 12 bytes of RIFF header, 24 of format chunk and 4 of chunk id
  // come before it. The honest 16000 is stored as 80 3E 00 00, and the two changed bytes turn it
  // into 0x00FF3E00, or 16727552. The 16000 bytes really present make 8000 frames, hence 0.5 s.
  QByteArray lying = wavBytes({{"fmt ", fmtChunk(1, 16000, 16)}, {"data", QByteArray(16000, '\0')}});
  lying[40] = '\x00';  // the data chunk claims 0x00ff0000... bytes, far more than follow
  lying[42] = '\xff';
  const struct {
    const char* name;
    QByteArray bytes;
    std::optional<double> seconds;
  } cases[] = {
      {"mono16k", wavBytes({{"fmt ", fmtChunk(1, 16000, 16)}, {"data", QByteArray(32000, '\0')}}), 1.0},
      // An odd-sized chunk before the data is padded to an even length.
      {"stereo44k", wavBytes({{"fmt ", fmtChunk(2, 44100, 16)}, {"LIST", "abc"}, {"data", QByteArray(88200, '\0')}}),
       0.5},
      {"claimsMore", lying, 0.5},
      {"notRiff", "RIFX" + wavBytes({}).mid(4), std::nullopt},
      {"noFormat", wavBytes({{"data", QByteArray(100, '\0')}}), std::nullopt},
      {"noData", wavBytes({{"fmt ", fmtChunk(1, 16000, 16)}}), std::nullopt},
      {"truncated", wavBytes({{"fmt ", fmtChunk(1, 16000, 16)}}).left(30), std::nullopt},
      {"empty", QByteArray(), std::nullopt},
  };
  // In stereo44k, 88200 bytes in 4-byte frames are 22050 frames, half a second at 44100, and a
  // reader that missed the pad byte after "abc" would start the next chunk header one byte early.
  // The cut at 30 bytes leaves 10 of the 16 format bytes. The file without data fails when no
  // further chunk header can be read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".wav"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.bytes);
    f.close();
    const std::optional<double> got = selftest::wavDurationSeconds(path);
    // Both sides must agree on having a value before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
  EXPECT_EQ(selftest::wavDurationSeconds(dir.filePath(QStringLiteral("missing.wav"))), std::nullopt);
}

// Covers ordinary values, both infinities, NaN and time-outs computed from huge counts. The limit
// itself must come back unchanged.
TEST(ModeDelay, EveryNumberBecomesADelayATimerHolds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds, delay;
  } cases[] = {
      {5, 5},
      {0.3, 0.3},
      {0, 0},
      {-1, 0},  // at once
      {-inf, 0},
      {std::nan(""), 0},
      {inf, selftest::kLongestDelay},
      {2147483647.0 + 20, selftest::kLongestDelay},                // the microphone test's N + 20 s
      {9223372036854775807.0 * 20 + 30, selftest::kLongestDelay},  // the soak's N × 20 s + 30 s
      {selftest::kLongestDelay, selftest::kLongestDelay},
  };
  // Exact comparison is right here, since the function returns its input, zero or the constant
  // without doing arithmetic.
  for (const Case& c : cases) EXPECT_EQ(selftest::modeDelay(c.seconds), c.delay) << c.seconds;
  // The longest delay in whole milliseconds still fits a timer's interval.
  EXPECT_LE(std::lround(selftest::kLongestDelay * 1000), std::numeric_limits<int>::max());
}

// A made-up interface list, in the order given.
class Interfaces {
 public:
  // The flags are given by the caller, so an entry can be down or loopback. The address is stored
  // in the object and the node merely points at it.
  void add(const char* name, const char* ipv4, unsigned flags) {
    sockaddr_in& a = addrs_.emplace_back();
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ipv4, &a.sin_addr);
    push(name, reinterpret_cast<sockaddr*>(&a), flags);
  }
  void addIPv6(const char* name, const char* ipv6) {
    sockaddr_in6& a = addrs6_.emplace_back();
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ipv6, &a.sin6_addr);
    // Marked as up, so the address family is the only ground for leaving this entry out.
    push(name, reinterpret_cast<sockaddr*>(&a), IFF_UP);
  }
  // A null address on an interface that is up checks that the walk tests the pointer before
  // reading the family.
  void addWithoutAddress(const char* name) { push(name, nullptr, IFF_UP); }
  // An empty collection yields null, the same way an empty interface list is represented.
  const ifaddrs* list() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  void push(const char* name, sockaddr* addr, unsigned flags) {
    // The new node starts zeroed, so its ifa_next is null and it ends the chain until another one
    // is added.
    ifaddrs& n = nodes_.emplace_back();
    n.ifa_name = const_cast<char*>(name);
    n.ifa_addr = addr;
    n.ifa_flags = flags;
    // Links the node before the last to the new one. The first node has no predecessor, hence the
    // size test.
    if (nodes_.size() > 1) std::prev(std::prev(nodes_.end()))->ifa_next = &n;
  }
  // Lists rather than vectors: their elements stay where they are as more are added, and the nodes
  // hold raw pointers to each other and to the addresses.
  std::list<ifaddrs> nodes_{};
  std::list<sockaddr_in> addrs_;
  std::list<sockaddr_in6> addrs6_;
};

// Each rejected entry has one reason of its own: loopback, IPv6, a repeated address, down, or no
// address. The valid br0 comes last to show that the walk goes on after skipped entries.
TEST(LanAddresses, UpNonLoopbackIPv4OnceInListOrder) {
  Interfaces i;
  i.add("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK);
  i.add("eth0", "192.168.1.20", IFF_UP);
  i.addIPv6("eth0", "fe80::1");
  i.add("wlan0", "10.0.0.7", IFF_UP);
  i.add("eth1", "192.168.1.20", IFF_UP);  // the same address twice
  i.add("eth2", "172.16.0.9", 0);         // down
  i.addWithoutAddress("tun0");
  i.add("br0", "192.0.2.5", IFF_UP);
  EXPECT_EQ(selftest::lanIPv4Addresses(i.list()),
            (QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.7"), QStringLiteral("192.0.2.5")}));
  // A null list is a valid empty one and does not fall back to the machine's real interfaces.
  EXPECT_EQ(selftest::lanIPv4Addresses(nullptr), QStringList{});
}

TEST(ResidentMemory, ItIsSomeMegabytes) {
  const double mb = selftest::residentMegabytes();
  // The lower bound rules out the 0 that stands for a failed reading, and the upper one would
  // catch a figure left in bytes.
  EXPECT_GT(mb, 1);
  EXPECT_LT(mb, 100000);
}

// Two grants are given a status and the third is left alone, so its 已授权 is the fake's default. The
// words follow the order of kAllPermissions.
TEST(PermissionWords, EachGrantsNameAndWord) {
  platform::FakeDesktop desktop;
  desktop.accessChecks->statuses[platform::Permission::microphone] = platform::PermissionStatus::notDetermined;
  desktop.accessChecks->statuses[platform::Permission::accessibility] = platform::PermissionStatus::denied;
  EXPECT_EQ(selftest::permissionStatusWords(*desktop.accessChecks, platform::kAllPermissions),
            (QStringList{QStringLiteral("麦克风=还没请求"), QStringLiteral("辅助功能=被拒绝"),
                         QStringLiteral("输入监控=已授权")}));
}

// The test log's open, at a name of the test's own.
TEST(SharedTmpFile, AppendsToTheUsersOwnFileOnlyCreatedOwnerOnly) {
  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("dorv-test.log"));
  // The first call has to create the file and the second to extend it, each adding its own
  // newline.
  appendLineToSharedTmpFile(log, QStringLiteral("PERMCHECK 完"));
  appendLineToSharedTmpFile(log, QStringLiteral("SLEEPTEST OK"));
  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QStringLiteral("PERMCHECK 完\nSLEEPTEST OK\n").toUtf8());
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the name is not followed: its target is untouched.
  const QString target = dir.filePath(QStringLiteral("victim"));
  QFile victim(target);
  ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
  victim.write("keep");
  victim.close();
  const QString link = dir.filePath(QStringLiteral("linked.log"));
  ASSERT_TRUE(QFile::link(target, link));
  appendLineToSharedTmpFile(link, QStringLiteral("x"));
  // The append reports nothing, so the open is also checked directly. Truncation is the telling
  // mode: following the link would empty the target.
  EXPECT_EQ(openSharedTmpFile(link, SharedTmpOpen::truncate), -1);
  ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
  EXPECT_EQ(victim.readAll(), QByteArray("keep"));

  // A pipe planted there neither holds the write nor takes it.
  const QString fifo = dir.filePath(QStringLiteral("fifo.log"));
  // Nothing reads this pipe, so a blocking open for writing would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  EXPECT_EQ(openSharedTmpFile(fifo, SharedTmpOpen::append), -1);

  // A file of ours that others could read becomes ours alone.
  const QString loose = dir.filePath(QStringLiteral("loose.log"));
  QFile l(loose);
  ASSERT_TRUE(l.open(QIODevice::WriteOnly));
  l.write("old\n");
  l.close();
  // The mode is set explicitly because the one given at creation depends on the umask.
  ASSERT_EQ(::chmod(QFile::encodeName(loose).constData(), 0644), 0);
  appendLineToSharedTmpFile(loose, QStringLiteral("new"));
  ASSERT_EQ(::stat(QFile::encodeName(loose).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(l.open(QIODevice::ReadOnly));
  // The old line is still there, so the permissions were tightened on the existing file and not by
  // replacing it.
  EXPECT_EQ(l.readAll(), QByteArray("old\nnew\n"));
}

// Another user's file under the name is refused (needs root to make one).
TEST(SharedTmpFile, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  QTemporaryDir dir;
  const QString theirs = dir.filePath(QStringLiteral("dorv-test.log"));
  QFile f(theirs);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("theirs\n");
  f.close();
  // The content is written before the file changes hands. Root could open it in spite of its
  // permission bits, so the -1 below has to come from a check of the owner.
  ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
  EXPECT_EQ(openSharedTmpFile(theirs, SharedTmpOpen::append), -1);
  appendLineToSharedTmpFile(theirs, QStringLiteral("mine"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Reading the file back shows that the append left it as it was, since that call returns no
  // status.
  EXPECT_EQ(f.readAll(), QByteArray("theirs\n"));
}

}  // namespace
}  // namespace dorv
