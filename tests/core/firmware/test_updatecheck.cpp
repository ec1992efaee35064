// The online check against a real HTTP server on loopback: the download page's firmware links,
// the newest version per check, downloads, a missing file and a server that never answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrl>
#include <functional>

#include "core/firmware/update_prompt.h"
#include "core/firmware/updatecheck.h"
#include "http_server.h"

using namespace fwtest;

namespace {

// Each item tests one reading rule, and four of the seven links give a row, in page order: KPX
// 1.4.3, KPX2 1.10.0, ILSuite with a date, and DXL. The second KPX link is dropped because its
// code was already seen, while the manual and the bare "firmware" link give no row. Tests index
// the rows by position, so a changed or moved item shifts their expectations.
const QByteArray kPage = R"(<html><body>
<h1>Downloads</h1>
<ul>
<li><a href="/files/kpx_firmware_1.4.3.zip">KPX firmware v1.4.3</a></li>
<li><a href="/files/kpx_firmware_1.10.0.zip">KPX2 firmware v1.10.0 <i>(beta) firmware</i></a></li>
<li><a href="/files/kpx_old.zip">KPX firmware v1.0.0</a></li>
<li><a href="/files/suite.zip">ILSuite 05 Mar 2021 <b>software, see firmware notes</b></a></li>
<li><a href="/files/firmware*.zip">DXL v2.0.0</a></li>
<li><a href="/files/manual.pdf">KPX manual</a></li>
<li><a href="/files/nothing.zip">firmware</a></li>
</ul></body></html>)";

// GoogleTest builds a new fixture for each test, so settings, served pages and request counts
// never leak from one test to the next. The code under test gets its site root from the "website"
// setting; a test sends it to another server by rewriting that key.
class Online : public ::testing::Test {
protected:
    void SetUp() override {
        QCoreApplication::setOrganizationName("Juvitek");
        QCoreApplication::setApplicationName("test_fwupd_updatecheck");
        // This must run before the first QSettings object is made, because the path applies only
        // to objects created afterwards. The organization and application names set above select
        // the file inside this folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
        // The extra slash is deliberate: DOMAIN() is expected to return the site without it, so
        // joined addresses do not get a double slash.
        QSettings().setValue("website", server.site() + "/");
        QSettings().setValue("allow_insecure_http", true);  // the test's server speaks plain http
        server.put("support/software/grm", kPage);
        // Only the newest package is put on the server. The 1.4.3 and 1.0.0 links are there to be
        // parsed, not downloaded.
        server.put("files/kpx_firmware_1.10.0.zip", "PK package bytes");
    }
    QTemporaryDir settings_dir;
    HttpServer server;
};

TEST_F(Online, AddressesOfPagesAndFiles) {
    EXPECT_EQ(updatecheck::DOMAIN(), server.site());
    // Product codes do not map one to one to pages: KPX and XLD share grm, ABCRF goes to rf, and
    // QNT has a page of its own.
    EXPECT_EQ(updatecheck::get_url("KPX"), server.site() + "/support/software/grm");
    EXPECT_EQ(updatecheck::get_url("ABCRF"), server.site() + "/support/software/rf");
    EXPECT_EQ(updatecheck::get_url("XLD"), server.site() + "/support/software/grm");
    EXPECT_EQ(updatecheck::get_url("QNT"), server.site() + "/support/software/qnt");
    // Three forms are told apart: a leading slash starts at the site root, a bare name is a page
    // under /support/software, and a full address passes unchanged. Passing unchanged does not
    // mean it may be fetched, since download() checks the site itself.
    EXPECT_EQ(updatecheck::complete_address("/files/a.zip"), server.site() + "/files/a.zip");
    EXPECT_EQ(updatecheck::complete_address("grm"), server.site() + "/support/software/grm");
    EXPECT_EQ(updatecheck::complete_address("https://elsewhere/x"), "https://elsewhere/x");
}

TEST_F(Online, PageGivesFirstLinkPerCodeWithVersionsAndDates) {
    const auto rows = updatecheck::get_versions("KPX");
    // An ASSERT, because the lines below index rows 0 to 3 and would read past the end of a
    // shorter list.
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].code, "KPX");
    EXPECT_EQ(rows[0].version, "1.4.3");  // the later KPX link (1.0.0) does not count
    EXPECT_EQ(rows[0].address, server.site() + "/files/kpx_firmware_1.4.3.zip");
    EXPECT_EQ(rows[1].code, "KPX2");
    EXPECT_EQ(rows[1].version, "1.10.0");  // nested text is not part of the version
    EXPECT_EQ(rows[2].code, "ILSuite");
    EXPECT_EQ(rows[2].version, "05 Mar 2021");
    EXPECT_EQ(rows[3].code, "DXL");  // found by its link target alone
}

