#include "palette/SelectionLane.h"
#include "WidgetLook.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "Log.h"
#include "dictation/FocusedField.h"
#include "dictation/TextUnits.h"

namespace dorv {
namespace {

QString count(const QString& text) { return QString::number(characterCount(text)); }

// The palette's corner radius.
constexpr double kRadius = 16;

using look::sized;

QLabel* label(const QString& text, const QFont& font, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  l->setText(text);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

// A frame given in bottom-left points inside a parent `height` high.
QRect inParent(const overlay::Rect& r, double height) { return overlay::Flip{height}.toQt(r); }

}  // namespace

const std::vector<SelectionCommand>& builtinSelectionCommands() {
  static const std::vector<SelectionCommand> commands{
      {QStringLiteral("润色"), QStringLiteral("更通顺自然，意思不变"),
       QStringLiteral("把这段文字润色得更通顺自然，保持原意、原语言，只输出结果。")},
      {QStringLiteral("正式"), QStringLiteral("改成书面语"),
       QStringLiteral("把这段文字改写成正式、得体的书面语，保持原意，只输出结果。")},
      {QStringLiteral("精炼"), QStringLiteral("压到七成以内"),
       QStringLiteral("把这段文字精炼到原长度的七成以内，保留全部关键信息，只输出结果。")},
      {QStringLiteral("英文"), QStringLiteral("翻译成英文"),
       QStringLiteral("把这段文字翻译成地道的英文，只输出译文。")},
      {QStringLiteral("总结"), QStringLiteral("三句话以内"),
       QStringLiteral("用不超过三句话总结这段文字的核心内容，用原文语言，只输出总结。")},
  };
  return commands;
}

namespace palette {

double height(size_t rows) { return 46.0 * static_cast<double>(rows) + 56; }

overlay::Rect rowFrame(size_t i, size_t rows) {
  return {6, height(rows) - 46 - 46 * static_cast<double>(i + 1), 448, 42};
}

overlay::Point origin(const overlay::Rect& vf, size_t rows) {
  return {vf.midX() - kWidth / 2, vf.y + vf.height / 2 - height(rows) / 2};
}

}  // namespace palette

std::optional<SelectedText> axSelectedText(platform::Accessibility& accessibility) {
  const std::shared_ptr<platform::AccessibleElement> element =
      FocusedField(accessibility).element(QStringLiteral("selectedText"));
  if (!element) return std::nullopt;
  std::optional<QString> text = element->selectedText();
  if (!text || text->isEmpty()) {
    systemLog(QStringLiteral("[dorv] AX selectedText empty"));
    return std::nullopt;
  }
  return SelectedText{*text, element, element->selectedRange()};
}

bool SelectedText::stillSelected() const {
  if (!element) return false;
  const std::optional<QString> now = element->selectedText();
  return now && *now == text && element->selectedRange() == range;
}

// --- the palette ---

class CommandPalette::Row final : public QWidget {
 public:
  Row(int at, const SelectionCommand& command, double width, double height, QWidget* parent)
      : QWidget(parent), index(at) {
    resize(static_cast<int>(width), static_cast<int>(height));
    // The labels keep the places the row's own size gives them.
    auto place = [&](QLabel* l, overlay::Rect r) { l->setGeometry(inParent(r, height)); };
    number = label(QString::number(at + 1), sized(11, QFont::DemiBold), this);
    QPalette np = number->palette();
    np.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText).lighter(130));
    number->setPalette(np);
    place(number, {10, height / 2 - 8, 14, 16});
    title = label(command.title, sized(13, QFont::Medium), this);
    place(title, {30, height / 2 - 10, 120, 18});
    detail = label(command.detail, sized(12), this);
    QPalette dp = detail->palette();
    dp.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    detail->setPalette(dp);
    place(detail, {130, height / 2 - 9, width - 150, 18});
  }

  std::function<void(int)> onClick;
  const int index;
  QLabel* number;
  QLabel* title;
  QLabel* detail;
  bool isHighlighted = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!isHighlighted) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::Highlight);
    c.setAlphaF(0.22);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    if (onClick) onClick(index);
  }
};

class CommandPalette::Panel final : public QWidget {
 public:
  explicit Panel(CommandPalette* owner)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), keys(owner) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(QStringLiteral("Dorv"));
  }

  QPointer<CommandPalette> keys;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor bg = palette().color(QPalette::Base);
    bg.setAlphaF(0.98);
    p.setBrush(bg);
    p.setPen(QPen(palette().color(QPalette::Mid), 0.8));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4), kRadius, kRadius);
  }
  void keyPressEvent(QKeyEvent* e) override {
    int code = -1;
    switch (e->key()) {
      case Qt::Key_Return:
        code = palette::kReturn;
        break;
      case Qt::Key_Enter:
        code = palette::kEnter;
        break;
      case Qt::Key_Escape:
        code = palette::kEscape;
        break;
      case Qt::Key_Down:
        code = palette::kDown;
        break;
      case Qt::Key_Up:
        code = palette::kUp;
        break;
      default:
        break;
    }
    if (keys && keys->handleKey(code, e->text())) {
      e->accept();
      return;
    }
    QWidget::keyPressEvent(e);
  }
  // The window manager's close is an Escape.
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (keys) keys->close();
  }
};

