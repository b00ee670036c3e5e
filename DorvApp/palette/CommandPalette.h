// The command palette of the selection rewrite: a small window of commands
// (polish, formal, shorter, English, summary) over a preview of the
// selection, picked with the digit keys, the arrows and Return, or a click.
// It takes the keyboard focus while it is open and gives it back to the
// window that had it. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "ScreenGeometry.h"
#include "platform/Desktop.h"

namespace dorv {

struct SelectionCommand {
  QString title;
  QString detail;
  QString instruction;
};

namespace palette {

inline constexpr double kWidth = 460;
// 46 per row and 56 for the header and margins.
double height(size_t rows);
// Row `i` of `rows` inside the palette (bottom-left points).
geometry::Rect rowFrame(size_t i, size_t rows);
// The palette centred on the visible frame.
geometry::Point origin(const geometry::Rect& visibleFrame, size_t rows);

// The palette's key codes (the key-code space of the hot keys).
inline constexpr int kReturn = 36;
inline constexpr int kEnter = 76;
inline constexpr int kEscape = 53;
inline constexpr int kDown = 125;
inline constexpr int kUp = 126;

}  // namespace palette

class CommandPalette final : public QObject {
 public:
  CommandPalette(std::vector<SelectionCommand> commands, QString preview, platform::Desktop& desktop,
                 std::function<void(const SelectionCommand&)> onPick);
  // Dropping a palette closes its window.
  ~CommandPalette() override;

  void show();
  void close();
  void highlight(int index);
  // A key by its code and the text it types; false when the palette does
  // not use it (the window's standard handling then gets it).
  bool handleKey(int code, const QString& text);
  void pick(int index);

  int selected() const { return selected_; }
  // None until shown and after close().
  QWidget* panel() const;
  QString headerText() const;
  QString previewText() const;
  // The rows on show, top to bottom.
  std::vector<QWidget*> rows() const;
  bool rowHighlighted(int index) const;

 private:
  class PaletteWindow;  // the window that holds the rows and takes the keys
  class Row;

  std::vector<SelectionCommand> commands_;
  QString preview_;
  platform::Desktop& desktop_;
  std::function<void(const SelectionCommand&)> onPick_;
  QPointer<PaletteWindow> panel_;
  // The window that had the keyboard before the palette opened.
  std::optional<quint64> returnTo_;
  std::vector<Row*> views_;
  int selected_ = 0;
};

}  // namespace dorv