TEST_F(Online, FindLatestTakesTheNewestRowForEachCheck) {
    // The second argument lists the checks to answer, all from the one page chosen by the first.
    // Versions compare number by number: 1.10.0 beats 1.4.3 because 10 is greater than 4, although
    // it sorts lower as text.
    const auto found = updatecheck::find_latest("KPX", {"KPX", "ILSuite", "QNT"});
    ASSERT_TRUE(found.contains("KPX"));
    EXPECT_EQ(found["KPX"].first, "1.10.0");  // KPX2's row also contains "KPX", and is newer
    EXPECT_EQ(found["ILSuite"].first, "05 Mar 2021");
    // A check without a matching row leaves no key at all, so callers must test contains() before
    // they read an entry.
    EXPECT_FALSE(found.contains("QNT"));
    EXPECT_EQ(updatecheck::download(found["KPX"].second), QByteArray("PK package bytes"));
}

TEST_F(Online, MissingFileAndPageWithoutLinks) {
    try {
        updatecheck::download("/files/absent.zip");
        FAIL() << "no error";
    } catch (const updatecheck::FetchError& e) {
        EXPECT_STREQ(e.what(), "Firmware not available");
    }
    // QNT has its own page address, so this leaves the shared grm page alone. A page that loads
    // but offers no firmware link gives an empty result, not a FetchError.
    server.put("support/software/qnt", "<html><body><a href='/x'>manual</a></body></html>");
    EXPECT_TRUE(updatecheck::find_latest("QNT").isEmpty());
}

// Returns the FetchError text, or an empty string when the fetch succeeds, so a missing error
// shows up as a failed comparison. Other exception types are not caught and fail the test.
QString fetch_error(const std::function<void()>& fetch) {
    try {
        fetch();
        return QString();
    } catch (const updatecheck::FetchError& e) {
        return QString::fromUtf8(e.what());
    }
}

TEST_F(Online, ServerThatNeverAnswersTimesOut) {
    // The system completes the TCP handshake for a listening socket even if nobody accepts it. The
    // client therefore connects and then waits, which exercises the silence limit and not a
    // refused connection.
    QTcpServer silent;  // accepts connections, never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString site = QString("http://127.0.0.1:%1").arg(silent.serverPort());
    // The site root has to move along with the address, because download() refuses a package from
    // any other host or port.
    QSettings().setValue("website", site);
    updatecheck::FetchLimits limits = updatecheck::page_limits();
    limits.silence_s = 1.0;
    EXPECT_EQ(fetch_error([&] { updatecheck::download(site + "/page", {}, limits); }), "timed out");
}

// A page's link targets are resolved against the page; a package on another host, port or
// scheme is refused before any connection is made to it.
TEST_F(Online, LinkTargetsStayOnTheSite) {
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress("127.0.0.2")));
    const QString elsewhere = QString("127.0.0.2:%1").arg(other.serverPort());
    const QString port = QString::number(QUrl(server.site()).port());
    // The two bodies differ so that the result shows which base a link was resolved against:
    // "/files/kpx.zip" starts at the site root, "kpx.zip" beside the page.
    server.put("files/kpx.zip", "PK from the site");
    server.put("support/software/kpx.zip", "PK beside the page");
    const struct {
        QString target;
        QString address;  // what the link resolves to, after the site
        QString result;   // the body, or the error
    } cases[] = {
        {"/files/kpx.zip", "/files/kpx.zip", "PK from the site"},
        {"kpx.zip", "/support/software/kpx.zip", "PK beside the page"},
        {"@" + elsewhere + "/files/kpx.zip", "/support/software/@" + elsewhere + "/files/kpx.zip",
         "Firmware not available"},
        {"http://" + elsewhere + "/files/kpx.zip", "",
         "Firmware link points to another site: http://" + elsewhere + "/files/kpx.zip"},
        {"//" + elsewhere + "/files/kpx.zip", "",
         "Firmware link points to another site: http://" + elsewhere + "/files/kpx.zip"},
        {"https://127.0.0.1:" + port + "/files/kpx.zip", "",
         "Firmware link points to another site: https://127.0.0.1:" + port + "/files/kpx.zip"},
    };
    for (const auto& c : cases) {
        // Replaces the page of the previous case. The target is escaped because it is placed
        // inside a quoted attribute.
        server.put("support/software/grm",
                   QString("<a href=\"%1\">KPX firmware v1.5.0</a>").arg(c.target.toHtmlEscaped()).toUtf8());
        const auto found = updatecheck::find_latest("KPX");
        // A link to another site is still reported here; the refusal comes from download(), so the
        // caller gets an error naming the address and not a silently missing version.
        ASSERT_TRUE(found.contains("KPX")) << c.target.toStdString();
        const QString address = found["KPX"].second;
        // An empty address means the case checks only the download's error.
        if (!c.address.isEmpty()) EXPECT_EQ(address, server.site() + c.address);
        QString got;
        try {
            got = QString::fromUtf8(updatecheck::download(address));
        } catch (const updatecheck::FetchError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.target.toStdString();
    }
    EXPECT_FALSE(other.waitForNewConnection(200));
}

