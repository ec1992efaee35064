#pragma once
// One component row of the firmware updater: name, file name, package version and CRC,
// device version and CRC, and its "Upload" button, with the colour code of the two sides.
#include <QObject>
#include <QString>
#include <optional>

#include "core/firmware/firmware_plan.h"

class EditBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QWidget;

class FirmwareEntry : public QObject {
    Q_OBJECT
public:
    FirmwareEntry(const QString& text, QWidget* parent, QGridLayout* grid, int row,
                  const QString& code = QString());

    enum SideKind { Package, Device };
    // Shows a version and checksum on one side ("N/A" for unknown) and recolours the row.
    void setVersion(SideKind side, const std::optional<QString>& version, uint32_t crc);
    void setFilename(const QString& name);
    void enable(bool on);
    bool isEnabled() const { return enabled_; }
    // The row's state as the update plan sees it.
    fwupd::Component component() const;
    QString code() const { return code_; }
    QString filename() const;

    EditBox* file_box = nullptr;
    EditBox* pkg_ver = nullptr;
    EditBox* pkg_crc = nullptr;
    EditBox* dev_ver = nullptr;
    EditBox* dev_crc = nullptr;
    QPushButton* upload_button = nullptr;

Q_SIGNALS:
    void doUpload(const QString& code, const QString& file);

public Q_SLOTS:
    void onUpload();

private:
    void recolour();

    QString code_;
    fwupd::Side package_;
    fwupd::Side device_;
    bool enabled_ = true;
};
