/*
 * Opens a zipped firmware package, reads its manifest and picks an image for each requested part
 * to suit the hardware revision. The constructor does all the choosing and fills maps keyed by
 * part name, or throws, so a finished object has an image for every part it did not skip. The
 * simple getters look in those maps, while getData() and getChanges() unpack entries on demand
 * through read_entry(), which bounds the size and reports damage as a PackageError. close()
 * empties the maps and releases the archive.
 */
#include "core/firmware/firmware_package.h"

#include <zip.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include "core/firmware/manifest_ini.h"
#include "core/link/errors.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.windows.firmwareui");
    return l;
}

QString utf8_or_throw(const QByteArray& bytes) {
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // Without the state object, toUnicode() would silently put replacement characters in place of
    // bad bytes.
    if (state.invalidChars > 0) throw PackageError(QStringLiteral("Manifest is not UTF-8 text"));
    return text;
}

}  // namespace

PackageError::PackageError(const QString& text) : std::runtime_error(text.toStdString()) {}

// Makes versions comparable as numbers: "1.2.3" becomes (1 * 1000 + 2) * 1000 + 3 = 1002003. The
// order holds while the second and third numbers stay below 1000. Text of any other form gives 0.
qint64 ver_to_int(const QString& text) {
    static const QRegularExpression three(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)$"));
    const auto m = three.match(text.trimmed());
    if (!m.hasMatch()) return 0;
    return (m.captured(1).toLongLong() * 1000 + m.captured(2).toLongLong()) * 1000 +
           m.captured(3).toLongLong();
}

// Counts from the end, so dots earlier in the name do no harm: "laser.v1.2.3.bin" gives "1.2.3".
// "v1.2.3.bin" has only four pieces and gives nothing. The pieces are not checked to be digits.
std::optional<QString> version_from_filename(const QString& name) {
    QStringList pieces = name.split(QLatin1Char('.'));
    if (pieces.size() < 5) return std::nullopt;
    const int n = pieces.size();
    QString major = pieces[n - 4];
    if (major.startsWith(QLatin1Char('v'))) major.remove(0, 1);
    return QStringLiteral("%1.%2.%3").arg(major, pieces[n - 3], pieces[n - 2]);
}

// Owns the libzip handle. Since zip_ is built before the constructor's body runs, the handle is
// released even when that body throws. zip_discard closes without writing anything back.
struct FirmwarePackage::Archive {
    zip_t* z = nullptr;
    ~Archive() {
        if (z) zip_discard(z);
    }
};

FirmwarePackage::FirmwarePackage(const QString& path, const std::optional<QString>& code,
                                 std::optional<int> rev, const QStringList& parts,
                                 const QMap<QString, QStringList>& aliases)
    : path_(path), zip_(std::make_unique<Archive>()) {
    Manifest manifest;
    try {
        int err = 0;
        zip_->z = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
        if (!zip_->z) {
            // With no archive handle to ask, the error code needs an error object of its own to
            // become text.
            zip_error_t e;
            zip_error_init_with_code(&e, err);
            const QString why = QString::fromUtf8(zip_error_strerror(&e));
            zip_error_fini(&e);
            // This text reaches only the log: the general handler below throws a fixed message in
            // its place.
            throw PackageError(why);
        }
        if (zip_get_num_entries(zip_->z, 0) < 1) throw PackageError(QStringLiteral("Empty archive"));
        const QString first = QString::fromUtf8(zip_get_name(zip_->z, 0, 0));
        const int slash = first.lastIndexOf(QLatin1Char('/'));
        // The first entry decides the folder for the manifest and all images: "pkg/zip.cfg" gives
        // "pkg/", a name without a slash gives an empty prefix.
        folder_ = slash > 0 ? first.left(slash + 1) : QString();
        manifest = Manifest::parse(
            utf8_or_throw(read_entry(folder_ + QStringLiteral("zip.cfg"), MAX_MANIFEST_SIZE)));
    } catch (const EntryTooLarge& e) {
        // EntryTooLarge is a PackageError, so its handler has to come before the general one; its
        // text with the sizes is passed on to the caller.
        juvlog::error(logger(), QStringLiteral("Exception occured while initialising FirmwarePackage: ") +
                                    error_text(e));
        throw PackageError(QStringLiteral("Not a valid firmware package<br>") + error_text(e));
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Exception occured while initialising FirmwarePackage: ") +
                                    error_text(e));
        throw PackageError(QStringLiteral("Not a valid firmware package"));
    }

    if (code) {
        const auto id = manifest.get(QStringLiteral("Device"), QStringLiteral("id"));
        // A manifest without an id is accepted. Otherwise the code need only occur somewhere in
        // the id, in either case.
        if (id && !id->toUpper().contains(code->toUpper()))
            throw PackageError(QStringLiteral("Package not compatible with this device"));
    }
    if (rev) {
        rev_ = *rev;
    } else {
        rev_ = -1;
        // Without a given revision the highest one in the manifest is used: Rev1 and Rev3 give 3,
        // and a section such as RevX is ignored.
        for (const QString& s : manifest.sections()) {
            if (!s.startsWith(QLatin1String("Rev"))) continue;
            bool ok = false;
            const int r = s.mid(3).toInt(&ok, 10);
            if (ok) rev_ = std::max(rev_, r);
        }
        if (rev_ < 0) throw PackageError(QStringLiteral("Compatible version not found"));
    }

    for (const QString& name : parts) {
        // Skipped parts get no map entry, so getData() throws for them.
        if (name.contains(QLatin1String("UKIT"))) continue;
        std::optional<QString> file;
        // Falls back to older revisions: for revision 3, a part listed only under Rev1 is found on
        // the third turn. Within one revision the part's own name comes before its aliases, but an
        // alias in a newer revision beats the name in an older one.
        for (int r = rev_; r >= 0 && !file; --r) {
            const QString section = QStringLiteral("Rev%1").arg(r);
            file = manifest.get(section, name);
            for (const QString& alias : aliases.value(name)) {
                if (file) break;
                file = manifest.get(section, alias);
            }
        }
        if (!file) throw PackageError(QStringLiteral("Compatible version not found"));
        zip_stat_t st;
        zip_stat_init(&st);
        // Checked here so that a missing or oversized image is found when the package is opened,
        // not later in getData().
        if (zip_stat(zip_->z, (folder_ + *file).toUtf8().constData(), 0, &st) != 0)
            throw PackageError(QStringLiteral("No such file in archive: %1").arg(folder_ + *file));
        check_entry_size(folder_ + *file, st, MAX_IMAGE_SIZE);
        files_[name] = *file;
        versions_[name] = version_from_filename(*file);
        // Taken from the archive's directory; nothing has been unpacked at this point.
        crcs_[name] = static_cast<uint32_t>(st.crc);
    }

    QStringList pdfs;
    const zip_int64_t n = zip_get_num_entries(zip_->z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const QString entry = QString::fromUtf8(zip_get_name(zip_->z, static_cast<zip_uint64_t>(i), 0));
        if (entry.endsWith(QLatin1String(".pdf"))) pdfs << entry;
    }
    // With several PDFs there is no telling which is the manual, so none is recorded. Only the
    // base name is kept, without its folder.
    if (pdfs.size() == 1) files_[QStringLiteral("MAN")] = QFileInfo(pdfs.front()).fileName();
}

