#pragma once
// The firmware updater: the connected device's components beside a firmware package's, with
// colour codes, uploads of single components or of all that need it, each followed by its
// activation, and the online check for a newer package.
#include <QList>
#include <QString>
#include <QTemporaryFile>
#include <functional>
#include <memory>
#include <optional>

#include "core/firmware/firmware_plan.h"
#include "gui/controls/dialog.h"

class EditBox;
class FirmwareEntry;
class FirmwarePackage;
class JUVDevice;
class QGridLayout;
class QLabel;
class QCloseEvent;
class QPushButton;

class FirmwareUI : public JUVDialog {
    Q_OBJECT
public:
    static constexpr const char* VERSION = "2.5.3";

    // Throws AssertionError("No device connected") without a device. With `download` the
    // newest package is fetched at once, without questions.
    explicit FirmwareUI(std::shared_ptr<JUVDevice> device, QWidget* parent = nullptr,
                        bool download = false, bool modal = true);
    ~FirmwareUI() override;

    bool query();
    void reboot();
    void browse();
    bool openPackage(const QString& file, bool from_disk = true);
    // Online check and download, each fetch with a progress window and Cancel; a cancelled
    // fetch (Cancel, or the updater closed meanwhile) ends quietly.
    void downloadFirmware(bool questions = true);
    // One component, then the end summary ("Update complete: UC 1.5.0" or what failed and the
    // unit's state).
    bool doUpload(const QString& component);
    bool uploadAll();
    // True while an upload or a fetch runs.
    bool working() const { return working_; }
    bool showChanges(bool notice = true);
    void enable(bool on);

    bool supported() const { return supported_; }
    const fwupd::DeviceFacts& facts() const { return facts_; }
    QList<FirmwareEntry*> entries() const { return entries_; }
    FirmwareEntry* entry(const QString& code) const;
    const FirmwarePackage* package() const { return package_.get(); }

    EditBox* serial_box = nullptr;
    EditBox* type_box = nullptr;
    EditBox* model_box = nullptr;
    EditBox* path_box = nullptr;
    QPushButton* update_all_button = nullptr;
    QPushButton* online_button = nullptr;
    QPushButton* close_button = nullptr;
    QLabel* connection_label = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    class Working;
    void set_working(bool on);
    void build();
    // Uploads one image with its progress window; shows no box of its own (but for the DIP and
    // checksum notices).
    fwupd::UpdateStep upload_step(const QString& component, const QByteArray& data, int index, int count);
    void show_summary(const QList<fwupd::UpdateStep>& steps, const QStringList& not_started);
    // Runs one fetch with the progress window `text` and its Cancel; throws FetchCancelled
    // (below) after Cancel or a close of the updater.
    void with_fetch_window(const QString& text, const std::function<void(const std::function<bool(qint64, qint64)>&)>& run);
    void warn_insecure_once();
    void incompatible();
    QMap<QString, QStringList> aliases();

    bool supported_ = true;
    bool working_ = false;
    bool fetching_ = false;
    bool fetch_cancelled_ = false;
    bool closed_ = false;
    QList<QPushButton*> action_buttons_;
    QGridLayout* grid_ = nullptr;
    QList<FirmwareEntry*> entries_;
    QStringList parts_;
    fwupd::DeviceFacts facts_;
    std::unique_ptr<FirmwarePackage> package_;
    std::unique_ptr<QTemporaryFile> download_;
};

// A change log shown in a fixed-width font.
class ChangesDialog : public JUVDialog {
    Q_OBJECT
public:
    ChangesDialog(const QByteArray& changes, QWidget* parent = nullptr);
};

// The online check of firmware and software suite offered to the maker's applications; true
// only when the operator wants the firmware update and `custom_update` is set.
bool prompt_for_update(const QString& type, const QString& firmware_version, const QString& suite,
                       const QString& suite_version, QWidget* parent, bool custom_update = false);