TEST_F(Online, PlainHttpIsRefusedUnlessAllowed) {
    QSettings().remove("allow_insecure_http");
    EXPECT_FALSE(updatecheck::insecure_http_allowed());
    // The page itself is already refused, before any package address is known.
    const QString error = fetch_error([] { updatecheck::find_latest("KPX"); });
    EXPECT_TRUE(error.startsWith("Refusing " + server.site() + "/support/software/grm: firmware is fetched over "
                                 "https only"))
        << error.toStdString();
    // The counter shows that the refusal comes before any request; the later count of 1 also shows
    // that find_latest fetches the page just once.
    EXPECT_EQ(server.requests(), 0);

    // Stored as text here and as a bool in SetUp; both forms must count as allowed.
    QSettings().setValue("allow_insecure_http", "true");
    EXPECT_TRUE(updatecheck::insecure_http_allowed());
    EXPECT_TRUE(updatecheck::find_latest("KPX").contains("KPX"));
    EXPECT_EQ(server.requests(), 1);
}

// Even with plain http allowed, only the web's schemes are fetched: a site root set to a local
// folder or a data: address was read by the network layer before (the package came from disk).
TEST_F(Online, SiteRootOnAnotherSchemeIsRefused) {
    QTemporaryDir local;
    ASSERT_TRUE(QDir(local.path()).mkpath("files"));
    // The file really exists at the address the file: root would produce, so the expected error
    // can only come from the scheme and not from a missing file.
    QFile planted(local.path() + "/files/kpx.zip");
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write("PK planted");
    planted.close();
    for (const QString& site : {"file://" + local.path(), QString("data:text/plain,PK")}) {
        QSettings().setValue("website", site);
        const QString error = fetch_error([] { updatecheck::download("/files/kpx.zip"); });
        EXPECT_TRUE(error.startsWith("Refusing " + site)) << error.toStdString();
    }
}

// Every fetch is bounded: in size, a page in time, a package in rate. The time limits are
// shortened here; the server is real and drips its answer.
TEST_F(Online, FetchesAreBounded) {
    // One byte over the limit, here and for the package below. The code "BIG" is looked up on the
    // page named in lower case.
    server.put("support/software/big", QByteArray(4 * 1024 * 1024 + 1, ' '));
    server.put("files/big.zip", QByteArray(64 * 1024 * 1024 + 1, 'P'));
    EXPECT_EQ(fetch_error([] { updatecheck::get_versions("BIG"); }), "Firmware page is larger than 4 MiB");
    EXPECT_EQ(fetch_error([] { updatecheck::download("/files/big.zip"); }), "Firmware package is larger than 64 MiB");

    DripServer drip(10, 0.2, 100000);  // 50 bytes a second, for ever
    // Must follow the two size checks, which still need the fixture's server. Steady small pieces
    // keep the connection from falling silent, so the total time or the rate has to end the fetch.
    QSettings().setValue("website", drip.site());
    updatecheck::FetchLimits page = updatecheck::page_limits();
    page.overall_s = 1.5;
    EXPECT_EQ(fetch_error([&] { updatecheck::download("/support/software/grm", {}, page); }),
              "Firmware page did not arrive within 1.5 s");
    // A package is judged by its rate over a window: about 50 bytes arrive in the 1 s window, far
    // below 1 kB. A large download that keeps moving is thus not cut off by a fixed total time.
    updatecheck::FetchLimits package = updatecheck::package_limits();
    package.rate_window_s = 1;
    EXPECT_EQ(fetch_error([&] { updatecheck::download("/files/kpx.zip", {}, package); }),
              "Firmware package arrived slower than 1 kB/s for 1 s");
}

