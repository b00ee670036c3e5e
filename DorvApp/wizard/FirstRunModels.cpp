/*
 * Works out which speech models are missing shortly after launch, offers them in one dialog and
 * pulls the accepted ones in turn. Control runs from schedule() through refreshThenCheck() and a
 * one-second timer to check(), which fills queue_ and calls pullNext(). From there a matching
 * downloadEnded() calls pullNext() again until queue_ is empty, and reportFailures() then tells
 * what failures_ has gathered. current_ ties an end event to the pull this object is waiting for.
 */
#include "wizard/FirstRunModels.h"

#include <cstdio>

#include "dictation/Suggestions.h"

namespace dorv {
namespace {

struct Offered {
  const char* id;
  int mb;
  const char* name;
};

// The ids must match those missingModels() returns: an id without a row here adds 0 MB to the
// total and is shown as the bare id.
constexpr Offered kOffered[] = {
    {"sense", 247, "语音识别（SenseVoice）"},
    {"qwen3", 839, "高精度引擎（Qwen3）"},
    {"punct", 65, "标点模型（ct-transformer）"},
    {"gtcrn", 1, "降噪模型（GTCRN）"},
};

const Offered* offered(const QString& id) {
  for (const Offered& o : kOffered) {
    if (id == QLatin1String(o.id)) return &o;
  }
  return nullptr;
}

}  // namespace

QStringList missingModels(const std::vector<ModelInfo>& models, const DorvConfig& config) {
  QStringList out;
  for (const ModelInfo& m : models) {
    // Other ids in the list are passed over, even when they are not installed.
    if (!m.installed && (m.id == u"sense" || m.id == u"qwen3")) out.push_back(m.id);
  }
  // Punctuation is offered even while it is switched off in the configuration; the denoiser
  // depends on its switch.
  if (!config.punct_ready) out.push_back(QStringLiteral("punct"));
  if (config.denoise && !config.denoise_ready) out.push_back(QStringLiteral("gtcrn"));
  return out;
}

int offeredMb(const QString& id) {
  const Offered* o = offered(id);
  return o ? o->mb : 0;
}

QString offeredName(const QString& id) {
  const Offered* o = offered(id);
  return o ? QString::fromUtf8(o->name) : id;
}

// model_ is read from setup_, not from the moved-from parameter, so setup_ has to stay declared
// before model_. The scheduler has no fallback and is used unchecked.
FirstRunModels::FirstRunModels(Setup setup, QObject* parent)
    : QObject(parent), setup_(std::move(setup)), model_(setup_.model) {
  if (!setup_.printLine) {
    setup_.printLine = [](const QString& line) {
      std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
      std::fflush(stdout);
    };
  }
}

bool FirstRunModels::skippedBy(const QStringList& args) {
  for (const QString& a : args) {
    if (a.startsWith(QLatin1String("--")) && a != QLatin1String("--no-permission-prompt")) return true;
  }
  return false;
}

void FirstRunModels::schedule(const QStringList& args) {
  if (skippedBy(args)) return;
  refreshThenCheck(0);
}

void FirstRunModels::refreshThenCheck(int attempt) {
  // The weak pointer goes null if the model is destroyed while the timer is pending.
  if (!model_) return;
  model_->refreshModels();
  setup_.scheduler->after(1.0, this, [this, attempt] { check(attempt); });
}

void FirstRunModels::check(int attempt) {
  if (!model_) return;
  // Attempts run from 0 to 3, so an empty list is fetched four times at most and the decision
  // falls 4 s after the start. With the list still empty, just punct and gtcrn can be missing.
  if (model_->models().empty() && attempt < 3) {
    refreshThenCheck(attempt + 1);
    return;
  }
  const QStringList missing = missingModels(model_->models(), model_->config());
  QStringList quoted;
  for (const QString& id : missing) quoted.push_back(QLatin1Char('"') + id + QLatin1Char('"'));
  // Printed before the early return, so a launch with nothing missing still leaves a line ending
  // in [].
  setup_.printLine(QStringLiteral("[dorv] 首次运行缺模型：[") + quoted.join(QStringLiteral(", ")) + QLatin1Char(']'));
  if (missing.isEmpty() || !setup_.alerts) return;

  int total = 0;
  QStringList names;
  for (const QString& id : missing) {
    total += offeredMb(id);
    names.push_back(offeredName(id));
  }
  const int answer = setup_.alerts->run({
      QStringLiteral("还需要下载语音模型"),
      QStringLiteral("要用它开始听写，还需要 ") + names.join(QStringLiteral("、")) + QStringLiteral("（约 ") +
          QString::number(total) + QStringLiteral("MB）。\n下载走系统 curl，模型存在 ") + configDirectoryText() +
          QStringLiteral("/models，之后就不需要网络了。"),
      {QStringLiteral("现在下载"), QStringLiteral("稍后（在设置 → 引擎里下载）")},
  });
  // The answer is the index of the pressed button: 0 is "现在下载", and any other value drops the
  // offer.
  if (answer != 0) return;
  queue_ = missing;
  failures_.clear();
  pullNext();
  if (setup_.setDetail) {
    setup_.setDetail(QStringLiteral("开始下载 ") + QString::number(missing.size()) + QStringLiteral(" 个模型（约 ") +
                     QString::number(total) + QStringLiteral("MB），下完会提示"));
  }
}

// Tries pulls until one is really running, then leaves the rest to downloadEnded(). If two queued
// models both refuse to start, a single call goes through both and ends in reportFailures() with
// current_ empty.
void FirstRunModels::pullNext() {
  current_.clear();
  while (model_ && !queue_.isEmpty()) {
    const QString id = queue_.takeFirst();
    model_->pullModel(id);
    // A pull that did not start (already installed, refused) sends no end
    // event: the next one goes at once.
    if (model_->pulling().count(id)) {
      current_ = id;
      return;
    }
    if (const auto f = model_->pullFailures().find(id); f != model_->pullFailures().end()) {
      failures_.emplace_back(id, f->second);
    }
  }
  reportFailures();
}

void FirstRunModels::downloadEnded(const QString& id, std::optional<QString> failure) {
  // Ends of other downloads and repeated ends stop here; otherwise they would start the next pull
  // while one is still running.
  if (current_.isEmpty() || id != current_) return;
  if (failure) failures_.emplace_back(id, *failure);
  pullNext();
}

platform::Alert FirstRunModels::failureAlert(const std::vector<std::pair<QString, QString>>& failures) {
  QString text;
  for (const auto& [id, reason] : failures) text += offeredName(id) + QStringLiteral("：") + reason + QLatin1Char('\n');
  text += QStringLiteral("\n没下好的模型，下次打开 Dorv 时会再问一次。");
  return {QStringLiteral("有 ") + QString::number(failures.size()) + QStringLiteral(" 个模型没下载成功"),
          text,
          {QStringLiteral("知道了")}};
}

void FirstRunModels::reportFailures() {
  if (failures_.empty()) return;
  // The exchange empties failures_, so the same failures are not told twice.
  const platform::Alert alert = failureAlert(std::exchange(failures_, {}));
  if (setup_.setDetail) setup_.setDetail(alert.title);
  // Not inside the event that ended the download: the alert waits for the
  // event loop.
  if (setup_.alerts) setup_.scheduler->after(0, this, [this, alert] { setup_.alerts->run(alert); });
}

}  // namespace dorv
