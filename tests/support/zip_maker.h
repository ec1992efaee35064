#pragma once
// Writes real zip archives for the tests (entries stored uncompressed, so a test can damage
// an entry's bytes in the file; or deflated, so a small archive can hold a huge entry).
#include <zip.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fwtest {

using Entries = std::vector<std::pair<QString, QByteArray>>;

enum class Packing { Store, Deflate };

inline void write_zip(const QString& path, const Entries& entries, Packing packing = Packing::Store) {
    QFile::remove(path);
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("cannot create zip");
    for (const auto& [name, data] : entries) {
        // libzip keeps the buffer until zip_close: hand it a copy it frees itself. An empty
        // entry gets no buffer, since libzip does not free one of length 0.
        void* copy = nullptr;
        if (!data.isEmpty()) {
            copy = malloc(static_cast<size_t>(data.size()));
            memcpy(copy, data.constData(), static_cast<size_t>(data.size()));
        }
        zip_source_t* src = zip_source_buffer(z, copy, static_cast<zip_uint64_t>(data.size()), 1);
        const zip_int64_t index = zip_file_add(z, name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("cannot add entry");
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index),
                                 packing == Packing::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("cannot write zip");
}

// Flips one byte of the first occurrence of `marker` in the file.
inline void damage(const QString& path, const QByteArray& marker) {
    QFile f(path);
    f.open(QIODevice::ReadWrite);
    QByteArray all = f.readAll();
    const int at = all.indexOf(marker);
    if (at < 0) throw std::runtime_error("marker not found");
    all[at + marker.size() / 2] = static_cast<char>(all[at + marker.size() / 2] ^ 0x01);
    f.seek(0);
    f.write(all);
}

}  // namespace fwtest
