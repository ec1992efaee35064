/*
 * Simulates the flash memory of a unit: its components, their versions and checksums, and the
 * upload of new images. A command goes to respond(), which starts an upload through start() or a
 * restart through restart(). After start() the unit is receiving, and the image bytes go to
 * feed_raw() until the announced size is reached, the transfer fails or it idles too long. Replies
 * carry delayed lines that imitate erase and write times. A new version is only staged by an
 * upload and becomes visible with the next restart. The selected fault alters single steps along
 * this path.
 */
#include "sim/flash_unit.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "sim/text_util.h"

namespace sim {

namespace {
// Serves both directions of the name lookup. flash_fault_name uses at(), which throws for a value
// without an entry, so a new fault needs a line here.
const std::map<FlashFault, const char*> kFaultNames = {
    {FlashFault::None, "none"},
    {FlashFault::CrcMismatch, "crc-mismatch"},
    {FlashFault::DemandReboot, "demand-reboot"},
    {FlashFault::NoCompletion, "no-completion"},
    {FlashFault::CrcUndefined, "crc-undefined"},
    {FlashFault::TransferError, "transfer-error"},
    {FlashFault::Stall, "stall"},
    {FlashFault::NeverReturns, "never-returns"},
    {FlashFault::EraseError, "erase-error"},
    {FlashFault::DispLegacy, "disp-legacy"},
    {FlashFault::CrcDecimal, "crc-decimal"},
};

// CRC-32 of `size` bytes of erased flash (all bits set).
uint32_t erased_crc(uint32_t size) {
    // The checksum is built up piece by piece to avoid a buffer as large as the component: 10000
    // bytes are taken as 4096, 4096 and 1808.
    const std::string block(4096, '\xff');
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (uint32_t left = size; left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(block.size()));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block.data()), n);
        left -= n;
    }
    return static_cast<uint32_t>(crc);
}

std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::optional<uint32_t> parse_c_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // Base 0 follows the C prefixes: "0x10" is 16, "010" is 8 and "10" is 10. Anything left behind
    // the number, or a value above 32 bits, is refused.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xffffffffULL) return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty fields are kept, so "CRC," gives two words. Even an empty string gives one, which is
    // why respond() may read p[0] untested.
    while (true) {
        const size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}
}  // namespace

const char* flash_fault_name(FlashFault f) {
    return kFaultNames.at(f);
}

std::optional<FlashFault> flash_fault_from_name(const std::string& name) {
    for (const auto& [fault, text] : kFaultNames) {
        if (name == text) return fault;
    }
    return std::nullopt;
}

uint32_t flash_next_pow2(uint32_t x) {
    // The result is strictly greater than x: 1000 gives 1024, but 1024 gives 2048.
    uint32_t p = 1;
    while (p <= x) p <<= 1;
    return p;
}

std::optional<std::string> image_version(const std::string& image) {
    // Only the first 64 bytes are searched, and the version ends at the first character that is
    // neither digit nor dot: "VERSION=1.2.3-b" gives "1.2.3".
    const std::string head = image.substr(0, 64);
    const size_t at = head.find("VERSION=");
    if (at == std::string::npos) return std::nullopt;
    size_t end = at + 8;
    while (end < head.size() && (std::isdigit(static_cast<unsigned char>(head[end])) || head[end] == '.'))
        ++end;
    if (end == at + 8) return std::nullopt;
    return head.substr(at + 8, end - at - 8);
}

FlashUnit::FlashUnit(std::vector<std::pair<std::string, std::string>> components) {
    for (auto& [name, ver] : components) {
        order_.push_back(name);
        Component c;
        c.version = c.staged_version = ver;
        // The factory image: some bytes that depend on the component and its version.
        const std::string factory = "factory image " + name + " " + ver;
        c.crc = static_cast<uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(factory.data()), factory.size()));
        parts_[name] = c;
    }
}

FlashUnit::Component* FlashUnit::find(const std::string& name) {
    auto it = parts_.find(name);
    return it == parts_.end() ? nullptr : &it->second;
}

bool FlashUnit::is_down() const {
    return down_forever_ || std::chrono::steady_clock::now() < down_until_;
}

std::string FlashUnit::version_text() const {
    std::string text;
    for (const std::string& name : order_) {
        if (!text.empty()) text += ", ";
        text += name + ": " + parts_.at(name).version;
    }
    return text;
}

