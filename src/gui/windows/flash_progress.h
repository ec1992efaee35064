#pragma once
// The flash upload with its progress window. The protocol runs in a worker thread while the
// window's thread keeps painting and answers the operator. The window has a Cancel button;
// Cancel, its close button and Escape ask one question ("Confirm abort"), and the worker is held
// (it sends nothing more) until the operator has answered: "No" goes on, "Yes" aborts. The
// restart wait has its own "Abort".
#include <QByteArray>
#include <QProgressDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/firmware/firmware_plan.h"
#include "core/firmware/fwupd.h"

class JUVDevice;
class QWidget;

namespace fwupd {

// Runs `work` in a thread of its own while the calling (GUI) thread processes its events;
// returns when it is done and rethrows its failure.
void run_off_gui(const std::function<void()>& work);

// Builds the activation for a component, given the restart watch and error sink that the
// progress window provides.
using ActivationFactory = std::function<Activation(const ActivationContext&)>;

// Where one upload stands in a series ("component 1 of 2").
struct SeriesStep {
    int index = 1;
    int count = 1;
};

// "Flash progress": a progress dialog whose Cancel, close button and Escape only ask for an
// abort (abortRequested); it closes itself only through finish().
class FlashProgressDialog : public QProgressDialog {
    Q_OBJECT
public:
    explicit FlashProgressDialog(QWidget* parent = nullptr);
    // Closes the window for good.
    void finish();
    QPushButton* cancel_button = nullptr;

Q_SIGNALS:
    void abortRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    bool finished_ = false;
};

// The label of the progress window: destination, stage, place in the series and time left
// (nothing when unknown), e.g. "<b>UC</b> Stage 2/4: Uploading data<br>Component 1 of 2 -
// about 12 s left".
QString progress_label(const QString& dest, int stage, const SeriesStep& step,
                       std::optional<double> seconds_left);
// The restart wait's text: the component (when known), its place in the series and the limit.
QString restart_wait_label(const QString& dest, const SeriesStep& step, double limit_s);

// The whole procedure with its progress window "Flash progress" (parent `parent`); returns the
// activation's result. Failures carry the texts of run_upload; the window is closed first.
UploadOutcome upload(const std::shared_ptr<JUVDevice>& dev, const QString& dest,
                     const QByteArray& data, std::optional<uint32_t> crc, QWidget* parent,
                     const ActivationFactory& activate = {}, const SeriesStep& step = {});

// A restart (activation routine or "Reboot") with the restart wait window, off the GUI thread.
bool reboot_with_window(const std::shared_ptr<JUVDevice>& dev, const ActivationFactory& activate,
                        QWidget* parent);

}  // namespace fwupd
