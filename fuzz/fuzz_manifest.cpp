// The firmware package's manifest (INI text).
#include "core/firmware/manifest_ini.h"
#include "fuzz_support.h"

// Parses the input as a manifest and looks up two keys in each listed section, accepting
// ManifestError as a normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    try {
        const Manifest m = Manifest::parse(text);
        for (const QString& s : m.sections()) {
            // Each listed name must be found again.
            if (!m.has_section(s)) abort();
            (void)m.get(s, QStringLiteral("id"));
            (void)m.get(s, QStringLiteral("UC"));
        }
    } catch (const ManifestError&) {
    }
    return 0;
}