// Page text reaches the temporary file's name only as [0-9A-Za-z._-], in the temporary folder.
TEST(DownloadedPackage, VersionTextCannotChooseThePath) {
    // Spaces become underscores and other characters outside the set are dropped, but dots stay.
    // In the third case the slashes vanish and "..", ".." and "xplanted" run together into one
    // harmless-looking name part, which no longer climbs folders.
    const struct {
        const char* version;
        const char* name;
    } cases[] = {
        {"1.2.3", "kpx_fwupd_1.2.3_XXXXXX.zip"},
        {"05 Mar 2021", "kpx_fwupd_05_Mar_2021_XXXXXX.zip"},
        {"v1.5.0/../../x/planted", "kpx_fwupd_v1.5.0....xplanted_XXXXXX.zip"},
        {"1.0<b>\\\n\"$(id)\"", "kpx_fwupd_1.0bid_XXXXXX.zip"},
    };
    for (const auto& c : cases) {
        const QString pattern = updatecheck::package_file_template("KPX", c.version);
        EXPECT_EQ(QFileInfo(pattern).fileName(), c.name);
        // Opening the file replaces the XXXXXX and shows where it really lands, which the name
        // check above cannot tell.
        QTemporaryFile file(pattern);
        ASSERT_TRUE(file.open());
        EXPECT_EQ(QFileInfo(file.fileName()).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    }
}

// The start-up check's verdict from a real page: a version not found online is not "up to
// date", and page text in the question is escaped.
TEST_F(Online, UpdatePromptCountsAMissingOnlineVersionAsNotUpToDate) {
    // Firmware is decided before the suite: the last case lacks an ILSuite version too, yet its
    // verdict is the firmware update. A missing KPX version also gives the FirmwareUpdate kind,
    // only with another title, and a missing suite version gives SuiteUpdate.
    const struct {
        QByteArray page;
        const char* firmware;
        updatecheck::UpdatePrompt::Kind kind;
        const char* title;
        const char* text_part;
    } cases[] = {
        {"<a href='/k.zip'>KPX firmware v1.5.0</a><a href='/s.zip'>ILSuite firmware v2.0.0</a>", "1.4.3",
         updatecheck::UpdatePrompt::FirmwareUpdate, "Firmware update available", "from 1.4.3 to 1.5.0<p>"},
        {"<a href='/s.zip'>ILSuite firmware v2.0.0</a>", "1.4.3", updatecheck::UpdatePrompt::FirmwareUpdate,
         "Online version unknown", "installed version 1.4.3"},
        {"<a href='/k.zip'>KPX firmware v1.5.0</a>", "1.5.0", updatecheck::UpdatePrompt::SuiteUpdate,
         "Application update available", "available version is Online version unknown"},
        {"<a href='/k.zip'>KPX firmware v1.5.0</a><a href='/s.zip'>ILSuite firmware v2.0.0</a>", "1.5.0",
         updatecheck::UpdatePrompt::UpToDate, "Up to date", "No updates required"},
        {"<a href='/k.zip'>KPX firmware v1.6.0&lt;img src=x&gt;</a>", "1.4.3",
         updatecheck::UpdatePrompt::FirmwareUpdate, "Firmware update available", "to 1.6.0&lt;img src=x&gt;<p>"},
    };
    for (const auto& c : cases) {
        server.put("support/software/grm", c.page);
        const auto latest = updatecheck::find_latest("KPX", {"KPX", "ILSuite"});
        // Keeps "not found" apart from an empty version: reading a missing key directly would give
        // a default entry, and the verdict would then see a version that nobody published.
        auto online = [&](const char* key) {
            return latest.contains(key) ? std::optional<QString>(latest[key].first) : std::nullopt;
        };
        const auto prompt = updatecheck::decide_update_prompt(c.firmware, online("KPX"), "ILSuite", "2.0.0",
                                                              online("ILSuite"), updatecheck::get_url("KPX"));
        EXPECT_EQ(prompt.kind, c.kind) << c.page.constData();
        EXPECT_EQ(prompt.title, c.title);
        EXPECT_TRUE(prompt.text.contains(c.text_part)) << prompt.text.toStdString();
    }
}

// True means the second version is at least as new as the first, so equal dates pass. A missing
// side, or a date against a dotted number, cannot be ordered and gives false.
TEST(VersionCheck, DottedNumbersAndDates) {
    EXPECT_TRUE(updatecheck::extended_version_check(QString("1.9.9"), QString("1.10.0")));
    EXPECT_FALSE(updatecheck::extended_version_check(QString("1.10.0"), QString("1.9.9")));
    EXPECT_FALSE(updatecheck::extended_version_check(std::nullopt, QString("1.0.0")));
    EXPECT_FALSE(updatecheck::extended_version_check(QString("1.0.0"), std::nullopt));
    EXPECT_TRUE(updatecheck::extended_version_check(QString("05 Mar 2021"), QString("05 Mar 2021")));
    EXPECT_FALSE(updatecheck::extended_version_check(QString("05 Mar 2021"), QString("04 Mar 2021")));
    EXPECT_FALSE(updatecheck::extended_version_check(QString("05 Mar 2021"), QString("1.2.3")));
}

}  // namespace
