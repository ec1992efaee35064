// The event log's backlog reply: records split at carriage returns, each "H:MM:SS code message"
// (age and code decimal), newest first. Two replies per input (split at the first NUL byte), as
// the view and the device server apply them one after the other.
#include "core/laser/event_backlog.h"
#include "core/link/errors.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    const QByteArray raw = fuzz::bytes(data, size);
    const int cut = raw.indexOf('\0');
    const QString first = QString::fromUtf8(cut < 0 ? raw : raw.left(cut));
    const QString second = cut < 0 ? QString() : QString::fromUtf8(raw.mid(cut + 1));
    EventBacklog backlog;
    const double now = 1.7e9;
    for (const QString& reply : {first, second}) {
        const EventBacklog::Seen before = backlog.last();
        try {
            const QVector<EventBacklog::Entry> entries = backlog.apply(reply, now);
            // Never more entries than records in the reply.
            if (entries.size() > reply.count(QLatin1Char('\r')) + 1) abort();
            for (const auto& e : entries)
                if (!e.text.contains(EVENT_ITEM_SPACER)) abort();
        } catch (const ValueError&) {
            // A malformed record adds nothing and leaves the newest entry seen as it was.
            if (backlog.last().message != before.message) abort();
        }
        (void)backlog.command(now + 5);
    }
    return 0;
}
