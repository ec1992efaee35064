// Firmware packages made in the test as real zip archives: the manifest rules, the revision
// walk, aliases, the package folder, change log and manual, and every way a package can be bad.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include "core/firmware/firmware_package.h"
#include "core/firmware/fwupd.h"
#include "core/firmware/manifest_ini.h"
#include "zip_maker.h"

using namespace fwtest;

namespace {

// Writes small firmware archives into a temporary folder, opens them through FirmwarePackage, and
// compares the chosen file names, versions, data and error texts with literal expectations. A
// fixture test first builds its entries, then writes the archive, and only then constructs the
// package with a path, device code, revision and list of wanted parts. Folder and file counter
// belong to the fixture, which gtest creates anew for each test, so tests share no archives. The
// last two tests need no archive and call the manifest parser and the version helpers directly.
class Package : public ::testing::Test {
protected:
    QString zip(const Entries& entries) {
        // The counter goes up before use, giving p1.zip, p2.zip and so on, so a test that builds
        // several archives does not overwrite an earlier one.
        const QString path = dir.filePath(QStringLiteral("p%1.zip").arg(++count));
        write_zip(path, entries);
        return path;
    }
    // Removes the folder and its archives when the fixture is destroyed, which is after the
    // packages local to a test body are gone.
    QTemporaryDir dir;
    int count = 0;
};

// Reports only what the constructor throws, since no data is read here. A null string means the
// package opened; an exception other than PackageError passes through and fails the test.
QString open_error(const QString& path, const std::optional<QString>& code, std::optional<int> rev,
                   const QStringList& parts) {
    try {
        FirmwarePackage p(path, code, rev, parts);
        return QString();
    } catch (const PackageError& e) {
        return QString::fromUtf8(e.what());
    }
}

TEST_F(Package, LowerCaseKeysServeUpperCaseComponents) {
    // The two keys use different separators, "=" and ":", and the id "KPXD K4410" has to match the
    // code "kpxd", so neither case nor the rest of the id may matter.
    const QString path = zip({{"zip.cfg", "[Device]\nid = KPXD K4410\n[Rev0]\nuc = main.1.4.2.bin\ndisp: disp.v2.0.1.bin\n"},
                              {"main.1.4.2.bin", "MAIN"},
                              {"disp.v2.0.1.bin", "DISPLAY"}});
    // UKIT is asked for but has no manifest entry, and the package must still open; a missing
    // DISP, by contrast, is refused in the bad package cases.
    FirmwarePackage p(path, QString("kpxd"), 0, {"UC", "DISP", "UKIT"});
    EXPECT_EQ(p.getFilename("UC"), "main.1.4.2.bin");
    EXPECT_EQ(p.getVersion("UC"), QString("1.4.2"));
    EXPECT_EQ(p.getVersion("DISP"), QString("2.0.1"));
    EXPECT_EQ(p.getData("DISP"), QByteArray("DISPLAY"));
    EXPECT_EQ(p.getCRC("UC"), fwupd::compute_crc("MAIN"));
    EXPECT_EQ(p.getZipName(), path);
    EXPECT_FALSE(p.getChanges());
    EXPECT_FALSE(p.manual());
}

TEST_F(Package, RevisionWalkTakesTheNearestLowerSectionAndAliasesBeforeGoingLower) {
    // Rev1 and Rev3 are left out on purpose, so a walk from revision 3 has to skip gaps: it meets
    // Rev2 first, then Rev0.
    const QString cfg =
        "[Rev0]\nUC = uc0.1.0.0.bin\nDISP = d0.1.0.0.bin\nIAP = iap0.1.0.0.bin\n"
        "[Rev2]\nUC = uc2.1.2.0.bin\nK8810 = d2alias.1.2.5.bin\n"
        "[Rev4]\nUC = uc4.1.4.0.bin\nIAP = iap4.1.4.0.bin\n";
    Entries e{{"zip.cfg", cfg.toUtf8()}};
    for (const char* f : {"uc0.1.0.0.bin", "d0.1.0.0.bin", "iap0.1.0.0.bin", "uc2.1.2.0.bin",
                          "d2alias.1.2.5.bin", "uc4.1.4.0.bin", "iap4.1.4.0.bin"})
        e.push_back({f, QByteArray(f)});
    const QString path = zip(e);

    // UC is found in Rev2. DISP is not there under its own name, but its alias K8810 is. IAP has
    // neither in Rev2, so it falls through to Rev0.
    FirmwarePackage rev3(path, std::nullopt, 3, {"IAP", "UC", "DISP"}, {{"DISP", {"K8810"}}});
    EXPECT_EQ(rev3.getFilename("UC"), "uc2.1.2.0.bin");
    EXPECT_EQ(rev3.getFilename("DISP"), "d2alias.1.2.5.bin");  // alias in Rev2 before Rev0
    EXPECT_EQ(rev3.getFilename("IAP"), "iap0.1.0.0.bin");     // Rev4 is never consulted

    // Without the alias map the K8810 line in Rev2 means nothing for DISP, and the same walk ends
    // at Rev0.
    FirmwarePackage no_alias(path, std::nullopt, 3, {"DISP"});
    EXPECT_EQ(no_alias.getFilename("DISP"), "d0.1.0.0.bin");

    // With no revision given, the walk starts at the highest section present, here 4.
    FirmwarePackage highest(path, std::nullopt, std::nullopt, {"UC"});
    EXPECT_EQ(highest.revision(), 4);
    EXPECT_EQ(highest.getFilename("UC"), "uc4.1.4.0.bin");
}

TEST_F(Package, FolderHoldsManifestAndImagesButTheChangeLogIsAtTheRoot) {
    // DISP stands only in DEFAULT and UC only in Rev0, while revision 1 is requested, so both
    // fallbacks are needed to open this package.
    const QString path = zip({{"kpx_fw/zip.cfg", "[DEFAULT]\nDISP = d.1.0.3.bin\n[Rev0]\nUC = u.1.5.0.bin\n"},
                              {"kpx_fw/u.1.5.0.bin", "U"},
                              {"kpx_fw/d.1.0.3.bin", "D"},
                              {"kpx_fw/CHANGES.txt", "wrong log"},
                              {"CHANGES.txt", "1.5.0: faster lock\n"},
                              {"docs/manual.pdf", "%PDF"}});
    FirmwarePackage p(path, std::nullopt, 1, {"UC", "DISP"});
    EXPECT_EQ(p.folder(), "kpx_fw/");
    EXPECT_EQ(p.getData("UC"), QByteArray("U"));
    EXPECT_EQ(p.getFilename("DISP"), "d.1.0.3.bin");  // from DEFAULT
    EXPECT_EQ(p.getChanges(), QByteArray("1.5.0: faster lock\n"));
    // The manual is found outside the package folder and recorded without its directory.
    EXPECT_EQ(p.manual(), QString("manual.pdf"));
    p.close();
    EXPECT_TRUE(p.getFilename("UC").isEmpty());
}

TEST_F(Package, TwoManualsRecordNone) {
    const QString path = zip({{"zip.cfg", "[Rev0]\nUC = u.bin\n"}, {"u.bin", "U"}, {"a.pdf", "1"}, {"b.pdf", "2"}});
    FirmwarePackage p(path, std::nullopt, 0, {"UC"});
    EXPECT_FALSE(p.manual());
    EXPECT_FALSE(p.getVersion("UC"));
}

TEST_F(Package, BadPackagesAreRefusedWithTheirTexts) {
    QFile notzip(dir.filePath("not.zip"));
    notzip.open(QIODevice::WriteOnly);
    notzip.write("this is not an archive");
    notzip.close();
    const QString good_cfg = "[Device]\nid=KPXD-ILD\n[Rev0]\nUC=u.1.0.0.bin\n";
    // Keys are compared without case, so "UC" and "uc" collide as duplicates. The other board case
    // includes its image, leaving the id as the only reason to refuse it.
    struct Case {
        const char* what;
        QString path;
        QStringList parts;
        const char* error;
    } cases[] = {
        {"not a zip", notzip.fileName(), {"UC"}, "Not a valid firmware package"},
        {"no manifest", zip({{"u.1.0.0.bin", "U"}}), {"UC"}, "Not a valid firmware package"},
        {"duplicate key", zip({{"zip.cfg", "[Rev0]\nUC=a\nuc=b\n"}}), {"UC"}, "Not a valid firmware package"},
        {"duplicate section", zip({{"zip.cfg", "[Rev0]\nUC=a\n[Rev0]\nX=b\n"}}), {"UC"}, "Not a valid firmware package"},
        {"not UTF-8", zip({{"zip.cfg", "[Rev0]\nUC=\xff\xfe\n"}}), {"UC"}, "Not a valid firmware package"},
        {"other board", zip({{"zip.cfg", "[Device]\nid=SQB K4410\n[Rev0]\nUC=u.1.0.0.bin\n"}, {"u.1.0.0.bin", "U"}}),
         {"UC"}, "Package not compatible with this device"},
        {"missing component", zip({{"zip.cfg", good_cfg.toUtf8()}, {"u.1.0.0.bin", "U"}}), {"UC", "DISP"},
         "Compatible version not found"},
        {"no revision sections", zip({{"zip.cfg", "[Device]\nid=KPXD\n"}}), {"UC"}, "Compatible version not found"},
    };
    for (const auto& c : cases) {
        // Only the case without revision sections passes no revision, so the search for the
        // highest section has nothing to find.
        const std::optional<int> rev = QString(c.what) == "no revision sections" ? std::nullopt : std::optional<int>(0);
        EXPECT_EQ(open_error(c.path, QString("kpxd"), rev, c.parts), c.error) << c.what;
    }
    // The named image must be in the archive.
    EXPECT_TRUE(open_error(zip({{"zip.cfg", good_cfg.toUtf8()}}), std::nullopt, 0, {"UC"}).contains("u.1.0.0.bin"));
}

// A small archive can expand to gigabytes: the declared sizes are checked before anything is
// read, and the refusal names the entry and its size.
TEST_F(Package, OversizedEntriesAreRefusedByTheirDeclaredSize) {
    // Pads a valid manifest to exactly size bytes with a comment line the parser ignores. The
    // fixed text is 23 bytes and the final newline 1, so 1048576 needs 1048552 spaces. A size
    // below 24 would make the padding count negative.
    auto manifest_of = [](qint64 size) {
        QByteArray cfg = "[Rev0]\nUC=u.1.0.0.bin\n#";
        return cfg + QByteArray(static_cast<int>(size - cfg.size() - 1), ' ') + "\n";
    };
    const QByteArray image_cfg = "[Rev0]\nUC=u.1.0.0.bin\n";
    struct Case {
        const char* what;
        Entries entries;
        QString error;  // empty: opens and reads
    } cases[] = {
        {"manifest at the limit", {{"pkg/zip.cfg", manifest_of(MAX_MANIFEST_SIZE)}, {"pkg/u.1.0.0.bin", "U"}}, ""},
        {"manifest over it",
         {{"pkg/zip.cfg", manifest_of(MAX_MANIFEST_SIZE + 1)}, {"pkg/u.1.0.0.bin", "U"}},
         "Not a valid firmware package<br>pkg/zip.cfg is 1048577 bytes unpacked; at most 1048576 bytes are accepted"},
        {"image at the limit", {{"zip.cfg", image_cfg}, {"u.1.0.0.bin", QByteArray(MAX_IMAGE_SIZE, '\0')}}, ""},
        {"image over it",
         {{"zip.cfg", image_cfg}, {"u.1.0.0.bin", QByteArray(MAX_IMAGE_SIZE + 1, '\0')}},
         "u.1.0.0.bin is 67108865 bytes unpacked; at most 67108864 bytes are accepted"},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("big%1.zip").arg(++count));
        // Deflate shrinks the long runs of one byte about a thousandfold, so 64 MiB of zeros stays
        // below the 200000 bytes checked next.
        write_zip(path, c.entries, Packing::Deflate);
        ASSERT_LT(QFileInfo(path).size(), 200000) << c.what;  // small on disk, large unpacked
        QString error;
        try {
            FirmwarePackage p(path, std::nullopt, 0, {"UC"});
            // Reading stays inside the try block, so a refusal counts whether it comes on opening
            // or on reading, and the cases at the limit must deliver data too.
            EXPECT_FALSE(p.getData("UC").isEmpty());
        } catch (const PackageError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST_F(Package, CorruptedEntryFailsOnReading) {
    const QByteArray payload(4096, 'A');
    // The marker differs from the surrounding run of A, giving damage() a unique place in the
    // middle of the image.
    const QString path = zip({{"zip.cfg", "[Rev0]\nUC=u.1.0.0.bin\n"}, {"u.1.0.0.bin", payload + "MARKER" + payload}});
    damage(path, "MARKER");
    FirmwarePackage p(path, std::nullopt, 0, {"UC"});  // the header still holds the old CRC
    EXPECT_THROW(p.getData("UC"), PackageError);
}

TEST(ManifestText, ContinuationCommentsAndSeparators) {
    // The indented K4410 continues the id on a new line, but an indented "#" line is still a
    // comment. "Name: long: value" splits at the first separator only.
    const Manifest m = Manifest::parse(
        "# comment\n; another\n[Device]\nid = KPXD\n  K4410\nName: long: value\n\n[Rev0]\n  # indented comment\nUC=x\n");
    EXPECT_EQ(m.get("Device", "ID"), QString("KPXD\nK4410"));
    EXPECT_EQ(m.get("Device", "name"), QString("long: value"));
    EXPECT_EQ(m.get("Rev0", "uc"), QString("x"));
    EXPECT_FALSE(m.get("rev0", "uc"));  // section names keep their case
    // A key before any section header is an error, as is a line with no separator.
    EXPECT_THROW(Manifest::parse("UC=x\n"), ManifestError);
    EXPECT_THROW(Manifest::parse("[Rev0]\njust words\n"), ManifestError);
}

TEST(Versions, FileNamesAndNumbers) {
    EXPECT_EQ(version_from_filename("main.1.4.2.bin"), QString("1.4.2"));
    EXPECT_EQ(version_from_filename("main.v1.4.2.bin"), QString("1.4.2"));
    // Of four numeric fields, the last three before the extension form the version.
    EXPECT_EQ(version_from_filename("main.2.1.4.2.hex"), QString("1.4.2"));
    EXPECT_FALSE(version_from_filename("main_1.4.2.bin"));
    // Each field takes three decimal digits: 1 x 1000000 + 4 x 1000 + 2 = 1004002.
    EXPECT_EQ(ver_to_int("1.4.2"), 1004002);
    EXPECT_EQ(ver_to_int("255.255.255"), 255255255);
    // Anything but three plain numbers gives 0, including too few or too many fields, letters and
    // a sign.
    for (const char* bad : {"1.4", "1.4.2.7", "N/A", "", "1.x.2", "-1.2.3"}) EXPECT_EQ(ver_to_int(bad), 0) << bad;
}

}  // namespace