CommandPalette::CommandPalette(std::vector<SelectionCommand> commands, QString preview, platform::Desktop& desktop,
                               std::function<void(const SelectionCommand&)> onPick)
    : commands_(std::move(commands)), preview_(std::move(preview)), desktop_(desktop), onPick_(std::move(onPick)) {}

CommandPalette::~CommandPalette() { close(); }

QWidget* CommandPalette::panel() const { return panel_.data(); }

QString CommandPalette::headerText() const {
  return QStringLiteral("改写选中的 ") + count(preview_) + QStringLiteral(" 字");
}

QString CommandPalette::previewText() const {
  QString one = preview_;
  one.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return one;
}

std::vector<QWidget*> CommandPalette::rows() const { return {views_.begin(), views_.end()}; }

bool CommandPalette::rowHighlighted(int index) const {
  return index >= 0 && index < static_cast<int>(views_.size()) && views_[static_cast<size_t>(index)]->isHighlighted;
}

void CommandPalette::show() {
  const size_t n = commands_.size();
  const double h = palette::height(n);
  auto* panel = new Panel(this);
  panel->setFixedSize(static_cast<int>(palette::kWidth), static_cast<int>(h));

  QLabel* header = label(headerText(), sized(11, QFont::Medium), panel);
  QPalette hp = header->palette();
  hp.setColor(QPalette::WindowText, panel->palette().color(QPalette::PlaceholderText));
  header->setPalette(hp);
  header->setGeometry(inParent({16, h - 26, 428, 16}, h));
  QLabel* preview = label(QString(), sized(12), panel);
  preview->setGeometry(inParent({16, h - 44, 428, 16}, h));
  preview->setText(QFontMetrics(preview->font()).elidedText(previewText(), Qt::ElideRight, 428));

  const QPointer<CommandPalette> self(this);
  for (size_t i = 0; i < n; ++i) {
    auto* row = new Row(static_cast<int>(i), commands_[i], palette::kWidth, 46, panel);
    row->setGeometry(inParent(palette::rowFrame(i, n), h));
    row->onClick = [self](int index) {
      if (self) self->pick(index);
    };
    views_.push_back(row);
  }

  overlay::Rect frame{0, 0, palette::kWidth, h};
  const std::vector<platform::ScreenInfo> screens = desktop_.workspace->screens();
  const overlay::Flip flip = overlay::Flip::forScreens(screens);
  if (!screens.empty()) {
    const overlay::Point o = palette::origin(flip.fromQt(QRectF(screens.front().visibleFrame)), n);
    frame.x = o.x;
    frame.y = o.y;
  }
  panel->move(flip.toQt(frame).topLeft());
  // Without a compositor the transparent corners show black: cut the window
  // to its rounded shape instead.
  if (!desktop_.panels || !desktop_.panels->compositing()) {
    QPainterPath path;
    path.addRoundedRect(QRectF(panel->rect()), kRadius, kRadius);
    panel->setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  panel_ = panel;
  highlight(0);
  returnTo_ = desktop_.workspace->activeWindow();

  panel->show();
  panel->raise();
  panel->activateWindow();
  panel->setFocus(Qt::ActiveWindowFocusReason);
  systemLog(QStringLiteral("[dorv] palette shown=%1 frame={{%2, %3}, {%4, %5}}")
                .arg(panel->isVisible() ? 1 : 0)
                .arg(frame.x)
                .arg(frame.y)
                .arg(frame.width)
                .arg(frame.height));
}

void CommandPalette::close() {
  views_.clear();
  if (!panel_) return;
  Panel* panel = panel_.data();
  panel_ = nullptr;
  panel->keys = nullptr;
  // The palette took the keyboard: it goes back to the window that had it,
  // which not every window manager does by itself (the answer is pasted
  // into the focused control). A window the user went to meanwhile keeps it.
  platform::Workspace& workspace = *desktop_.workspace;
  const std::optional<quint64> now = workspace.activeWindow();
  const bool hadTheKeyboard = !now || *now == static_cast<quint64>(panel->winId());
  panel->hide();
  panel->deleteLater();
  if (returnTo_ && hadTheKeyboard) workspace.activateWindow(*returnTo_);
  returnTo_.reset();
}

void CommandPalette::highlight(int index) {
  selected_ = index;
  for (Row* row : views_) {
    row->isHighlighted = row->index == index;
    row->update();
  }
}

void CommandPalette::pick(int index) {
  if (index < 0 || index >= static_cast<int>(commands_.size())) return;
  const SelectionCommand command = commands_[static_cast<size_t>(index)];
  // The pick may drop this palette: nothing of it is used afterwards.
  const auto onPick = onPick_;
  close();
  if (onPick) onPick(command);
}

bool CommandPalette::handleKey(int code, const QString& text) {
  const int n = static_cast<int>(commands_.size());
  switch (code) {
    case palette::kReturn:
    case palette::kEnter:
      pick(selected_);
      return true;
    case palette::kEscape:
      close();
      return true;
    case palette::kDown:
      if (n > 0) highlight((selected_ + 1) % n);
      return true;
    case palette::kUp:
      if (n > 0) highlight((selected_ - 1 + n) % n);
      return true;
    default:
      break;
  }
  bool ok = false;
  const int k = text.toInt(&ok);
  if (!ok || k < 1 || k > 5) return false;
  pick(k - 1);
  return true;
}

// --- the lane ---

SelectionLane::SelectionLane(std::function<Core*()> core, platform::Desktop& desktop, QObject* parent)
    : QObject(parent), core_(std::move(core)), desktop_(desktop) {}

SelectionLane::~SelectionLane() = default;

void SelectionLane::status(const QString& text) {
  if (onStatus) onStatus(text);
}

void SelectionLane::error(const QString& text) {
  if (onError) onError(text);
}

void SelectionLane::start() {
  if (busy_) {
    status(QStringLiteral("上一次改写还在跑"));
    return;
  }
  std::optional<SelectedText> selected = axSelectedText(*desktop_.accessibility);
  if (!selected || selected->text.isEmpty()) {
    error(QStringLiteral("没有选中文字：先在应用里选中一段话，再按「选区改写」"));
    return;
  }
  const QPointer<SelectionLane> self(this);
  palette_ = std::make_unique<CommandPalette>(builtinSelectionCommands(), selected->text, desktop_,
                                              [self, picked = *selected](const SelectionCommand& command) {
                                                if (self) self->run(command, picked);
                                              });
  palette_->show();
  status(QStringLiteral("已选中 ") + count(selected->text) + QStringLiteral(" 字，选一条指令"));
}

void SelectionLane::run(const SelectionCommand& command, const SelectedText& selected) {
  Core* core = core_ ? core_() : nullptr;
  if (!core) {
    error(QStringLiteral("core 未初始化"));
    return;
  }
  busy_ = true;
  // Not destroyed here: this may run inside the palette's own pick.
  if (palette_) {
    palette_->close();
    palette_.release()->deleteLater();
  }
  status(QStringLiteral("正在") + command.title + QStringLiteral("…（") + count(selected.text) +
         QStringLiteral(" 字）"));
  desktop_.scheduler->background(this, [this, core, command, selected]() -> platform::Scheduler::Task {
    Core::TextOutcome outcome = core->runCommand(command.instruction, selected.text);
    return [this, command, selected, outcome = std::move(outcome)] { finish(command, selected, outcome); };
  });
}

void SelectionLane::finish(const SelectionCommand& command, const SelectedText& selected, Core::TextOutcome outcome) {
  busy_ = false;
  if (!outcome.text || outcome.text->isEmpty()) {
    error(command.title + QStringLiteral("失败：") + outcome.error.value_or(QStringLiteral("服务没返回内容")));
    return;
  }
  const QString result = *outcome.text;
  // Writing and pasting both replace what is selected now: only when that
  // is still the text the user picked. Anything else the user selected or
  // typed meanwhile stays as it is.
  if (!selected.stillSelected()) {
    deliverByClipboard(command.title, result, false);
    return;
  }
  if (selected.element->setSelectedText(result)) {
    status(QStringLiteral("已") + command.title + QStringLiteral("：替换了 ") + count(selected.text) +
           QStringLiteral(" 字"));
    return;
  }
  // A paste goes wherever the focus is now: only into the control the text
  // was selected in.
  deliverByClipboard(command.title, result, FocusedField(*desktop_.accessibility).isFocused(*selected.element));
}

void SelectionLane::deliverByClipboard(const QString& title, const QString& result, bool paste) {
  platform::KeySynth& keys = *desktop_.keySynth;
  const QPointer<SelectionLane> self(this);
  desktop_.clipboard->setText(result, {}, [self, paste, &keys, result, title](bool ours) {
    if (!self) return;
    if (ours && paste && keys.canPost() && keys.postKey(platform::KeyCode::V, true, platform::Modifier::Control) &&
        keys.postKey(platform::KeyCode::V, false, platform::Modifier::Control)) {
      self->status(QStringLiteral("已") + title + QStringLiteral("：用粘贴替换（") + count(result) +
                   QStringLiteral(" 字）"));
      return;
    }
    self->error(title + QStringLiteral("好了，但没能自动替换：结果已放进剪贴板，Ctrl+V 即可"));
  });
}

}  // namespace dorv
