#pragma once
// A firmware package: a zip archive with a "zip.cfg" manifest, the images of every component
// for one or more hardware revisions, and optionally a change log and a manual. Opened for one
// device, it picks each component's image for the device's revision.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

struct zip_stat;

// The texts the updater shows: "Not a valid firmware package", "Package not compatible with
// this device", "Compatible version not found", or the archive's own error.
class PackageError : public std::runtime_error {
public:
    explicit PackageError(const QString& text);
};

// An entry of the archive is larger than what is accepted for its kind; names the entry and its
// unpacked size.
class EntryTooLarge : public PackageError {
public:
    EntryTooLarge(const QString& entry, quint64 size, qint64 limit);
};

// Largest unpacked manifest (and change log), and largest image, that a package may hold.
inline constexpr qint64 MAX_MANIFEST_SIZE = 1 << 20;
inline constexpr qint64 MAX_IMAGE_SIZE = 64 << 20;

// "a.b.c" (three whole numbers) as (a * 1000 + b) * 1000 + c; anything else 0.
qint64 ver_to_int(const QString& text);
// The version an image's file name carries ("main.1.4.2.bin" gives 1.4.2), or nothing.
std::optional<QString> version_from_filename(const QString& name);

class FirmwarePackage {
public:
    // code: the device's board code (nothing skips the fit test); rev: its hardware revision
    // (nothing takes the manifest's highest); parts: its component names in its order; aliases:
    // further manifest keys to try, in order, for a component name.
    FirmwarePackage(const QString& path, const std::optional<QString>& code, std::optional<int> rev,
                    const QStringList& parts, const QMap<QString, QStringList>& aliases = {});
    ~FirmwarePackage();
    FirmwarePackage(const FirmwarePackage&) = delete;
    FirmwarePackage& operator=(const FirmwarePackage&) = delete;

    QString getFilename(const QString& name) const;
    std::optional<QString> getVersion(const QString& name) const;
    uint32_t getCRC(const QString& name) const;
    // The image's bytes; the entry's CRC-32 is checked while reading (PackageError on mismatch).
    QByteArray getData(const QString& name) const;
    QString getZipName() const { return path_; }
    // "CHANGES.txt" at the archive root, or nothing.
    std::optional<QByteArray> getChanges() const;
    // Base name of the package's manual when it holds exactly one ".pdf" entry.
    std::optional<QString> manual() const;
    QString folder() const { return folder_; }
    int revision() const { return rev_; }
    void close();

private:
    struct Archive;
    QByteArray read_entry(const QString& name, qint64 limit) const;
    // `struct` is needed: libzip also declares a function named zip_stat.
    static void check_entry_size(const QString& name, const struct zip_stat& st, qint64 limit);

    QString path_;
    QString folder_;
    int rev_ = 0;
    std::unique_ptr<Archive> zip_;
    QMap<QString, QString> files_;
    QMap<QString, std::optional<QString>> versions_;
    QMap<QString, uint32_t> crcs_;
};
