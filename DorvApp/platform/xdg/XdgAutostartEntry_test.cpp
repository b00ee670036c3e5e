/*
 * Checks the autostart entry against real files in a temporary directory, by pointing
 * XDG_CONFIG_HOME there before each test and restoring the environment afterwards. The fixture
 * works out the expected path itself and compares the bytes on disk, so entryPath(), setEnabled()
 * and isEnabled() are tested together through the file they share. The quoting table needs no
 * files and runs outside the fixture.
 */
#include "platform/xdg/XdgAutostartEntry.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

// A file that cannot be opened gives a marker text, so a comparison tells it from an empty file.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The assertion ends just this helper, not the calling test. The file is closed and flushed on
// return, before the caller reads it.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

class XdgAutostartEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    // qgetenv gives empty bytes for an unset variable as well as for an empty one. The flag beside
    // it lets TearDown unset the variable again instead of leaving it empty.
    savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    savedHome = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
  }
  void TearDown() override {
    if (hadConfigHome)
      qputenv("XDG_CONFIG_HOME", savedConfigHome);
    else
      qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", savedHome);
  }
  QString configHome() const { return home.filePath(QStringLiteral("config")); }
  QString entry() const { return configHome() + QStringLiteral("/autostart/dorv.desktop"); }

  QTemporaryDir home;
  QByteArray savedConfigHome, savedHome;
  bool hadConfigHome = false;
  // The space in the path makes the written Exec value need quotes.
  XdgAutostartEntry item{QStringLiteral("/opt/My Apps/dorv")};
};

TEST_F(XdgAutostartEntryTest, WritesAndRemovesTheAutostartEntry) {
  EXPECT_EQ(XdgAutostartEntry::entryPath(), entry());
  EXPECT_FALSE(item.isEnabled());

  EXPECT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_EQ(readAll(entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Dorv\nExec=\"/opt/My Apps/dorv\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(item.isEnabled());
  // Written by a rename: nothing but the entry is left in the directory.
  EXPECT_EQ(QDir(configHome() + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("dorv.desktop")});

  // The session's settings switched it off; switching it on again rewrites it.
  writeFile(entry(), "[Desktop Entry]\nType=Application\nExec=dorv\nHidden=true\n");
  // The entry still exists here; its Hidden=true line alone makes it count as off.
  EXPECT_FALSE(item.isEnabled());
  EXPECT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_TRUE(item.isEnabled());

  EXPECT_EQ(item.setEnabled(false), std::nullopt);
  EXPECT_FALSE(QFile::exists(entry()));
  EXPECT_FALSE(item.isEnabled());
  EXPECT_EQ(item.setEnabled(false), std::nullopt);  // already gone is fine
}

TEST_F(XdgAutostartEntryTest, WithoutConfigHomeTheEntryGoesUnderHome) {
  // HOME moves into the temporary directory too, so the fallback cannot write to the user's real
  // ~/.config.
  qunsetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QFile::encodeName(home.path()));
  EXPECT_EQ(XdgAutostartEntry::entryPath(), home.path() + QStringLiteral("/.config/autostart/dorv.desktop"));
  EXPECT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_TRUE(QFile::exists(home.path() + QStringLiteral("/.config/autostart/dorv.desktop")));
}

TEST_F(XdgAutostartEntryTest, FailuresNameTheFileAndChangeNothing) {
  // A directory where the entry belongs can be neither replaced nor removed.
  ASSERT_TRUE(QDir().mkpath(entry() + QStringLiteral("/keep")));
  // Both directions fail on the entry itself, so both errors start with its path. The directory
  // inside must survive the two attempts.
  const std::optional<QString> on = item.setEnabled(true);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->startsWith(entry() + QStringLiteral(": "))) << on->toStdString();
  const std::optional<QString> off = item.setEnabled(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->startsWith(entry() + QStringLiteral(": "))) << off->toStdString();
  EXPECT_TRUE(QDir(entry() + QStringLiteral("/keep")).exists());

  // The autostart directory cannot be made.
  QDir(configHome()).removeRecursively();
  QDir().mkpath(home.path());
  // A plain file in the place of the config directory makes mkpath fail. setEnabled() returns
  // before it opens the entry, so the error names the autostart directory.
  writeFile(configHome(), "not a directory");
  const std::optional<QString> noDir = item.setEnabled(true);
  ASSERT_TRUE(noDir.has_value());
  EXPECT_TRUE(noDir->startsWith(configHome() + QStringLiteral("/autostart: "))) << noDir->toStdString();
}

// Escaping happens twice: a$b becomes a\$b inside the quotes, then a\\$b because the key's value
// is itself a string. The C++ literals double each backslash once more. The newline at the end of
// each expected text pins the whole value, not just its start.
TEST(XdgAutostartEntryFile, ExecQuotesTheProgramPath) {
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/dorv", "Exec=/usr/bin/dorv\n"},
      {"/opt/My Apps/dorv", "Exec=\"/opt/My Apps/dorv\"\n"},
      {"/opt/100%/dorv", "Exec=/opt/100%%/dorv\n"},
      {"/opt/a$b/dorv", "Exec=\"/opt/a\\\\$b/dorv\"\n"},
      {"/opt/say \"hi\"/dorv", "Exec=\"/opt/say \\\\\"hi\\\\\"/dorv\"\n"},
      {"/opt/中文/dorv", "Exec=/opt/中文/dorv\n"},
  };
  for (const auto& c : cases) {
    const QByteArray text = XdgAutostartEntry::entryText(QString::fromUtf8(c.program));
    EXPECT_TRUE(text.contains(c.exec)) << c.program << " gave:\n" << text.toStdString();
  }
}

}  // namespace
}  // namespace dorv::platform
