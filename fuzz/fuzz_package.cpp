// The firmware package reader: a zip archive with a manifest and images. The first byte picks
// the form of the rest: a whole archive as it stands (the zip layer's own checks), or entries
// "name\0content\0..." packed into a fresh archive (the manifest and the image lookup).
#include <zip.h>

#include <QFile>

#include "core/firmware/firmware_package.h"
#include "fuzz_support.h"

namespace {

bool pack(const QByteArray& spec, const QString& path) {
    QFile::remove(path);
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) abort();
    const QList<QByteArray> pieces = spec.split('\0');
    for (int i = 0; i + 1 < pieces.size(); i += 2) {
        const QByteArray& content = pieces[i + 1];
        // libzip frees a buffer it is handed, except an empty one: give it none then.
        void* copy = nullptr;
        if (!content.isEmpty()) {
            copy = malloc(static_cast<size_t>(content.size()));
            memcpy(copy, content.constData(), static_cast<size_t>(content.size()));
        }
        zip_source_t* src = zip_source_buffer(z, copy, static_cast<zip_uint64_t>(content.size()), 1);
        const zip_int64_t index = zip_file_add(z, pieces[i].constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(src);
            continue;
        }
        // Stored, not deflated: the compressor's set-up would take most of each run.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        return false;
    }
    return QFile::exists(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    if (size < 2) return 0;
    const uchar mode = data[0];
    const QByteArray rest = fuzz::bytes(data + 1, size - 1);
    QString path;
    if (mode & 1) {
        path = fuzz::scratch_file(rest, ".zip");
    } else {
        path = fuzz::scratch_file({}, ".zip");
        if (!pack(rest, path)) return 0;
    }
    const std::optional<QString> code =
        (mode & 2) ? std::optional<QString>(QStringLiteral("kpx")) : std::nullopt;
    const std::optional<int> rev = (mode & 4) ? std::optional<int>((mode >> 3) & 3) : std::nullopt;
    const QStringList parts{QStringLiteral("UC"), QStringLiteral("FPGA"), QStringLiteral("UKIT")};
    const QMap<QString, QStringList> aliases{{QStringLiteral("FPGA"), {QStringLiteral("FPGA1"), QStringLiteral("fw")}}};
    try {
        FirmwarePackage package(path, code, rev, parts, aliases);
        for (const QString& part : parts) {
            (void)package.getVersion(part);
            try {
                (void)package.getData(part);
            } catch (const PackageError&) {
            }
        }
        try {
            (void)package.getChanges();
        } catch (const PackageError&) {
        }
        (void)package.manual();
        package.close();
    } catch (const PackageError&) {
    }
    return 0;
}
