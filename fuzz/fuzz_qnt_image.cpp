// The wavemeter's camera lines: the bytes it sends for "MEAS,IMG,0" to "MEAS,IMG,3", one reply
// after the other, each read as the link reads a binary reply (a 4-byte little-endian length,
// then that many bytes; "ERR:" and an error line instead) and turned into a fringe profile.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/factory/qnt_worker.h"
#include "core/laser/kpx_common.h"
#include "fuzz_support.h"

namespace {

// The payload in a buffer of exactly its size, so that a read past it is a sanitizer report
// (a QByteArray's own buffer has a terminator and spare room behind the data).
QVector<double> profile_of_exact(const QByteArray& payload) {
    std::unique_ptr<char[]> exact(new char[std::max(1, payload.size())]);
    std::memcpy(exact.get(), payload.constData(), static_cast<size_t>(payload.size()));
    return fringe_profile(QByteArray::fromRawData(exact.get(), payload.size()));
}

void check_profile(const QByteArray& payload) {
    const QVector<double> profile = profile_of_exact(payload);
    const int used = std::min(payload.size(), QNTWorker::kImageSamples);
    // One point per fully overlapped window position of the first 512 samples.
    if (profile.size() != std::max(0, used - 15)) abort();
    // Bytes past the first 512 change nothing.
    if (payload.size() > used && profile != profile_of_exact(payload.left(used))) abort();
    // Each point is a weighted mean of its window's scaled samples: within their range.
    const auto* b = reinterpret_cast<const uchar*>(payload.constData());
    const double scale = double(CAM_MAX) / 127.0;
    for (int k = 0; k < profile.size(); ++k) {
        const auto [lo, hi] = std::minmax_element(b + k, b + k + 16);
        if (!std::isfinite(profile[k]) || profile[k] < *lo * scale - 1e-9 ||
            profile[k] > *hi * scale + 1e-9)
            abort();
    }
}

// The error line after an "ERR:" header, as the worker describes it: the label shows the
// wavemeter's own text whenever that text holds no double quote of its own.
void check_error(const QByteArray& rest, int etalon) {
    const int eol = rest.indexOf("\r\n");
    const QString text = QString::fromUtf8(eol < 0 ? rest : rest.left(eol)).trimmed();
    const DeviceError error(text, QStringLiteral("MEAS,IMG,%1").arg(etalon),
                            QStringLiteral("127.0.0.1:7803"));
    const std::optional<QString> label = quoted_part(failure_description(error));
    if (!error.resp.contains(QLatin1Char('"')) && label != error.resp) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    const QByteArray wire = fuzz::bytes(data, size);
    int at = 0;
    for (int etalon = 0; etalon < 4; ++etalon) {
        const QByteArray header = wire.mid(at, 4);
        if (header.size() < 4) return 0;  // the link would time out
        at += 4;
        const auto* h = reinterpret_cast<const uchar*>(header.constData());
        const quint32 announced =
            quint32(h[0]) | quint32(h[1]) << 8 | quint32(h[2]) << 16 | quint32(h[3]) << 24;
        std::optional<quint32> length;
        try {
            length = binary_block_length(header);
        } catch (const ReplyOverrun&) {
            if (announced <= MAX_BINARY_REPLY) abort();  // refused only above the cap
            return 0;
        }
        if (!length) {
            if (header != "ERR:") abort();
            check_error(wire.mid(at), etalon);
            return 0;  // the whole fringe reading fails
        }
        // The size read is the size announced, and never above the cap.
        if (*length != announced || *length > MAX_BINARY_REPLY) abort();
        if (wire.size() - at < static_cast<qint64>(*length)) return 0;  // the link would time out
        check_profile(wire.mid(at, static_cast<int>(*length)));
        at += static_cast<int>(*length);
    }
    return 0;
}
