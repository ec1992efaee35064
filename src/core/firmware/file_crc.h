#pragma once
#include <QString>
#include <optional>

// CRC-32 of a file (zlib conventions) as eight upper-case hexadecimal digits; nothing when the
// file cannot be read.
std::optional<QString> crc32(const QString& file_name);