std::string FlashUnit::version(const std::string& component) const {
    auto it = parts_.find(component);
    return it == parts_.end() ? std::string() : it->second.version;
}

void FlashUnit::set_version(const std::string& component, const std::string& v) {
    if (Component* c = find(component)) {
        // Both versions are set, so the change shows at once and a restart does not undo it.
        c->version = c->staged_version = v;
    } else {
        order_.push_back(component);
        parts_[component] = Component{v, v, 0};
    }
}

std::optional<Response> FlashUnit::respond(const std::string& command) {
    // The word count is part of the match: a known word with the wrong number of fields falls
    // through to nullopt, as does a command that is not for the flash.
    const std::vector<std::string> p = split_commas(command);
    const std::string& word = p[0];
    if (word == "FLASH" && p.size() == 4) {
        const auto size = parse_c_number(p[1]);
        // The last field of FLASH only has to be a number; its value is not used.
        if (!size || !parse_c_number(p[3])) return Response::error("Invalid argument");
        return start(p[2], *size, false);
    }
    if (word == "DISP" && p.size() == 3 && p[1] == "FLASH") {
        const auto size = parse_c_number(p[2]);
        if (!size) return Response::error("Invalid argument");
        return start("DISP", *size, true);
    }
    if (word == "CRC" && (p.size() == 2 || p.size() == 3)) {
        if (fault_ == FlashFault::CrcUndefined) return Response::line("Command not defined");
        Component* c = find(p[1]);
        if (!c) return Response::error("Unknown component");
        const uint32_t crc = fault_ == FlashFault::CrcMismatch ? c->crc ^ 0x5a5a5a5au : c->crc;
        return Response::line("OK " + hex8(crc));
    }
    if ((word == "RESET" || word == "REBOOT") && p.size() == 1) return restart(false);
    if (word == "IAP" && p.size() == 2) {
        if (p[1] != "0" && p[1] != "1") return Response::error("Invalid argument");
        return restart(p[1] == "1");
    }
    return std::nullopt;
}

Response FlashUnit::start(const std::string& dest, uint32_t size, bool legacy_disp) {
    // All refusals stand before the erase, so a refused command leaves the component as it was.
    // The destination "IAP" is exempt from the need for update mode.
    if (fault_ == FlashFault::DemandReboot ||
        (needs_update_mode_ && !update_mode_ && dest != "IAP")) {
        return Response::error("Flash locked, reboot into update mode");
    }
    if (fault_ == FlashFault::DispLegacy && dest == "DISP" && !legacy_disp) {
        return Response::unknown_command();
    }
    Component* target = find(dest);
    if (!target) return Response::error("Unknown component");
    if (size == 0) return Response::error("Invalid size");
    // The erase comes first: from here on the component holds no valid image until a transfer
    // completes. Its checksum is that of blank flash and it reports no version after a restart.
    target->crc = erased_crc(size);
    target->staged_version = kErasedVersion;
    Response r = Response::ok();
    // One more than the whole blocks in size, so an exact multiple of kEraseBlock also counts an
    // extra block.
    const uint32_t blocks = size / kEraseBlock + 1;
    if (fault_ == FlashFault::EraseError) {
        // Returns before receiving_ is set: no image bytes are expected, and the component stays
        // blank.
        r.later.push_back({timing_.erase_s_per_block, "ERR: Erase failed\r\n"});
        busy_s_ += timing_.erase_s_per_block;
        return r;
    }
    // Counts down the blocks still to erase: three blocks send "2", "1" and then "FLASH ERASE
    // COMPLETE".
    for (uint32_t left = blocks; left-- > 0;) {
        r.later.push_back({timing_.erase_s_per_block,
                           left ? std::to_string(left) + "\r\n" : "FLASH ERASE COMPLETE\r\n"});
        busy_s_ += timing_.erase_s_per_block;
    }
    receiving_ = true;
    dest_ = dest;
    size_ = size;
    // A chunk larger than a fiftieth of the image keeps the acknowledgements to 50 at most. For
    // 100000 bytes, 2001 is raised to 2048, giving 48 whole chunks and a last one of 1696 bytes.
    chunk_ = flash_next_pow2(size / 50 + 1);
    if (dest == "DISP" && chunk_ < 2048) chunk_ = 2048;
    image_.clear();
    image_.reserve(size);
    acked_ = 0;
    stalled_ = false;
    // The idle clock starts once the erase is over.
    last_raw_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(blocks * timing_.erase_s_per_block));
    return r;
}

