/*
 * Shows a row for each permission with its status, its consequence while not granted, and buttons
 * to act on it. The constructor builds the rows once; setTick reads the statuses and redraws them.
 * The buttons never redraw by themselves: they act and then call onChange, so the owner has to
 * answer with setTick for a new status to appear.
 */
#include "settings/PermissionMatrix.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "PermissionWatch.h"
#include "WidgetLook.h"

namespace dorv {

using namespace settings;

namespace {

const QColor kGreen(40, 167, 69);

// A text button without chrome, in the accent colour.
QPushButton* borderless(const QString& text, double px) {
  // Has no parent yet; the layout it is added to supplies one. The palette reference in the style
  // sheet takes the colour from the theme instead of fixing it.
  auto* b = new QPushButton(text);
  b->setFlat(true);
  b->setFont(look::sized(px));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; color: palette(highlight); }"));
  return b;
}

}  // namespace

PermissionMatrix::PermissionMatrix(AppModel& model, platform::Desktop& desktop, QWidget* parent)
    : Tile(8, 0.04, parent), model_(model), desktop_(desktop) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->addWidget(label(QStringLiteral("权限"), 12, QFont::DemiBold));
  header->addStretch(1);
  recheck_ = borderless(QStringLiteral("重新检查"), kCaption);
  header->addWidget(recheck_);
  column->addLayout(header);
  connect(recheck_, &QPushButton::clicked, this, &PermissionMatrix::recheck);

  // Row i takes entry i of kAllPermissions, so that list needs at least as many entries as rows_.
  // The reference r makes the widget pointers land in the member and not in a copy.
  for (size_t i = 0; i < rows_.size(); ++i) {
    Row& r = rows_[i];
    r.permission = platform::kAllPermissions[i];
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    r.name = label(permissionDisplayName(r.permission), 12, QFont::Medium);
    // As high as the name's line, so that the symbol sits level with it.
    r.symbol = new QLabel;
    // Needs the name label's size hint, which is why the name is created before the symbol
    // although it stands to its right.
    r.symbol->setFixedSize(12, r.name->sizeHint().height());
    r.symbol->setAlignment(Qt::AlignCenter);
    line->addWidget(r.symbol, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(r.name);
    r.word = caption(*this, QString(), kCaption2);
    top->addWidget(r.word);
    r.request = borderless(QStringLiteral("请求"), kCaption2);
    top->addWidget(r.request);
    top->addStretch(1);
    texts->addLayout(top);
    r.consequence = caption(*this, permissionConsequence(r.permission), kCaption2, true);
    texts->addWidget(r.consequence);
    line->addLayout(texts, 1);

    r.settings = borderless(QStringLiteral("去设置"), kCaption2);
    line->addWidget(r.settings, 0, Qt::AlignTop);
    column->addLayout(line);

    // No status has been read yet. Hiding them explicitly keeps them hidden when the parent is
    // shown, until redraw decides.
    r.request->hide();
    r.consequence->hide();
    r.settings->hide();
    connect(r.request, &QPushButton::clicked, this, &PermissionMatrix::requestMicrophone);
    connect(r.settings, &QPushButton::clicked, this, [this, p = r.permission] { openSettings(p); });
  }
}

// The number is only stored; it is not compared with the previous one, so each call asks for all
// statuses again.
void PermissionMatrix::setTick(int tick) {
  tick_ = tick;
  for (Row& r : rows_) {
    r.status = desktop_.accessChecks->status(r.permission);
    redraw(r);
  }
}

// Works from r.status alone and queries nothing, so the status must be set first. Anything other
// than granted counts as a warning: a denied microphone shows the consequence and the settings
// button, and one not yet asked for shows the request button as well.
void PermissionMatrix::redraw(Row& r) {
  const bool granted = r.status == PermissionStatus::granted;
  r.symbolName = granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill");
  r.symbol->setPixmap(symbolPixmap(*this, r.symbolName, 12, granted ? kGreen : kOrange));
  r.word->setText(statusWord(r.status));
  // Only the microphone can be asked for, and only before it was asked.
  r.request->setVisible(r.permission == Permission::microphone && r.status == PermissionStatus::notDetermined);
  r.consequence->setVisible(!granted);
  r.settings->setVisible(!granted);
}

void PermissionMatrix::changed() {
  // The callback is optional; calling an empty std::function would throw.
  if (onChange) onChange();
}

void PermissionMatrix::recheck() { changed(); }

// Each case ends in changed(), so the owner can reread the status even when the pane did nothing
// but log.
void PermissionMatrix::openSettings(Permission p) {
  platform::AccessChecks& grants = *desktop_.accessChecks;
  grants.openSettingsPane(p);  // no pane on this desktop: it logs what to do
  switch (p) {
    case Permission::microphone:
      model_.showToast(QStringLiteral("请在桌面的声音设置里选好输入设备"));
      break;
    case Permission::accessibility:
      // The one grant this desktop can give: the accessibility switch.
      grants.requestAll();
      // Read after requestAll, so the toast tells the outcome of the attempt and not the state
      // before the click.
      model_.showToast(grants.status(p) == PermissionStatus::granted
                           ? QStringLiteral("已打开桌面的辅助功能开关（AT-SPI）")
                           : QStringLiteral("打不开桌面的辅助功能开关：会话总线上没有 AT-SPI 服务应答"));
      break;
    case Permission::inputMonitoring:
      model_.showToast(QStringLiteral("X 服务器缺少 XInput2 或 XTEST 扩展（X11 下无需授权）"));
      break;
  }
  changed();
}

void PermissionMatrix::requestMicrophone() {
  // The request may not be settled when this returns, so changed() is passed on through the
  // scheduler instead of being called here.
  desktop_.accessChecks->requestAll();
  // Whatever came of it, the redraw shows the status now.
  onMainAfterRequest(*desktop_.scheduler, this, [this] { changed(); });
}

}  // namespace dorv
