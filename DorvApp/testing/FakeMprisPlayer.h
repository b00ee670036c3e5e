// A music player on the session bus for the tests (MPRIS: PlaybackStatus,
// Play, Pause). It answers on its own thread and its own connection, as
// another process would, so that blocking calls of the main thread really go
// over the bus.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <atomic>
#include <mutex>

namespace dorv::testing {

class FakePlayer : public QObject {
  Q_OBJECT
 public:
  FakePlayer(QString connection, QString status) : connection_(std::move(connection)), status_(std::move(status)) {}

  QString status() const;
  // Sets the status and announces it (PropertiesChanged).
  void setStatus(const QString& s);

  std::atomic<bool> hang{false};  // answers nothing until `release` is given
  QSemaphore release;
  std::atomic<int> pauses{0}, plays{0};

 private:
  QString connection_;
  mutable std::mutex m_;
  QString status_;
};

class RootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(QString Identity READ identity)
 public:
  explicit RootAdaptor(QObject* p) : QDBusAbstractAdaptor(p) {}
  QString identity() const { return QStringLiteral("Dorv Test Player"); }
};

class PlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
 public:
  explicit PlayerAdaptor(FakePlayer* p) : QDBusAbstractAdaptor(p), p_(p) {}
  QString playbackStatus() const {
    if (p_->hang) p_->release.acquire();
    return p_->status();
  }
 public slots:
  void Play() {
    ++p_->plays;
    p_->setStatus(QStringLiteral("Playing"));
  }
  void Pause() {
    ++p_->pauses;
    p_->setStatus(QStringLiteral("Paused"));
  }

 private:
  FakePlayer* p_;
};

// One player: its thread, its connection and its bus name
// "org.mpris.MediaPlayer2.<name>".
class PlayerHost {
 public:
  PlayerHost(const QString& name, const QString& status);
  ~PlayerHost();
  PlayerHost(const PlayerHost&) = delete;
  PlayerHost& operator=(const PlayerHost&) = delete;

  bool ok() const { return ok_; }
  const QString& busName() const { return busName_; }
  FakePlayer& player() { return *player_; }

 private:
  QString busName_;
  QString connection_;
  QThread thread_;
  FakePlayer* player_;
  bool ok_ = false;
};

}  // namespace dorv::testing
