#include "kpx_app/button_looks.h"

#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "core/laser/kpx_common.h"
#include "gui/toolkit/juvui.h"

namespace {

// Reports repeat the same state four times a second; a style sheet set again re-polishes the
// button, so only changes are applied.
void apply(QPushButton* button, const QString& text, const QString& style_sheet) {
    if (button->styleSheet() != style_sheet) button->setStyleSheet(style_sheet);
    if (button->text() != text) button->setText(text);
}

}  // namespace

void LookButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.palette = kept_palette(option.palette);
    painter.drawControl(QStyle::CE_PushButton, option);
}

QPalette LookButton::kept_palette(QPalette palette) {
    // The shades the style sheet style gives a bevel of this background colour.
    const QColor background = palette.color(QPalette::Button);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Light, background.lighter(115));
    palette.setColor(QPalette::Midlight, background.lighter(107));
    palette.setColor(QPalette::Dark, background.darker(150));
    palette.setColor(QPalette::Shadow, background.darker(300));
    for (const QPalette& kept : qAsConst(look_palettes_))
        if (kept == palette) return kept;
    look_palettes_.append(palette);
    return palette;
}

QString onoff_style(bool on) {
    // Black text: readable on both colours (at least 4.5:1), whatever the desktop's theme.
    return QStringLiteral("background-color: ") + (on ? COLOR_GOOD : COLOR_BAD) +
           QStringLiteral("; color: #000000");
}

void set_onoff_look(QPushButton* button, bool on) {
    apply(button, on ? QStringLiteral("ON") : QStringLiteral("OFF"), onoff_style(on));
}

// Text and background of every look differ in contrast by at least 4.5:1.
LockLook lock_look(int lock_code) {
    if (lock_code & STATUS_STABLE)
        return {QStringLiteral("Locked"),
                QStringLiteral("background-color: #007a00; color: #ffffff"), true};
    if (lock_code & STATUS_LOCKED)
        return {QStringLiteral("Locking"),
                QStringLiteral("background-color: #ffff00; color: #006400"), false};
    return {QStringLiteral("Lock"), QStringLiteral("background-color: #dddddd; color: #006400"),
            false};
}

void set_stale_lock_look(QPushButton* button) {
    if (button->styleSheet() != STALE_LOCK_STYLE) button->setStyleSheet(STALE_LOCK_STYLE);
}

void set_lock_look(QPushButton* button, int lock_code) {
    const LockLook look = lock_look(lock_code);
    apply(button, look.text, look.style_sheet);
}
