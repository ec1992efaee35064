#pragma once
// The flash upload with its progress window. The protocol runs in a worker thread while the
// window's thread keeps painting and answers the operator (closing the progress window asks to
// confirm an abort; the restart wait has its own "Abort").
#include <QByteArray>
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

// The whole procedure with its progress window "Flash progress" (parent `parent`); returns the
// activation's result. Failures carry the texts of run_upload; the window is closed first.
UploadOutcome upload(const std::shared_ptr<JUVDevice>& dev, const QString& dest,
                     const QByteArray& data, std::optional<uint32_t> crc, QWidget* parent,
                     const ActivationFactory& activate = {});

// A restart (activation routine or "Reboot") with the restart wait window, off the GUI thread.
bool reboot_with_window(const std::shared_ptr<JUVDevice>& dev, const ActivationFactory& activate,
                        QWidget* parent);

}  // namespace fwupd
