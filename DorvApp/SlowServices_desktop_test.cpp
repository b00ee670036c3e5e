// test-labels: desktop;threaded
// The main thread while the session's services hang: a sound server that
// takes the connection and never answers, an accessibility switch that never
// answers and music players that never answer. The real backends run against
// them in this process, on a session bus of the test's own (so it may own the
// accessibility bus's name); the permission watch polls and a dictation's
// media pause and resume run, and the event loop must keep turning all the
// while, as the hot key and the capsule need it to.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Log.h"
#include "PermissionWatch.h"
#include "dictation/MediaPause.h"
#include "platform/Desktop.h"
#include "platform/atspi/A11yBus.h"
#include "platform/pulse/PulseProbe.h"
#include "testing/Child.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;

// Takes every call to its path and never answers, as a hung program does.
class Silent final : public QDBusVirtualObject {
 public:
  std::atomic<int> calls{0};
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
    ++calls;
    return true;
  }
};

// A listening socket that takes connections and never says a word.
class MuteSoundServer {
 public:
  explicit MuteSoundServer(const QString& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = path.toLocal8Bit();
    std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
  }
  ~MuteSoundServer() {
    for (int c : taken_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Takes what connected meanwhile and keeps it open, unanswered.
  void take() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(c);
  }
  size_t connections() const { return taken_.size(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> taken_;
};

TEST(SlowServices, TheEventLoopKeepsTurningWhileTheSessionsServicesHang) {
  // The bus first: nothing in this process may have reached another one.
  testing::Child daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForStdout("\n", 20s)) << daemon.err();
  const std::string address = daemon.out().substr(0, daemon.out().find('\n'));
  qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address));
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  MuteSoundServer sound(dir.filePath(QStringLiteral("native")));
  ASSERT_TRUE(sound.ok());
  qputenv("PULSE_SERVER", QStringLiteral("unix:%1").arg(dir.filePath(QStringLiteral("native"))).toLocal8Bit());
  testing::ensureApp();

  // Another program's connection: the accessibility bus and four players.
  const QString peerName = QStringLiteral("dorv-test-silent");
  QDBusConnection peer = QDBusConnection::connectToBus(QString::fromStdString(address), peerName);
  ASSERT_TRUE(peer.isConnected());
  Silent a11y, player;
  ASSERT_TRUE(peer.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &a11y));
  ASSERT_TRUE(peer.registerService(QStringLiteral("org.a11y.Bus")));
  ASSERT_TRUE(peer.registerVirtualObject(QStringLiteral("/org/mpris/MediaPlayer2"), &player));
  const int players = 4;
  for (int i = 0; i < players; ++i)
    ASSERT_TRUE(peer.registerService(QStringLiteral("org.mpris.MediaPlayer2.dorvtest_silent%1").arg(i)));

  std::mutex logMutex;
  std::string log;
  setLogSinkForTests([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log += line;
  });
  {
    std::unique_ptr<platform::Desktop> desktop = platform::makeSystemDesktop();
    PermissionWatch watch(PermissionWatch::Setup{
        .desktop = desktop.get(),
        .report = {QStringLiteral("test"), QStringLiteral("/usr/bin/dorv")},
        .reportPath = dir.filePath(QStringLiteral("perm.json")),
        .records = std::make_shared<QSettings>(dir.filePath(QStringLiteral("Dorv.conf")), QSettings::IniFormat),
        .wallClock = {},
        .setDetail = {},
        .onAllGranted = {},
    });
    MediaPause media(*desktop->mediaPlayers);

    // The loop's heartbeat: the longest time between two turns.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longest = std::max(longest, now - last);
      last = now;
      sound.take();
    });
    beat.start(10);

    // The launch check, then a dictation that starts and ends while the
    // players still owe their answers; the poll asks twice more.
    watch.check();
    QTimer::singleShot(300, &media, [&] { media.pause(); });
    QTimer::singleShot(600, &media, [&] { media.resume(); });
    const bool settled = testing::waitUntil(
        [&] { return clock.elapsed() > 4500 && a11y.calls >= 3 && !watch.probing() && !media.pausing(); }, 60000);
    beat.stop();
    EXPECT_TRUE(settled) << "a11y calls " << a11y.calls << ", probing " << watch.probing() << ", pausing "
                         << media.pausing();

    EXPECT_LT(longest, 500) << "the loop stood still for " << longest << " ms";
    EXPECT_GE(sound.connections(), 3u);
    EXPECT_EQ(player.calls, players) << "each player asked for its status once, and never told to pause";
    EXPECT_TRUE(media.paused().empty());
    // Neither grant could be told: no change, nothing missing.
    EXPECT_EQ(watch.lastMissing(), QString());
  }
  setLogSinkForTests(nullptr);
  EXPECT_EQ(log.find("权限变化"), std::string::npos) << log;

  // The services really hang rather than refuse.
  EXPECT_EQ(platform::pulse::probeSoundServer(), platform::pulse::SoundServer::unanswered);
  bool timedOut = false;
  EXPECT_EQ(platform::atspi::accessibilityEnabled(&timedOut), std::nullopt);
  EXPECT_TRUE(timedOut);

  peer.unregisterObject(QStringLiteral("/org/a11y/bus"));
  peer.unregisterObject(QStringLiteral("/org/mpris/MediaPlayer2"));
  QDBusConnection::disconnectFromBus(peerName);
}

}  // namespace
}  // namespace dorv
