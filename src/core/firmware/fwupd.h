#pragma once
// Writes one firmware image into one component of a device's flash memory over the ordinary
// command link, checks it by checksum and runs the component's activation (usually a restart).
// Widgets-free: the caller supplies the progress callback and the restart watch, so the same
// code serves the updater window (which runs it in a worker thread) and the command line.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

class JUVDevice;

namespace fwupd {

inline constexpr double RESTART_TIMEOUT = 90;
inline constexpr double CRC_TIMEOUT = 10;
inline constexpr double NORMAL_TIMEOUT = 2;
inline constexpr double FLASH_TIMEOUT = 10;
inline constexpr double FAST_TIMEOUT = 0.2;
inline constexpr qint64 ERASE_BLOCK = 131072;
// A device may demand a restart before it accepts an upload; more demands than this in one
// upload mean it will never accept one.
inline constexpr int MAX_REBOOT_DEMANDS = 2;
// A unit abandons a transfer that sees no bytes for this long (the simulator's model of the
// unit; the link then carries commands again).
inline constexpr double TRANSFER_IDLE_TIMEOUT = 1.0;
// The progress callback may hold the worker (the window's abort question does). A hold up to
// this long during the erase or the transfer is resumed where it stopped; after a longer one
// the unit has given up the transfer, so the upload waits for that, resynchronises the link and
// starts again with FLASH (or, after a confirmed abort, ends).
inline constexpr double RESUMABLE_HOLD = 0.5;

// The longest wait for a restarted device (RESTART_TIMEOUT unless changed, e.g. by a lab's
// script through the command-line uploader).
double restart_timeout();
void set_restart_timeout(double seconds);

// The label of each progress stage (0 to 3).
QString stage_label(int stage);

// Called with (stage, done, total); returns false once the operator has confirmed an abort.
using ProgressCallback = std::function<bool(int stage, qint64 done, qint64 total)>;

// The restart wait: `shown(true)` when it begins, `shown(false)` when it ends; `abandoned()`
// is asked between reconnect attempts and answers true once the operator gave up.
struct RestartWatch {
    std::function<void(bool)> shown;
    std::function<bool()> abandoned;
};

// Called with the device and the progress callback; true when the update completed.
using Activation = std::function<bool(JUVDevice&, const ProgressCallback&)>;

// The operator confirmed an abort: the upload ended early. Once the unit had begun to erase,
// the component holds no valid image. The link is left usable.
class UploadAborted : public std::runtime_error {
public:
    explicit UploadAborted(const QString& dest, bool erased = true);
    const QString& dest() const { return dest_; }
    bool erased() const { return erased_; }

private:
    QString dest_;
    bool erased_;
};

// "<dest> holds no valid firmware and must be uploaded again.": added to every failure after
// the unit accepted FLASH, since it erases the component first.
QString half_written_notice(const QString& dest);
// Said when a unit keeps demanding a restart into update mode and the upload gives up.
QString left_in_update_mode_notice();
// "The unit did not come back within N s" and what to do: for a restart wait that ran out or
// was abandoned.
QString not_back_text(double seconds);

// CRC-32 with zlib's conventions.
uint32_t compute_crc(const QByteArray& data);
// The smallest power of two strictly greater than x (1 for x below 1).
qint64 next_pow2(qint64 x);
// Erase blocks counted for an image: whole 128 KiB units plus one.
qint64 erase_blocks(qint64 size);
// Bytes per transfer chunk for an image of `size` bytes to `dest`.
qint64 chunk_size(qint64 size, const QString& dest);

// The device's checksum of a component, or 0 when it is unavailable. Leaves the link time-out
// at CRC_TIMEOUT.
uint32_t ask_crc(JUVDevice& dev, const QString& dest, std::optional<qint64> size = std::nullopt);

// Sends a restart command (none when empty), waits for the device to come back and
// reconnects. True when reconnected, false when the watch reports that the operator gave up.
// Fails with "Failed to reconnect with device. ..." after the restart time-out.
bool do_reboot(JUVDevice& dev, const QString& cmd = QStringLiteral("RESET"),
               const RestartWatch& watch = {});

// Erase and transfer. Returns the checksum that the device reported at the end of the
// transfer, or nothing.
std::optional<uint32_t> do_upload(JUVDevice& dev, const QString& dest, const QByteArray& data,
                                  std::optional<uint32_t> crc, const ProgressCallback& callback,
                                  const RestartWatch& watch = {});

struct UploadOutcome {
    bool result = true;     // the activation's result (true without an activation)
    bool verified = true;   // false when the device could not report any checksum
    bool activated = true;  // false: an abort confirmed after verification skipped the activation
    int restarts = 0;       // transfers started again after a long hold
    double restart_wait_s = 0;  // how long a window's restart wait lasted (filled by the window)
};

// The whole procedure without its window: erase, transfer, verification, activation. Failures
// carry the operator's texts ("Failed to upload to FLASH memory: ...", "Failed to verify FLASH
// upload: ...", "Failed to install update: ..."); a confirmed abort raises UploadAborted.
UploadOutcome run_upload(JUVDevice& dev, const QString& dest, const QByteArray& data,
                         std::optional<uint32_t> crc, const ProgressCallback& callback,
                         const Activation& activate = {}, const RestartWatch& watch = {});

// The notice for a device that cannot report a checksum.
QString unverified_notice(const QString& dest);

}  // namespace fwupd
