#pragma once
// The toolkit's tool-window base: a top-level dialog that stays on top, carries the
// application icon, names its device in the title and is not closed by Escape.
#include <QDialog>
#include <QMetaType>
#include <QString>
#include <memory>

class JUVDevice;

class JUVDialog : public QDialog {
    Q_OBJECT
public:
    // The dialog is always created without a parent, whatever `parent` is: it lives apart from
    // the window that opens it, and that window closes it itself when needed.
    explicit JUVDialog(const QString& title = QString(), QWidget* parent = nullptr,
                       bool modal = false);

    // With a device, the title gets " - " + the device type + " " + its name and serial
    // number. Subclasses call it again after they have set `dev`.
    void setWindowTitle(const QString& title);

    // The device the dialog works on, set by subclasses.
    std::shared_ptr<JUVDevice> dev;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A device handed between windows (AddDeviceButton's signal, queued connections).
Q_DECLARE_METATYPE(std::shared_ptr<JUVDevice>)
