#include "dictation/Injector.h"

#include <QPointer>
#include <utility>

#include "Log.h"
#include "dictation/FocusedField.h"
#include "dictation/TextUnits.h"

namespace dorv {
namespace {

using platform::AccessibleElement;
using platform::KeyCode;
using platform::Modifier;

const char* const kNoText = "没有可上屏的文本";
// Posting keys needs no accessibility on X11: the trust and the posting
// checks are one question here, whether synthetic keys can be sent at all.
const char* const kCannotPostPaste = "缺少「输入监控/辅助功能」权限，无法发送 Ctrl+V";
const char* const kCannotPostType = "缺少「输入监控/辅助功能」权限，无法打字";
const char* const kSecureInput = "当前应用处于安全输入状态（可能在输密码），无法用打字方式上屏；文本已保存，可手动复制";
const char* const kWriteRefused = "写入剪贴板失败，文本已保存，可手动复制";
const char* const kNotPosted = "Ctrl+V 未能投递（可能处于安全输入状态），文本已保存，可手动复制";
const char* const kNoEventSource = "无法创建事件源";
const char* const kNoKeyEvent = "无法创建键盘事件";
const char* const kPartial = "只看到一部分文本落到输入框（可能被输入框长度限制截断）";
const char* const kNotFound =
    "已发送粘贴，但输入框里没看到这段文字（可能应用不支持、或焦点已变）。文本已保存，可从菜单「复制上次结果」取回";

// How many leading characters a truncated field must still show.
constexpr qsizetype kPrefixCharacters = 8;

// Ctrl+V down to up; DORV_PASTE_HOLD_MS holds the keys down longer, for the
// test that kills the process while they are down.
double keyUpDelay() {
  bool ok = false;
  const int ms = qEnvironmentVariableIntValue("DORV_PASTE_HOLD_MS", &ok);
  return ok && ms > 0 ? ms / 1000.0 : Injector::kKeyUpDelay;
}

}  // namespace

struct Injector::Paste {
  QString text;
  Completion completion;
  platform::ClipboardSnapshot snapshot;
  int64_t countAfterWrite = 0;
  std::shared_ptr<AccessibleElement> element;
  std::optional<qint64> pid;
  bool keysSent = false;
  bool fetched = false;
  bool givenBack = false;  // the user's clipboard went back before the verdict
};

Injector::Injector(platform::Desktop& desktop) : desktop_(desktop) {}

Injector::~Injector() = default;

void Injector::insert(const QString& text, const QString& mode, Completion completion) {
  if (qEnvironmentVariableIsSet("DORV_FORCE_UNDELIVERED")) {
    const QString value = qEnvironmentVariable("DORV_FORCE_UNDELIVERED");
    systemLog(QStringLiteral("[dorv][inject] 强制未送达（测试）：") + value);
    completion(QStringLiteral("强制未送达：") + value, Result::undelivered);
    return;
  }
  if (text.isEmpty()) {
    completion(QString::fromUtf8(kNoText), Result::undelivered);
    return;
  }
  if (mode == QLatin1String("keystroke")) {
    type(text, std::move(completion));
    return;
  }
  if (mode != QLatin1String("paste")) {
    completion(QStringLiteral("不认识的上屏方式「") + mode + QStringLiteral("」"), Result::undelivered);
    return;
  }
  if (dryRun) {
    completion(std::nullopt, Result::ok);
    return;
  }
  serialize([this, text, completion = std::move(completion)]() mutable { paste(text, std::move(completion)); });
}

void Injector::type(const QString& text, Completion completion) {
  if (text.isEmpty()) {
    completion(QString::fromUtf8(kNoText), Result::undelivered);
    return;
  }
  if (dryRun) {
    completion(std::nullopt, Result::ok);
    return;
  }
  serialize([this, text, completion = std::move(completion)]() mutable { typeNow(text, std::move(completion)); });
}

void Injector::serialize(std::function<void()> job) {
  if (busy_) {
    queue_.push_back(std::move(job));
    return;
  }
  busy_ = true;
  job();
}

void Injector::finish(const Completion& completion, std::optional<QString> why, Result result) {
  // Still busy while the completion runs: an insertion it starts queues
  // behind those already waiting.
  completion(std::move(why), result);
  busy_ = false;
  if (queue_.empty()) return;
  std::function<void()> next = std::move(queue_.front());
  queue_.pop_front();
  busy_ = true;
  next();
}

void Injector::typeNow(const QString& text, Completion completion, double waited) {
  platform::KeySynth& keys = *desktop_.keySynth;
  if (!keys.canPost()) return finish(completion, QString::fromUtf8(kCannotPostType), Result::undelivered);
  if (keys.keyboardGrabbedElsewhere()) {
    // A password prompt holds the keyboard for good; the window manager
    // or a key's own grab only for a moment.
    if (waited >= kModifierWait - 1e-9) {
      return finish(completion, QString::fromUtf8(kSecureInput), Result::undelivered);
    }
    desktop_.scheduler->after(kModifierPoll, this, [this, text, completion = std::move(completion), waited]() mutable {
      typeNow(text, std::move(completion), waited + kModifierPoll);
    });
    return;
  }
  // The field, where it can be read, shows the typing how far the target
  // has got: the keys' keycodes are bound to other characters only after.
  // Looked up when first needed: most texts never need it.
  struct Field {
    bool looked = false;
    std::shared_ptr<AccessibleElement> element;
  };
  const platform::KeySynth::FieldReader readField = [this, field = std::make_shared<Field>()] {
    if (!field->looked) {
      field->looked = true;
      field->element = FocusedField(*desktop_.accessibility).element(QString());
    }
    return FocusedField::value(field->element.get());
  };
  whenModifiersUp(0, [this, text, readField, completion = std::move(completion)]() mutable {
    desktop_.keySynth->typeText(text, readField,
                                [this, completion = std::move(completion)](platform::TypeOutcome outcome) {
                                  switch (outcome) {
                                    case platform::TypeOutcome::typed:
                                      return finish(completion, std::nullopt, Result::ok);
                                    case platform::TypeOutcome::notStarted:
                                      return finish(completion, QString::fromUtf8(kNoEventSource), Result::unknown);
                                    case platform::TypeOutcome::partial:
                                      return finish(completion, QString::fromUtf8(kNoKeyEvent), Result::unknown);
                                  }
                                });
  });
}

void Injector::whenModifiersUp(platform::Modifiers allowed, std::function<void()> then, double waited) {
  if ((desktop_.keySynth->heldModifiers() & ~allowed) == 0 || waited >= kModifierWait - 1e-9) return then();
  desktop_.scheduler->after(kModifierPoll, this, [this, allowed, then = std::move(then), waited]() mutable {
    whenModifiersUp(allowed, std::move(then), waited + kModifierPoll);
  });
}

void Injector::paste(const QString& text, Completion completion) {
  platform::KeySynth& keys = *desktop_.keySynth;
  if (!keys.canPost()) return finish(completion, QString::fromUtf8(kCannotPostPaste), Result::undelivered);
  platform::Clipboard* clipboard = desktop_.clipboard.get();
  if (!clipboard) return finish(completion, QString::fromUtf8(kWriteRefused), Result::unknown);

  auto p = std::make_shared<Paste>();
  p->text = text;
  p->completion = std::move(completion);
  p->pid = targetPid;
  // The clipboard still holds an earlier paste's text that waits to be put
  // back: the user's content is that paste's copy, not what is there now.
  if (pendingRestore_) {
    desktop_.scheduler->cancel(pendingRestore_->timer);
    if (clipboard->changeCount() == pendingRestore_->countAfterWrite) {
      p->snapshot = std::move(pendingRestore_->snapshot);
    } else {
      p->snapshot = clipboard->snapshot();
    }
    pendingRestore_.reset();
  } else {
    p->snapshot = clipboard->snapshot();
  }
  // The user's clipboard could not be copied whole (too large to read in
  // time, or its owner does not answer): a paste would lose it for good.
  // Typing leaves it where it is.
  if (p->snapshot.incomplete) {
    systemLog(
        QStringLiteral("[dorv][inject] 剪贴板里的内容没能完整读出（太大或它的程序没应答）：改为打字上屏，剪贴板不动"));
    // The owner and the X server may still be busy with the part last
    // asked for; keys typed meanwhile can reach the target after their
    // keycodes were given back, and be lost.
    desktop_.scheduler->after(
        kTypeAfterCutReadDelay, this,
        [this, text, completion = std::move(p->completion)]() mutable { typeNow(text, std::move(completion)); });
    return;
  }

  // Reads before Ctrl+V went out, or by an application other than the
  // focused one (a clipboard manager), say nothing about the target.
  const std::weak_ptr<Paste> weak = p;
  const auto fetched = [weak](platform::ClipboardReader reader) {
    if (std::shared_ptr<Paste> held = weak.lock()) {
      if (held->keysSent && reader != platform::ClipboardReader::otherApp) held->fetched = true;
    }
  };
  QPointer<Injector> self(this);
  clipboard->setText(text, fetched, [self, p](bool written) {
    if (self) self->sendPaste(p, written);
  });
}

void Injector::sendPaste(const std::shared_ptr<Paste>& p, bool written) {
  if (!written) return finish(p->completion, QString::fromUtf8(kWriteRefused), Result::unknown);
  p->countAfterWrite = desktop_.clipboard->changeCount();
  inFlight_ = p;
  p->element = FocusedField(*desktop_.accessibility).element();
  // With Alt still down the target would see Ctrl+Alt+V and paste nothing.
  whenModifiersUp(Modifier::Control, [this, p] { postPaste(p); });
}

void Injector::postPaste(const std::shared_ptr<Paste>& p) {
  const auto post = [this, p](bool down) {
    platform::KeySynth& synth = *desktop_.keySynth;
    return p->pid ? synth.postKeyTo(*p->pid, KeyCode::V, down, Modifier::Control)
                  : synth.postKey(KeyCode::V, down, Modifier::Control);
  };
  p->keysSent = true;  // a fetch may come before post() returns
  if (!post(true)) return finish(p->completion, QString::fromUtf8(kNotPosted), Result::unknown);
  desktop_.scheduler->after(keyUpDelay(), this, [this, p, post] {
    post(false);
    desktop_.scheduler->after(kVerifyDelay, this, [this, p] { completePaste(p); });
  });
}

void Injector::completePaste(const std::shared_ptr<Paste>& p) {
  if (inFlight_ == p) inFlight_.reset();
  const Verdict v = verify(p->text, p->element.get(), p->fetched);
  if (v.result != Result::ok || v.why) {
    if (!p->givenBack) systemLog(QStringLiteral("[dorv][inject] 校验未确认上屏，保留剪贴板里的结果以便手动粘贴"));
  } else if (!p->givenBack) {
    PendingRestore pending{std::move(p->snapshot), p->countAfterWrite, 0};
    pending.timer = desktop_.scheduler->after(kRestoreDelay, this, [this] { restore(); });
    pendingRestore_ = std::move(pending);
  }
  finish(p->completion, v.why, v.result);
}

void Injector::finishPendingRestore() {
  // A paste whose Ctrl+V went out: the target has had the text, or will
  // not get it from a clipboard that ends with Dorv.
  if (std::shared_ptr<Paste> p = std::exchange(inFlight_, nullptr)) {
    p->givenBack = true;
    if (!pendingRestore_) pendingRestore_ = PendingRestore{std::move(p->snapshot), p->countAfterWrite, 0};
  }
  if (!pendingRestore_) return;
  desktop_.scheduler->cancel(pendingRestore_->timer);
  restore();
}

void Injector::restore() {
  if (!pendingRestore_) return;
  PendingRestore pending = std::move(*pendingRestore_);
  pendingRestore_.reset();
  platform::Clipboard& clipboard = *desktop_.clipboard;
  // Someone wrote the clipboard since the paste, or the copy lacks a
  // format: leave the clipboard as it is.
  if (pending.snapshot.incomplete || clipboard.changeCount() != pending.countAfterWrite) return;
  clipboard.restore(pending.snapshot);
}

Injector::Verdict Injector::verify(const QString& text, AccessibleElement* element, bool fetched) {
  const std::optional<QString> value = FocusedField::value(element);
  if (!value) {
    if (fetched) return {};
    return {QString::fromUtf8(kNotFound), Result::unknown};
  }
  if (containsText(*value, text)) return {};
  if (containsText(*value, leadingCharacters(text, kPrefixCharacters))) {
    return {QString::fromUtf8(kPartial), Result::unknown};
  }
  return {QString::fromUtf8(kNotFound), Result::unknown};
}

}  // namespace dorv
