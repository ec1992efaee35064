/*
 * Implements the toolkit's push buttons and a lamp painted from gradients. The device and colour
 * buttons act on the press rather than the release, open a modal dialog from there and report the
 * outcome by a signal. The lamp keeps four colours, two for lit and two for unlit, and picks a
 * pair from its checked state at each repaint, so any change of colour has to request one.
 */
#include "gui/controls/button.h"

#include <QColorDialog>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QStyle>

#include "core/link/errors.h"
#include "gui/controls/dialog.h"

// ---- PushButton ----

PushButton::PushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // Inside a QDialog, push buttons are auto-default unless told otherwise.
    setAutoDefault(false);
}

// ---- AddDeviceButton ----

AddDeviceButton::AddDeviceButton(QWidget* parent, JUVDialog* discoverer)
    : QPushButton(parent), discoverer_(discoverer) {
    setIcon(parent->style()->standardIcon(QStyle::SP_FileDialogNewFolder));
    setIconSize(QSize(32, 32));
    // Queued connections can carry the device pointer only if its type is registered before they
    // are used.
    qRegisterMetaType<std::shared_ptr<JUVDevice>>();
    connect(this, &QPushButton::pressed, this, &AddDeviceButton::run_discoverer);
}

void AddDeviceButton::run_discoverer() {
    // Blocks in the dialog's own event loop until it is closed.
    const bool accepted = discoverer_->exec() == QDialog::Accepted;
    // Emitted on cancel too, with null even if dev still holds a device from an earlier run. The
    // discoverer keeps its own reference after an accepted one.
    Q_EMIT added_device(accepted ? discoverer_->dev : nullptr);
}

// ---- LEDIndicator ----

namespace {

struct LedColors {
    const char* on1;
    const char* on2;
    const char* off1;
    const char* off2;
};

// Matches the exact capital letter; for an unknown one it returns false and leaves *out untouched.
bool led_colors(const QString& letter, LedColors* out) {
    static const struct {
        const char* letter;
        LedColors colors;
    } table[] = {
        {"G", {"#00ff00", "#00c000", "#001c00", "#00c000"}},
        {"R", {"#ff0000", "#d00002", "#1c0000", "#9c0002"}},
        {"Y", {"#ffff00", "#d0d000", "#808000", "#aaaa00"}},
        {"B", {"#2080ff", "#0000f0", "#00001c", "#00009c"}},
        {"K", {"#808080", "#101010", "#606060", "#101010"}},
    };
    for (const auto& entry : table)
        if (letter == QLatin1String(entry.letter)) {
            *out = entry.colors;
            return true;
        }
    return false;
}

// A circle of `radius` around the origin, black outline, filled with a radial gradient of
// radius 1500 centred (and focused) on `light`.
void draw_disc(QPainter& painter, double radius, const QPointF& light, const QColor& c1,
               const QColor& c2) {
    // The light lies about 707 units from the origin, so a disc of radius 500 covers distances of
    // about 207 to 1207, or 14 to 80 percent of the gradient: neither end colour appears pure.
    QRadialGradient gradient(light, 1500, light);
    gradient.setColorAt(0, c1);
    gradient.setColorAt(1, c2);
    painter.setBrush(gradient);
    painter.drawEllipse(QPointF(0, 0), radius, radius);
}

}  // namespace

LEDIndicator::LEDIndicator(QWidget* parent, const QString& color, bool enabled)
    : QAbstractButton(parent) {
    // The lit state is the checked state, so a click toggles the lamp; a disabled lamp can still
    // be switched by setChecked.
    setCheckable(true);
    setMinimumSize(32, 32);
    setBase(color);
    setEnabled(enabled);
}

void LEDIndicator::setBase(const QString& color) {
    LedColors c;
    // Thrown before any colour is changed.
    if (!led_colors(color, &c)) throw AssertionError(QStringLiteral("Unknown color"));
    setColors(QLatin1String(c.on1), QLatin1String(c.on2), QLatin1String(c.off1),
              QLatin1String(c.off2));
}

void LEDIndicator::setColors(const QString& on1, const QString& on2, const QString& off1,
                             const QString& off2) {
    on1_ = QColor(on1);
    on2_ = QColor(on2);
    off1_ = QColor(off1);
    off2_ = QColor(off2);
    update();
}

void LEDIndicator::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    update();
}

void LEDIndicator::paintEvent(QPaintEvent*) {
    const double side = std::min(width(), height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moves the origin to the middle, then maps 1000 units to the shorter side. A 64 by 32 widget
    // gets its origin at (32, 16) and a scale of 0.032, so the outer radius of 500 becomes 16
    // pixels. Scaling first would shrink the shift as well.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(side / 1000.0, side / 1000.0);
    painter.setPen(QPen(Qt::black, 1));

    const QColor light_grey(224, 224, 224);
    const QColor dark_grey(28, 28, 28);
    const QPointF top_left(-500, -500);
    const QPointF bottom_right(500, 500);
    // Drawn from large to small, as each disc covers the middle of the one before.
    draw_disc(painter, 500, top_left, light_grey, dark_grey);      // bezel lit from top left
    draw_disc(painter, 450, bottom_right, light_grey, dark_grey);  // inner bezel, set in
    if (isChecked())
        draw_disc(painter, 400, top_left, on1_, on2_);
    else
        draw_disc(painter, 400, bottom_right, off1_, off2_);
}

// ---- ColorButton ----

ColorButton::ColorButton(const QString& text, QWidget* parent, const QString& color)
    : QPushButton(text, parent), default_(color) {
    // With an empty default this returns at once, since color_ is empty too, and the button keeps
    // its normal look.
    setColor(default_);
    connect(this, &QPushButton::pressed, this, &ColorButton::pick_color);
}

void ColorButton::setColor(const QString& color) {
    // Stops repeated signals, also when two properties are bound to each other. Names are compared
    // as text, so "red" and "#ff0000" count as different.
    if (color == color_) return;
    setStyleSheet(color.isEmpty() ? QString() : QStringLiteral("background-color: ") + color);
    // Stored before the signal, so that a slot calling color() gets the new value.
    color_ = color;
    Q_EMIT color_changed(color_);
}

void ColorButton::pick_color() {
    QColorDialog dialog(this);
    if (!color_.isEmpty()) dialog.setCurrentColor(QColor(color_));
    if (dialog.exec() == QDialog::Accepted) setColor(dialog.currentColor().name());
}

void ColorButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) setColor(default_);
    // The base class emits pressed only for the left button, so a right click resets the colour
    // without opening the picker.
    QPushButton::mousePressEvent(event);
}
