#pragma once
// The toolkit's small UI helpers: guarded slots, message boxes, waits that keep the GUI alive,
// signal blocking, the busy cursor, file dialogs, progress dialog, settings and windows.
#include <QString>
#include <Qt>

#include "gui/toolkit/juvui_events.h"
#include "gui/toolkit/juvui_files.h"
#include "gui/toolkit/juvui_guard.h"
#include "gui/toolkit/juvui_msgbox.h"

class QProgressDialog;
class QWidget;

// Backgrounds of buttons that show an "on" / "off" state.
inline const QString COLOR_GOOD = QStringLiteral("#00ff00");
inline const QString COLOR_BAD = QStringLiteral("#ff1000");
inline constexpr Qt::Alignment AlignMidRight = Qt::AlignRight | Qt::AlignVCenter;

// A modal progress dialog from 0 to `maximum` (0: busy indicator), shown at once, deleted when
// closed; it does not reset itself at the maximum.
QProgressDialog* prog_bar(const QString& text, int maximum, QWidget* parent = nullptr,
                          const QString& button_text = QStringLiteral("Abort"),
                          const QString& title = QStringLiteral("juvtools"));

// Local time as "%y%m%dT%H%M%S", e.g. 240131T154502.
QString isotime();

// Shows, un-minimises, activates and raises a window.
void show_window(QWidget* window);

// Ends the Qt event loop with status 0.
void exit_app();
