#pragma once
// Shared pieces of the fuzz targets: a quiet core set up once, and input helpers.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace fuzz {

// Once per process: the core's loggers silenced (the parsers log what they refuse), a
// QCoreApplication for code that needs one, temp files under the fuzzer's own folder.
void init();

inline QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

// Writes `data` to this process's scratch file and returns its path (rewritten on every call).
QString scratch_file(const QByteArray& data, const char* suffix);

}  // namespace fuzz
