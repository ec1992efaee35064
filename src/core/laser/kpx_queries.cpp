/*
 * Asks the driver for its event backlog and lock edge positions and reports each result, or the
 * reason for a failure, as a signal. Each query takes its own reference to the device first, so
 * the link object stays alive through the exchange even if set_dev() replaces it meanwhile.
 * Exceptions become failure signals inside the slots.
 */
#include "core/laser/kpx_queries.h"

#include <QRegularExpression>
#include <QStringList>
#include <atomic>

#include "core/laser/event_backlog.h"
#include "core/laser/kpx_common.h"
#include "core/link/errors.h"
#include "core/link/juvdevice.h"

EdgePositions parse_edge_positions(const QString& reply) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList fields = reply.split(blanks, Qt::SkipEmptyParts);
    double values[3] = {0, 0, 0};
    bool ok = fields.size() >= 3;
    // The loop stops at the first field that is not a number, leaving ok false; fields after the
    // third are ignored.
    for (int i = 0; ok && i < 3; ++i) values[i] = fields[i].toDouble(&ok);
    if (!ok) throw ValueError(QStringLiteral("Invalid edge positions: ") + escaped(reply));
    return EdgePositions{values[0], values[1], values[2]};
}

KPXQueries::KPXQueries(std::shared_ptr<JUVDevice> device, QObject* parent)
    : QObject(parent), dev_(std::move(device)) {
    // Queued connections between threads can copy this type only once it is registered.
    qRegisterMetaType<EdgePositions>("EdgePositions");
}

void KPXQueries::query_backlog(const QString& command) {
    try {
        const auto device = dev();
        if (!device) throw AssertionError(QStringLiteral("Not connected"));
        const double sent = wall_clock_seconds();
        const Reply reply = device->ask(command);
        // The clock is read again right after the reply, so that later work does not shift the
        // midpoint.
        const double now = exchange_midpoint(sent, wall_clock_seconds());
        if (!reply.is_text())
            throw ValueError(QStringLiteral("Invalid event log reply: %1").arg(reply.display()));
        Q_EMIT got_backlog(reply.text(), now);
    } catch (const std::exception& e) {
        Q_EMIT backlog_failed(error_text(e));
    }
}

void KPXQueries::query_edge_positions() {
    try {
        const auto device = dev();
        if (!device) throw AssertionError(QStringLiteral("Not connected"));
        const QString uc = device->versions().value(QStringLiteral("UC"));
        if (!check_version(MIN_FIRMWARE_VERSION, uc)) {
            Q_EMIT got_edge_positions(EdgePositions{0.5, 0.55, 0.6});
            return;
        }
        Q_EMIT got_edge_positions(
            parse_edge_positions(device->ask(QStringLiteral("SLAVE,EDGEPOS")).display()));
    } catch (const std::exception& e) {
        Q_EMIT edge_positions_failed(error_text(e));
    }
}