// Defined here, where Archive is complete, because unique_ptr needs the full type to delete it.
FirmwarePackage::~FirmwarePackage() = default;

EntryTooLarge::EntryTooLarge(const QString& entry, quint64 size, qint64 limit)
    : PackageError(QStringLiteral("%1 is %2 bytes unpacked; at most %3 bytes are accepted")
                       .arg(entry)
                       .arg(size)
                       .arg(limit)) {}

// The size the archive declares for an entry, checked before a byte of it is read: a small
// archive can declare gigabytes.
void FirmwarePackage::check_entry_size(const QString& name, const struct zip_stat& st,
                                       qint64 limit) {
    // An entry whose size the archive does not state passes; the limit in read_entry()'s loop then
    // has to catch it.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(limit))
        throw EntryTooLarge(name, st.size, limit);
}

QByteArray FirmwarePackage::read_entry(const QString& name, qint64 limit) const {
    if (!zip_ || !zip_->z) throw PackageError(QStringLiteral("Package closed"));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_->z, name.toUtf8().constData(), 0, &st) != 0)
        throw PackageError(QStringLiteral("No such file in archive: %1").arg(name));
    check_entry_size(name, st, limit);
    zip_file_t* f = zip_fopen(zip_->z, name.toUtf8().constData(), 0);
    if (!f) throw PackageError(QStringLiteral("No such file in archive: %1").arg(name));
    QByteArray data;
    data.reserve(static_cast<int>(st.size));
    char buffer[65536];
    zip_int64_t got = 0;
    bool failed = false;
    // The declared size bounds the reading too, should the data run on past it.
    while ((got = zip_fread(f, buffer, sizeof buffer)) > 0) {
        data.append(buffer, static_cast<int>(got));
        // Tested after each block, so the data can exceed the limit by at most one buffer before
        // reading stops.
        if (data.size() > limit) {
            zip_fclose(f);
            throw EntryTooLarge(name, static_cast<quint64>(data.size()), limit);
        }
    }
    if (got < 0) failed = true;
    // Fetched before zip_fclose(), which frees the handle that holds the message.
    const QString why = QString::fromUtf8(zip_file_strerror(f));
    const int closed = zip_fclose(f);
    // The checksum is checked at the end of the entry: the error comes last.
    if (failed || closed != 0) {
        throw PackageError(QStringLiteral("Bad CRC-32 or damaged data for file %1 (%2)")
                               .arg(name, closed != 0 ? QStringLiteral("CRC error") : why));
    }
    return data;
}

QString FirmwarePackage::getFilename(const QString& name) const { return files_.value(name); }

// Nothing both for an unknown part and for a file name without a recognisable version.
std::optional<QString> FirmwarePackage::getVersion(const QString& name) const {
    return versions_.value(name);
}

uint32_t FirmwarePackage::getCRC(const QString& name) const { return crcs_.value(name); }

QByteArray FirmwarePackage::getData(const QString& name) const {
    if (!files_.contains(name)) throw PackageError(QStringLiteral("No image for %1").arg(name));
    return read_entry(folder_ + files_.value(name), MAX_IMAGE_SIZE);
}

std::optional<QByteArray> FirmwarePackage::getChanges() const {
    // A package without the change list is not an error, but a list that is present and damaged
    // makes read_entry() throw.
    if (!zip_ || !zip_->z || zip_name_locate(zip_->z, "CHANGES.txt", 0) < 0) return std::nullopt;
    return read_entry(QStringLiteral("CHANGES.txt"), MAX_MANIFEST_SIZE);
}

std::optional<QString> FirmwarePackage::manual() const {
    if (!files_.contains(QStringLiteral("MAN"))) return std::nullopt;
    return files_.value(QStringLiteral("MAN"));
}

void FirmwarePackage::close() {
    files_.clear();
    versions_.clear();
    crcs_.clear();
    // Destroys the Archive and with it the libzip handle. From here on getData() throws, while
    // getChanges() and manual() return nothing.
    zip_.reset();
}
