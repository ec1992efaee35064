#pragma once
// Small tools for dialogs that show and edit the settings of a laser diode driver of the GRM
// family: styled labels, input fields that send a command when edited and show the driver's
// answer, a reader of the driver's whole state, a version reader and an on/off test.
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QVariantMap>

class JUVDevice;

// A rich-text label with one blank appended, styled "font-size: %dpt", left and vertically
// centred.
class dialogLabel : public QLabel {
    Q_OBJECT
public:
    explicit dialogLabel(const QString& text, QWidget* parent = nullptr, int size = 11);
};

class bigDialogLabel : public dialogLabel {
    Q_OBJECT
public:
    explicit bigDialogLabel(const QString& text, QWidget* parent = nullptr);
};

// A dialog that edits a GRM driver: the inputs created on it talk to its `grm` device.
class GrmDialog {
public:
    virtual ~GrmDialog() = default;
    virtual JUVDevice* grm() const = 0;
};

// A field for one numeric setting. Built with a command it sends "<command>,<text> <units>" on
// every finished edit and shows the value the driver reports back.
class dialogInput : public QLineEdit {
    Q_OBJECT
public:
    explicit dialogInput(QWidget* parent = nullptr);
    // The device is the parent's `grm` (the parent is a GrmDialog); none otherwise.
    dialogInput(const QString& command, QWidget* parent, const QString& units = QString());
    dialogInput(const QString& command, JUVDevice* grm, QWidget* parent,
                const QString& units = QString());

    const QString& command() const { return command_; }
    const QString& units() const { return units_; }
    JUVDevice* device() const { return grm_; }

    // Shows the value unless both unit texts are given and differ; selects the whole text while
    // the field has the focus.
    void set(const QString& value, const QString& units = QString());
    // A reading such as "120.5 mA"; ignored while the field has the focus.
    void focusSet(const QString& text);

public Q_SLOTS:
    // Sends the edited value (failures are shown in an error box when it runs as the slot).
    void sendCmd();

protected:
    void applyStyle(int fontSize, int maxWidth);

private:
    void connectSend();
    QString command_;
    QString units_;
    JUVDevice* grm_ = nullptr;
};

class bigDialogInput : public dialogInput {
    Q_OBJECT
public:
    explicit bigDialogInput(QWidget* parent = nullptr);
    bigDialogInput(const QString& command, QWidget* parent, const QString& units = QString());
    bigDialogInput(const QString& command, JUVDevice* grm, QWidget* parent,
                   const QString& units = QString());
};

// Fills `config` with the driver's state; false when the fallback reading fails. Nested maps are
// QVariantMaps; "ramp" holds the ordered dictionary (TextDict) of "RAMP,INFO".
bool grmRead(JUVDevice& grm, QVariantMap& config);
// Adds "boardinfo", "firmwareversion", "serialnum", "newtype" and "iap" from "INFO".
void grmVersion(JUVDevice& grm, QVariantMap& config);
// False for "OFF", "NO", "NONE" and "0" (exact), true for any other text.
bool isEnabled(const QString& text);
