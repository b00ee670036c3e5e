// The self-test modes of insertion and read-back, each on a small test
// window of Dorv's own (a text view in a plain window) or on the application
// in front: a paste into the test window with the clipboard put back
// (--inject-test, --inject-global), a paste into the front application with
// the grants it needs (--inject-paste), the check that follows a paste
// (--verify-test), learning a correction from an edit (--edit-observe-test),
// and reading and replacing the selection (--selection-test, --replace).
// The steps follow each other on the scheduler while the event loop runs;
// every mode ends the process itself. Dorv's own windows are read through
// the same accessibility seam as any application's. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>

#include "dictation/EditObserver.h"
#include "dictation/Injector.h"
#include "platform/Desktop.h"

class QPlainTextEdit;
class QWidget;

namespace dorv {

class AppDelegate;

class InsertionModes final : public QObject {
 public:
  // Test texts.
  static constexpr const char* kInjectText = "Dorv 上屏自测：你好，世界。";
  static constexpr const char* kSelectionText = "这是一段用来测试选区读写的文字，包含第三会议室和周三下午。";
  static constexpr const char* kVerifyText = "这是一段已经存在的文字，含 DeepSeek 字样。";
  static constexpr const char* kVerifyPresent = "DeepSeek 字样";
  static constexpr const char* kVerifyAbsent = "完全不存在的一段文字";
  static constexpr const char* kEditBefore = "我们用深度求索来写代码";
  static constexpr const char* kEditAfter = "我们用DeepSeek来写代码";

  // Steps of the activation checks of --inject-test.
  static constexpr double kFirstActivationCheck = 0.3;
  static constexpr double kActivationStep = 0.1;
  static constexpr double kActivationLimit = 2;

  InsertionModes(AppDelegate& app, platform::Desktop& desktop, QObject* parent);
  ~InsertionModes() override;

  // `global`: Ctrl+V goes to the desktop's focused window, not straight to
  // this process.
  void runInjectTest(bool global);
  void runInjectPaste(const QString& text);
  // Uses `injector`'s check of a paste (the dictation's own).
  void runVerifyTest(Injector& injector);
  void runEditObserveTest();
  void runSelectionTest(const std::optional<QString>& replacement);

  // A text for a person reading a failed run: in double quotes, with
  // backslash escapes for quotes, backslashes and control characters.
  static QString quoted(const QString& text);
  // One verdict of the paste check: "(nil, ok)", "("<detail>", unknown)".
  static QString verdictText(const Injector::Verdict& verdict);

 private:
  struct WindowSpec {
    const char* title;
    bool closable;
    QSize size;
    QRect viewFrame;
    bool font14;  // the system font at 14 px, else the text view's default
    QString text;
  };
  // Opens the test window centred on the screen, brings it forward and
  // gives its text view the keyboard focus.
  void openWindow(const WindowSpec& spec);
  void after(double seconds, std::function<void()> step);
  void exitWith(int status);

  // Dorv is the active application and its window the desktop's active
  // one.
  bool frontmost();
  void injectTestWaitActive(double waited);
  void injectTestInsert();
  void injectTestInserted(const std::optional<QString>& why, Injector::Result result);
  void injectTestVerify();
  void injectPasteDone(const std::optional<QString>& why, Injector::Result result);
  void selectionTestRead(const std::optional<QString>& replacement);
  void selectionTestVerify(const QString& replacement, bool written);
  void editObserveTestLearned(const Suggestion& suggestion);

  AppDelegate& app_;
  platform::Desktop& desktop_;
  std::unique_ptr<QWidget> window_;
  QPointer<QPlainTextEdit> view_;
  // The modes that run before the interactive set-up have no dictation and
  // paste with one of their own.
  std::unique_ptr<Injector> injector_;
  std::unique_ptr<EditObserver> observer_;
  QString savedClipboard_;
  bool learned_ = false;
};

}  // namespace dorv
