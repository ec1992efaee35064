// The download page: HTML read by libxml2, firmware links found by XPath.
#include <libxml/parser.h>

#include <QSet>

#include "core/firmware/updatecheck.h"
#include "fuzz_support.h"

namespace {
void ignore(void*, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    static const bool quiet = [] {
        xmlSetGenericErrorFunc(nullptr, ignore);
        return true;
    }();
    (void)quiet;
    static const QUrl page(QStringLiteral("https://127.0.0.1/support/software/grm"));
    const QVector<updatecheck::VersionRow> rows = updatecheck::parse_versions(fuzz::bytes(data, size), page);
    QSet<QString> codes;
    for (const auto& row : rows) {
        if (row.code.isEmpty() || codes.contains(row.code)) abort();  // one row per product code
        codes.insert(row.code);
        (void)updatecheck::extended_version_check(rows.front().version, row.version);
    }
    return 0;
}
