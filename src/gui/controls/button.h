#pragma once
// Buttons and the LED lamp shared by the toolkit's windows.
#include <QAbstractButton>
#include <QColor>
#include <QPushButton>
#include <QString>
#include <memory>

#include "gui/controls/dialog.h"

// A push button that never becomes a dialog's default button, so Return does not press it
// by accident.
class PushButton : public QPushButton {
    Q_OBJECT
public:
    explicit PushButton(const QString& text = QString(), QWidget* parent = nullptr);
};

// Runs a discoverer dialog when pressed and hands on the device it connected.
class AddDeviceButton : public QPushButton {
    Q_OBJECT
public:
    // `parent` is required (its style gives the icon); `discoverer` holds the connected device
    // in its `dev` once accepted.
    AddDeviceButton(QWidget* parent, JUVDialog* discoverer);

Q_SIGNALS:
    // The discoverer's device, or null when it was cancelled.
    void added_device(std::shared_ptr<JUVDevice> device);

private:
    void run_discoverer();
    JUVDialog* discoverer_;
};

// A round lamp set into a bezel; checked is lit.
class LEDIndicator : public QAbstractButton {
    Q_OBJECT
public:
    // `color` is one of "G", "R", "Y", "B", "K"; any other letter throws "Unknown color".
    explicit LEDIndicator(QWidget* parent = nullptr, const QString& color = QStringLiteral("G"),
                          bool enabled = true);

    void setBase(const QString& color);
    void setColors(const QString& on1, const QString& on2, const QString& off1,
                   const QString& off2);

    QColor on_color_1() const { return on1_; }
    QColor on_color_2() const { return on2_; }
    QColor off_color_1() const { return off1_; }
    QColor off_color_2() const { return off2_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QColor on1_, on2_, off1_, off2_;
};

// A button that shows and picks a colour; the right button returns to the default colour.
class ColorButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString color READ color WRITE setColor NOTIFY color_changed)
public:
    explicit ColorButton(const QString& text = QString(), QWidget* parent = nullptr,
                         const QString& color = QString());

    QString color() const { return color_; }
    void setColor(const QString& color);
    QString default_color() const { return default_; }

Q_SIGNALS:
    void color_changed(const QString& color);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void pick_color();
    QString color_;
    QString default_;
};
