// The online check against a real HTTP server on loopback: the download page's firmware links,
// the newest version per check, downloads, a missing file and a server that never answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

#include "core/firmware/updatecheck.h"
#include "http_server.h"

using namespace fwtest;

namespace {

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

class Online : public ::testing::Test {
protected:
    void SetUp() override {
        QCoreApplication::setOrganizationName("Juvitek");
        QCoreApplication::setApplicationName("test_fwupd_updatecheck");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
        QSettings().setValue("website", server.site() + "/");
        server.put("support/software/grm", kPage);
        server.put("files/kpx_firmware_1.10.0.zip", "PK package bytes");
    }
    QTemporaryDir settings_dir;
    HttpServer server;
};

TEST_F(Online, AddressesOfPagesAndFiles) {
    EXPECT_EQ(updatecheck::DOMAIN(), server.site());
    EXPECT_EQ(updatecheck::get_url("KPX"), server.site() + "/support/software/grm");
    EXPECT_EQ(updatecheck::get_url("ABCRF"), server.site() + "/support/software/rf");
    EXPECT_EQ(updatecheck::get_url("XLD"), server.site() + "/support/software/grm");
    EXPECT_EQ(updatecheck::get_url("QNT"), server.site() + "/support/software/qnt");
    EXPECT_EQ(updatecheck::complete_address("/files/a.zip"), server.site() + "/files/a.zip");
    EXPECT_EQ(updatecheck::complete_address("grm"), server.site() + "/support/software/grm");
    EXPECT_EQ(updatecheck::complete_address("https://elsewhere/x"), "https://elsewhere/x");
}

TEST_F(Online, PageGivesFirstLinkPerCodeWithVersionsAndDates) {
    const auto rows = updatecheck::get_versions("KPX");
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
    const auto found = updatecheck::find_latest("KPX", {"KPX", "ILSuite", "QNT"});
    ASSERT_TRUE(found.contains("KPX"));
    EXPECT_EQ(found["KPX"].first, "1.10.0");  // KPX2's row also contains "KPX", and is newer
    EXPECT_EQ(found["ILSuite"].first, "05 Mar 2021");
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
    server.put("support/software/qnt", "<html><body><a href='/x'>manual</a></body></html>");
    EXPECT_TRUE(updatecheck::find_latest("QNT").isEmpty());
}

TEST_F(Online, ServerThatNeverAnswersTimesOut) {
    QTcpServer silent;  // accepts connections, never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    try {
        updatecheck::download(QString("http://127.0.0.1:%1/page").arg(silent.serverPort()), {}, 1.0);
        FAIL() << "no error";
    } catch (const updatecheck::FetchError& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
}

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
