#pragma once
// The flash memory of a simulated unit and its upload protocol: the FLASH command with its
// paced erase countdown, the raw transfer acknowledged chunk by chunk, the completion line
// with the image's CRC, checksum queries, and the restart that brings new images to life.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/response.h"

namespace sim {

// Misbehaviours of the flash protocol, one at a time (kpx-sim --flash-fault NAME).
enum class FlashFault {
    None,
    CrcMismatch,     // the unit reports a checksum that differs from the image's
    DemandReboot,    // FLASH always answers with an error asking for a reboot
    NoCompletion,    // every byte is acknowledged but "FLASH UPLOAD COMPLETE" never comes
    CrcUndefined,    // no CRC= on the completion line and "Command not defined" for CRC
    TransferError,   // an "ERR" line halfway through the transfer
    Stall,           // the unit stops acknowledging halfway through the transfer
    NeverReturns,    // after a restart the unit never comes back
    EraseError,      // the erase fails with an error line
    DispLegacy,      // FLASH for DISP is refused; only DISP,FLASH works
    CrcDecimal       // the completion line gives the CRC in decimal with a leading 0
};
const char* flash_fault_name(FlashFault f);
std::optional<FlashFault> flash_fault_from_name(const std::string& name);

struct FlashTiming {
    double erase_s_per_block = 0.02;  // one 128 KiB erase unit
    double write_s_per_kib = 0.0005;  // programming speed
    double restart_s = 0.0;           // time the unit is away after a restart
};

class FlashUnit {
public:
    static constexpr uint32_t kEraseBlock = 131072;
    // A transfer that sees no bytes for this long is abandoned; the link carries commands again.
    static constexpr double kTransferIdleS = 1.0;
    // What VER reports, after a restart, for a component whose transfer never completed.
    static constexpr const char* kErasedVersion = "255.255.255";

    // Components in the order of the VER reply, with their versions.
    explicit FlashUnit(std::vector<std::pair<std::string, std::string>> components);

    void set_fault(FlashFault f) { fault_ = f; }
    void set_timing(const FlashTiming& t) { timing_ = t; }
    // FLASH in application mode first demands a reboot into firmware update mode.
    void set_needs_update_mode(bool on) { needs_update_mode_ = on; }

    bool update_mode() const { return update_mode_; }
    void set_update_mode(bool on) { update_mode_ = on; }
    // The unit is restarting (its link refuses all commands).
    bool is_down() const;
    // Bytes of the transfer still expected; while above 0 the link carries raw image bytes.
    // Abandons a transfer that has been idle too long.
    bool receiving();

    // Handles FLASH, DISP,FLASH, CRC, RESET, REBOOT and IAP; nothing for other commands.
    std::optional<Response> respond(const std::string& command);
    // Takes raw image bytes; returns the replies they cause and how many bytes it took.
    std::vector<Response> feed_raw(const char* data, size_t size, size_t* taken);

    // "UC: 1.4.3, DISP: 1.0.0" in component order.
    std::string version_text() const;
    std::string version(const std::string& component) const;
    void set_version(const std::string& component, const std::string& v);
    // Seconds the unit itself spent erasing and programming, over all uploads.
    double busy_seconds() const { return busy_s_; }
    int uploads_completed() const { return uploads_; }

private:
    struct Component {
        std::string version;
        std::string staged_version;  // active after the next restart
        uint32_t crc = 0;
    };
    Response start(const std::string& dest, uint32_t size, bool legacy_disp);
    Response restart(bool into_update_mode);
    Component* find(const std::string& name);

    std::vector<std::string> order_;
    std::map<std::string, Component> parts_;
    FlashFault fault_ = FlashFault::None;
    FlashTiming timing_;
    bool needs_update_mode_ = false;
    bool update_mode_ = false;
    std::chrono::steady_clock::time_point down_until_{};
    bool down_forever_ = false;

    bool receiving_ = false;
    std::string dest_;
    uint32_t size_ = 0;
    uint32_t chunk_ = 0;
    std::string image_;
    size_t acked_ = 0;
    bool stalled_ = false;
    std::chrono::steady_clock::time_point last_raw_{};
    double busy_s_ = 0.0;
    int uploads_ = 0;
};

// The smallest power of two strictly greater than x (1 for x below 1).
uint32_t flash_next_pow2(uint32_t x);
// An image may carry "VERSION=a.b.c" in its first 64 bytes; that becomes the component's
// version after the next restart.
std::optional<std::string> image_version(const std::string& image);

}  // namespace sim
