/*
 * Computes a file's CRC-32 by feeding it to zlib in blocks of 64 KiB, so memory use does not grow
 * with the file.
 */
#include "core/firmware/file_crc.h"

#include <zlib.h>

#include <QFile>

std::optional<QString> crc32(const QString& file_name) {
    QFile file(file_name);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    QByteArray block(65536, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        // A read error midway discards the partial checksum.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block.constData()), static_cast<uInt>(n));
    }
    // Zero padding turns 0x1A into 0000001A.
    return QStringLiteral("%1").arg(static_cast<quint32>(crc), 8, 16, QLatin1Char('0')).toUpper();
}
