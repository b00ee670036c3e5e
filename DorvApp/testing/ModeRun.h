// The dorv executable run as a test mode on the test desktop, from a scratch
// place of its own: a TMPDIR and XDG_RUNTIME_DIR (the instance lock lives
// there) and a configuration directory; the run ends with its status and
// what it printed.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/Child.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"

namespace dorv::testing {

struct ModeOutcome {
  int status;
  std::string out, err;
};

// The set-up finished and no mini window: nothing but the mode takes the
// focus.
inline const QString kSetUpDone =
    QStringLiteral("[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n");

class ModeRunTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tmp.isValid() && config.isValid());
    env = {{"TMPDIR", tmp.path().toStdString()},
           {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
           {"DORV_CONFIG_DIR", config.path().toStdString()}};
  }

  // A file of the configuration directory.
  void writeFile(const QString& name, const QString& text) {
    QFile f(QDir(config.path()).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
  }
  QString readFile(const QString& name) const {
    QFile f(QDir(config.path()).filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
  }

  // Runs dorv with `args` and the variables of `more` besides the scratch
  // ones, and waits for its end.
  ModeOutcome run(std::vector<std::string> args, std::map<std::string, std::string> more = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    args.insert(args.begin(), dorvBinary());
    more.insert(env.begin(), env.end());
    Child child(args, more);
    const std::optional<int> status = child.waitExit(limit);
    EXPECT_TRUE(status) << "still running";
    return {status.value_or(-1), child.out(), child.err()};
  }

  QTemporaryDir tmp, config;
  std::map<std::string, std::string> env;
};

}  // namespace dorv::testing
