#pragma once
// How the main window's buttons show the driver's state: the on/off looks of the TEC, current
// and ramp buttons and the lock button's progress through "Lock", "Locking" and "Locked".
#include <QList>
#include <QPalette>
#include <QString>

#include "gui/controls/button.h"

class QPushButton;

// A button whose look (a style sheet per state) follows the driver: the lock button and the
// on/off buttons. Its look changes with every lock change. The style caches the drawn bevel
// under the identity of the palette it is drawn with, and the style sheet style hands the
// bevel a copy of the button's palette with the shades it derives from the background: a
// palette of a new identity at every paint, so every paint after a change left one more
// bevel in Qt's pixmap cache (up to its limit). The button paints with one palette per look,
// kept for its life, that holds those shades already, so the bevel of a look is drawn and
// cached once.
class LookButton : public PushButton {
    Q_OBJECT
public:
    using PushButton::PushButton;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The kept palette equal to `palette` with its background shades set.
    QPalette kept_palette(QPalette palette);
    QList<QPalette> look_palettes_;
};

// On: green background, "ON"; off: red background, "OFF".
void set_onoff_look(QPushButton* button, bool on);
QString onoff_style(bool on);

struct LockLook {
    QString text;
    QString style_sheet;
    bool ramp_off;  // a stable lock shows the ramp as off, whatever the span
};

// The look for a lock code: bit 0x08 locked, bits 0x02/0x04 without 0x08 locking, else idle.
LockLook lock_look(int lock_code);
void set_lock_look(QPushButton* button, int lock_code);

// The lock button while the driver is not answering: the last state's text, greyed.
inline const QString STALE_LOCK_STYLE = QStringLiteral("background-color: #dddddd; color: #595959");
void set_stale_lock_look(QPushButton* button);

// Warning texts on the window's background (status bar, Locking group): a red dark enough to
// read (COLOR_BAD on light grey is below 4.5:1).
inline const QString TEXT_BAD = QStringLiteral("#b00000");
// The Lock and Unlock buttons' text before the first report.
inline const QString LOCK_TEXT_STYLE = QStringLiteral("color: #006400;");
inline const QString UNLOCK_TEXT_STYLE = QStringLiteral("color: #c00000;");