bool FlashUnit::receiving() {
    // The timeout is noticed only when this is called. During the erase last_raw_ lies in the
    // future, the difference is negative and the transfer stays open. An abandoned transfer leaves
    // the component blank.
    if (receiving_ && std::chrono::steady_clock::now() - last_raw_ >
                          std::chrono::duration<double>(kTransferIdleS)) {
        receiving_ = false;
    }
    return receiving_;
}

std::vector<Response> FlashUnit::feed_raw(const char* data, size_t size, size_t* taken) {
    std::vector<Response> out;
    last_raw_ = std::chrono::steady_clock::now();
    // Takes no more than the image still lacks; *taken tells the caller where the image ends in
    // its data.
    const size_t n = std::min<size_t>(size, size_ - image_.size());
    image_.append(data, n);
    *taken = n;
    // One acknowledgement for every whole chunk, and one for the last piece.
    while (receiving_ && !stalled_ &&
           (image_.size() - acked_ >= chunk_ || (image_.size() == size_ && acked_ < size_))) {
        // A DISP image of 5000 bytes has chunks of 2048 and is acknowledged at 2048, 4096 and
        // 5000. If all bytes come in one call, the loop makes all three replies.
        const size_t step = std::min<size_t>(chunk_, size_ - acked_);
        acked_ += step;
        const double write_s = timing_.write_s_per_kib * static_cast<double>(step) / 1024.0;
        busy_s_ += write_s;
        Response r = Response::raw("");
        // True from the first acknowledgement that reaches half the image, in the example of 5000
        // bytes the one at 4096. Faults that break a transfer strike there, after some normal
        // progress.
        const bool past_half = acked_ * 2 >= size_;
        if (past_half && fault_ == FlashFault::Stall) {
            stalled_ = true;
            break;
        }
        if (past_half && fault_ == FlashFault::TransferError) {
            r.later.push_back({write_s, "ERR: Flash write failed at " + std::to_string(acked_) + "\r\n"});
            receiving_ = false;
            out.push_back(r);
            break;
        }
        std::string lines = "RX," + std::to_string(acked_) + "\r\n";
        if (acked_ == size_) {
            receiving_ = false;
            Component* c = find(dest_);
            c->crc = static_cast<uint32_t>(
                ::crc32(0L, reinterpret_cast<const Bytef*>(image_.data()), image_.size()));
            // An image without a readable version keeps kErasedVersion, which start() staged.
            if (auto v = image_version(image_)) c->staged_version = *v;
            ++uploads_;
            // Only the reported value is altered, in the same way as in the CRC command, so both
            // answers agree while c->crc stays correct.
            const uint32_t reported = fault_ == FlashFault::CrcMismatch ? c->crc ^ 0x5a5a5a5au : c->crc;
            if (fault_ == FlashFault::CrcUndefined) {
                lines += "FLASH UPLOAD COMPLETE\r\n";
            } else if (fault_ == FlashFault::CrcDecimal) {
                // Sends decimal digits behind a zero: a checksum of 1234 reads "CRC=01234".
                lines += "FLASH UPLOAD COMPLETE CRC=0" + std::to_string(reported) + "\r\n";
            } else if (fault_ != FlashFault::NoCompletion) {
                lines += "FLASH UPLOAD COMPLETE CRC=" + hex8(reported) + "\r\n";
            }
        }
        r.later.push_back({write_s, lines});
        out.push_back(r);
    }
    // A stalled transfer still swallows the rest of the image without answering. Only when all
    // bytes are in does receiving end, so that none of them are taken for commands.
    if (stalled_ && image_.size() == size_) receiving_ = false;
    return out;
}

Response FlashUnit::restart(bool into_update_mode) {
    receiving_ = false;
    update_mode_ = into_update_mode;
    // Makes staged versions visible. A component erased without a completed transfer shows
    // kErasedVersion from here on.
    for (auto& [name, c] : parts_) c.version = c.staged_version;
    // is_down() tests this flag first, so the end of the delay set below no longer matters.
    if (fault_ == FlashFault::NeverReturns) down_forever_ = true;
    down_until_ = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<long long>(timing_.restart_s * 1e6));
    // The unit confirms, then goes down with its link.
    Response r = Response::ok();
    r.close_after = true;
    return r;
}

}  // namespace sim
