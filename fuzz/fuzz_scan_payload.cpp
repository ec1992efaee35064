// The driver's photodiode scan on its way from the wire to the operator: the binary block of
// "SLAVE,SCAN" read by the poller over a scripted link, the curve the window draws from it,
// and its values as data log samples (NaN, infinities, denormals and huge values included).
//
// Input: a byte that cuts the block into two pieces (at that many bytes), then the payload.
// Properties: a whole number of floats gives a scan with exactly the payload's bits, any other
// length no scan at all; the curve has a point for every sample at x = i / n in [0, 1), each
// y a finite number or a gap (NaN), never an infinity; every data log row has three fields
// that read back exactly as the sample's values ("nan" and "inf" for those, as documented).
#include <QFile>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/laser/kpx_log.h"
#include "core/laser/kpx_worker.h"
#include "core/link/juvdevice.h"
#include "fuzz_scripted_link.h"
#include "fuzz_support.h"

namespace {

constexpr int kLoggedSamples = 16;

QByteArray block(const QByteArray& payload) {
    QByteArray out(4, '\0');
    const auto n = static_cast<quint32>(payload.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    return out + payload;
}

// The scan the poller reads from `payload`, or nothing when it emits none.
std::optional<Scan> read_scan(const QByteArray& payload, int cut) {
    auto link = std::make_unique<fuzz::ScriptedLink>(false);
    const QByteArray wire = block(payload);
    link->queue_piece(wire.left(cut));
    link->queue_piece(wire.mid(cut));
    KPXWorker worker(
        std::make_shared<JUVDevice>(std::move(link), QStringLiteral("fuzz:7802"), false), false);
    std::optional<Scan> got;
    QObject::connect(&worker, &KPXWorker::got_scan, [&got](const Scan& s) { got = s; });
    worker.get_scan();
    return got;
}

void check_scan(const QByteArray& payload, const std::optional<Scan>& scan) {
    if (payload.size() % 4 != 0) {
        if (scan) abort();
        return;
    }
    if (!scan || scan->size() * 4 != payload.size()) abort();
    if (!scan->isEmpty() &&
        std::memcmp(scan->constData(), payload.constData(), payload.size()) != 0)
        abort();
}

void check_curve(const Scan& scan) {
    const ScanCurve curve = scan_curve(scan);
    const int n = scan.size();
    if (curve.x.size() != n || curve.y.size() != n) abort();
    for (int i = 0; i < n; ++i) {
        if (!(curve.x[i] >= 0 && curve.x[i] < 1)) abort();
        if (std::isinf(curve.y[i])) abort();
        if (std::isnan(curve.y[i]) == std::isfinite(scan[i])) abort();  // gaps only where due
    }
}

// A field that reads back as exactly `value` (NaN as NaN: the log writes "nan" for it).
bool reads_back(const QByteArray& field, double value) {
    char* end = nullptr;
    const double read = std::strtod(field.constData(), &end);
    if (field.isEmpty() || end != field.constData() + field.size()) return false;
    return std::isnan(value) ? std::isnan(read) : read == value;
}

void check_log(const Scan& scan) {
    // The log's first part file is this process's scratch file, emptied for every input.
    QString prefix = fuzz::scratch_file(QByteArray(), ".0.csv");
    prefix.chop(static_cast<int>(std::strlen(".0.csv")));
    KPXLog log([] { return 1.7e9; });
    log.filename_prefix = prefix;
    log.write_backlog = 1;
    log.enabled = true;
    log.t0 = 1.7e9 - 2.5;
    const int samples = std::min<int>(scan.size() / 2, kLoggedSamples);
    try {
        for (int i = 0; i < samples; ++i)
            log.append_sample(double(scan[2 * i]), double(scan[2 * i + 1]));
    } catch (const DataLogError&) {
        abort();  // the scratch file is always writable
    }
    QFile file(prefix + QStringLiteral(".0.csv"));
    if (!file.open(QIODevice::ReadOnly)) abort();
    const QByteArray text = file.readAll();
    if (samples == 0) {
        if (!text.isEmpty()) abort();  // no sample, no write
        return;
    }
    QList<QByteArray> rows = text.split('\n');
    if (rows.takeLast() != QByteArray() || rows.size() != samples + 1) abort();
    if (rows.takeFirst() != "time,current,signal\r") abort();
    for (int i = 0; i < samples; ++i) {
        if (!rows[i].endsWith('\r')) abort();
        rows[i].chop(1);
        const QList<QByteArray> fields = rows[i].split(',');
        if (fields.size() != 3 || !reads_back(fields[0], 2.5) ||
            !reads_back(fields[1], scan[2 * i]) ||
            !reads_back(fields[2], normalise_sample(scan[2 * i + 1])))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    if (size < 1) return 0;
    const QByteArray payload = fuzz::bytes(data + 1, size - 1);
    const std::optional<Scan> scan = read_scan(payload, data[0]);
    check_scan(payload, scan);
    if (!scan) return 0;
    check_curve(*scan);
    check_log(*scan);
    return 0;
}
