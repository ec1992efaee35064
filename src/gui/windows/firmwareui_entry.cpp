/*
 * Keeps the package and device sides of one component as fwupd::Side values beside the boxes that
 * show them. setVersion, setFilename and enable all end in recolour, which compares the two sides,
 * and component() copies the same state out for planning. A click goes to onUpload, which may ask
 * the operator first and then emits doUpload; the transfer itself is left to whoever is connected.
 */
#include "gui/windows/firmwareui_entry.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "gui/controls/editbox.h"
#include "gui/toolkit/juvui.h"

namespace {
// A width of 0 leaves that bound unset.
EditBox* box(QWidget* parent, Qt::Alignment align, int min_width, int max_width) {
    auto* b = new EditBox(QString(), parent, align);
    b->setReadOnly(true);
    if (min_width) b->setMinimumWidth(min_width);
    if (max_width) b->setMaximumWidth(max_width);
    return b;
}
}  // namespace

// An empty code falls back to the label text. The widgets are children of parent, not of this
// object, so parent owns them.
FirmwareEntry::FirmwareEntry(const QString& text, QWidget* parent, QGridLayout* grid, int row,
                             const QString& code)
    : QObject(parent), code_(code.isEmpty() ? text : code) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(AlignMidRight);
    file_box = box(parent, Qt::AlignLeft | Qt::AlignVCenter, 280, 0);
    pkg_ver = box(parent, Qt::AlignCenter, 0, 80);
    pkg_crc = box(parent, Qt::AlignCenter, 0, 120);
    dev_ver = box(parent, Qt::AlignCenter, 0, 80);
    dev_crc = box(parent, Qt::AlignCenter, 0, 120);
    upload_button = new QPushButton(QStringLiteral("Upload"), parent);
    // Enter never starts an upload: only a click or Space on the button does.
    upload_button->setAutoDefault(false);
    grid->addWidget(label, row, 0);
    grid->addWidget(file_box, row, 1);
    grid->addWidget(pkg_ver, row, 2);
    grid->addWidget(pkg_crc, row, 3);
    grid->addWidget(dev_ver, row, 4);
    grid->addWidget(dev_crc, row, 5);
    grid->addWidget(upload_button, row, 6);
    connect(upload_button, &QPushButton::clicked, this, &FirmwareEntry::onUpload);
}

// A CRC of 0 stands for unknown. Others are padded to eight digits and only the digits are
// upper-cased: 0x1a2b shows as 0x00001A2B.
void FirmwareEntry::setVersion(SideKind side, const std::optional<QString>& version, uint32_t crc) {
    const fwupd::Side s = fwupd::make_side(version, crc);
    (side == Package ? package_ : device_) = s;
    (side == Package ? pkg_ver : dev_ver)->setText(s.version);
    (side == Package ? pkg_crc : dev_crc)
        ->setText(crc ? QStringLiteral("0x") + QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper()
                      : QStringLiteral("N/A"));
    recolour();
}

void FirmwareEntry::setFilename(const QString& name) {
    file_box->setText(name);
    recolour();
}

QString FirmwareEntry::filename() const { return file_box->text(); }

// The version numbers decide first: package 12 against device 10 turns both version boxes yellow
// and leaves the CRC boxes white. The CRCs count only at equal numbers; with a device CRC of 0
// there is nothing to compare, so the version boxes turn good instead.
void FirmwareEntry::recolour() {
    if (!enabled_ || pkg_ver->text().isEmpty()) return;
    QString ver = QStringLiteral("white");
    QString crc = QStringLiteral("white");
    if (package_.number > device_.number) {
        ver = QStringLiteral("yellow");
    } else if (package_.number < device_.number) {
        ver = QStringLiteral("magenta");
    } else if (device_.crc == 0) {
        ver = COLOR_GOOD;
    } else {
        crc = device_.crc == package_.crc ? COLOR_GOOD : COLOR_BAD;
    }
    for (EditBox* b : {pkg_ver, dev_ver}) b->setBackground(QColor(ver));
    for (EditBox* b : {pkg_crc, dev_crc}) b->setBackground(QColor(crc));
    file_box->setBackground(QColor(QStringLiteral("#ffffff")));
}

void FirmwareEntry::enable(bool on) {
    // Must change before recolour runs, which returns at once for a disabled row and leaves its
    // colours as they are.
    enabled_ = on;
    upload_button->setEnabled(on);
    for (EditBox* b : {file_box, pkg_ver, pkg_crc, dev_ver, dev_crc}) b->setReadOnly(true, !on);
    recolour();
}

fwupd::Component FirmwareEntry::component() const {
    fwupd::Component c;
    c.name = code_;
    c.package = package_;
    c.device = device_;
    // A row showing no package version is reported as disabled, even after enable(true).
    c.enabled = enabled_ && !pkg_ver->text().isEmpty();
    return c;
}

void FirmwareEntry::onUpload() {
    if (file_box->text().trimmed().isEmpty()) return;
    QString question;
    // No question is asked when the package number is equal or higher and the CRCs differ.
    if (package_.number < device_.number) {
        question = QStringLiteral("<b>Warning:</b> Package version is older than current version; upload anyway?");
    } else if (package_.crc == device_.crc) {
        question = QStringLiteral("Package version is the same as current version; upload anyway?");
    }
    if (!question.isEmpty() && !msgbox_yesno(qobject_cast<QWidget*>(parent()), QStringLiteral("Confirm upload"), question))
        return;
    Q_EMIT doUpload(code_, file_box->text());
}
