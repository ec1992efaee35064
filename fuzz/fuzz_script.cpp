// The commander's script file: one command a line, "#" comments, blank lines skipped.
#include "core/link/juvdevice.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    const QString path = fuzz::scratch_file(fuzz::bytes(data, size), ".txt");
    const std::unique_ptr<ScriptReader> reader = load_script(path);
    int last = 0;
    while (const auto line = reader->next()) {
        // last starts at 0, so the first line number must be at least 1. Later ones must strictly
        // rise: 3 then 3 aborts, while a gap such as 3 then 7 passes.
        if (line->first <= last || line->second.isEmpty() || line->second.contains(QLatin1Char('#')))
            abort();
        if (line->second != line->second.trimmed()) abort();
        last = line->first;
    }
    return 0;
}
