/*
 * Turns a unit's replies and an open package into comparable rows, chooses what to upload and how
 * each upload is activated, and words the result. read_device_state gathers facts, versions and
 * checksums over the link; make_rows sets them beside the package's; update_all_candidates picks
 * from those rows. activate_callback sends nothing itself: it returns a closure that run_upload
 * calls once the upload has passed its checksum check. Version "N/A" and checksum 0 both stand for
 * unknown throughout, and the comparisons depend on that.
 */
#include "core/firmware/firmware_plan.h"

#include <QRegularExpression>

#include "core/firmware/firmware_package.h"
#include "core/link/errors.h"
#include "core/link/event_wait.h"
#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace fwupd {

namespace {
const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.windows.firmwareui");
    return l;
}

const QString K4410 = QStringLiteral("K4410");
}  // namespace

// Splits at single blanks, so a doubled blank would shift the words. "X K4410-R3 A01234" gives
// type X, code K4410, revision 3 and serial A01234. An empty reply still splits into one empty
// word, so last() has something to return.
DeviceFacts parse_device_facts(const QString& info_reply) {
    DeviceFacts f;
    const QStringList words = info_reply.trimmed().split(QLatin1Char(' '));
    f.type = words.value(0);
    const QStringList board = words.value(1).split(QLatin1Char('-'));
    f.code = board.value(0);
    f.serial = words.last();
    f.iap = words.contains(QStringLiteral("IAP"));
    static const QRegularExpression rev(QStringLiteral("^R(\\d+)$"));
    // Starts at 1 because part 0 is the board code. A revision found here wins over the one in the
    // serial.
    for (int i = 1; i < board.size(); ++i) {
        const auto m = rev.match(board[i]);
        if (m.hasMatch()) {
            f.rev = m.captured(1).toInt();
            return f;
        }
    }
    // Fallback when the board word has no R part: the digit after "A0" is the revision, so
    // "A02177" gives 2. Otherwise rev stays empty, which read_device_state refuses.
    if (f.serial.startsWith(QLatin1String("A0")) && f.serial.size() > 2 && f.serial[2].isDigit())
        f.rev = f.serial[2].digitValue();
    return f;
}

// The placeholder versions are compared before trimming, so they must arrive without surrounding
// blanks. "UC 1.4.2" becomes "1.4.2".
QString shown_version(const std::optional<QString>& version) {
    if (!version || version->isEmpty() || *version == QLatin1String("0.0.0") ||
        *version == QLatin1String("255.255.255"))
        return QStringLiteral("N/A");
    const QString t = version->trimmed();
    return t.contains(QLatin1Char(' ')) ? t.split(QLatin1Char(' ')).last() : t;
}

Side make_side(const std::optional<QString>& version, uint32_t crc) {
    Side s;
    s.version = shown_version(version);
    // Taken from the shown text, so "N/A" becomes 0 and ranks below every real version.
    s.number = ver_to_int(s.version);
    s.crc = crc;
    return s;
}

// With 1.4.2 on both sides (1004002 each), only a differing checksum makes the package newer. A
// device checksum of 0 is unknown and must not count as a difference, or a unit that cannot report
// one would be offered the same version each time.
bool package_newer(const Component& c) {
    if (c.package.number > c.device.number) return true;
    return c.device.crc != 0 && c.package.number == c.device.number && c.device.crc != c.package.crc;
}

QStringList update_all_candidates(const QList<Component>& rows) {
    QStringList order{QStringLiteral("IAP"), QStringLiteral("UC")};
    for (const Component& c : rows)
        if (!order.contains(c.name)) order << c.name;
    QStringList picked;
    for (const QString& name : order) {
        for (const Component& c : rows) {
            // An empty package version means that the package has no image for the row: make_side
            // would have filled in at least "N/A".
            if (c.name == name && c.enabled && !c.package.version.isEmpty() && package_newer(c))
                picked << name;
        }
    }
    return picked;
}

// Tries the second query only when the first throws; a failure of the second reaches the caller.
QString get_sid(JUVDevice& dev) {
    try {
        return dev.ask(QStringLiteral("FACT,SID")).display();
    } catch (const std::exception&) {
        return dev.ask(QStringLiteral("GET,SID")).display();
    }
}

namespace {
// Captures by value, because the closure runs long after this call has returned.
Activation reboot_with(const QString& cmd, const RestartWatch& watch) {
    return [cmd, watch](JUVDevice& dev, const ProgressCallback&) { return do_reboot(dev, cmd, watch); };
}

// Installs a display image already uploaded: sends DFUDISP, follows the unit's progress lines as
// stage 3, then restarts the unit. Returns false, after reporting through ctx.error if set, when
// the unit refuses or fails; exceptions from the link pass through.
bool sqb_activate_disp(JUVDevice& dev, const ProgressCallback& cb, const ActivationContext& ctx) {
    const QString sid = get_sid(dev);
    dev.set_timeout(CRC_TIMEOUT);
    const QString first = dev.ask(QStringLiteral("DFUDISP,%1").arg(sid)).display();
    // A plain "OK" here is taken to mean that the UC firmware is too old for this command, not
    // that the install has begun.
    if (first == QLatin1String("OK")) {
        if (ctx.error)
            ctx.error(QStringLiteral("Cannot update display firmware; microcontroller firmware update "
                                     "required first.<p>UC version 0.2.0 or newer is required."));
        return false;
    }
    for (;;) {
        const QString line = dev.recv().display().trimmed();
        if (line.startsWith(QLatin1String("ERR"))) {
            if (ctx.error) ctx.error(QStringLiteral("Failed to install upgrade.<br>") + line);
            return false;
        }
        const QString l = line.toLower();
        if (l.contains(QLatin1String("starting"))) {
            // A total of 0 reports the stage without a measurable amount.
            cb(3, 0, 0);
        } else if (!l.contains(QLatin1String("erase")) && l.contains(QLatin1String("complete"))) {
            // Only a "complete" line that does not mention erase ends the wait: "Erase complete"
            // is passed over because the install still follows it.
            break;
        } else if (l.endsWith(QLatin1Char('%'))) {
            bool ok = false;
            const int pct = l.chopped(1).trimmed().toInt(&ok);
            if (ok) cb(3, pct, 100);
        }
        do_events();
    }
    cb(3, 100, 100);
    return do_reboot(dev, QStringLiteral("REBOOT"), ctx.watch);
}
}  // namespace

Activation activate_callback(const QString& dest, const QString& code, const ActivationContext& ctx) {
    const QString board = code.isEmpty() ? K4410 : code;
    // Tested before the board, so these components get no activation on any board; run_upload then
    // returns straight after verification.
    if (dest.startsWith(QLatin1String("FACT"))) return {};
    if (board != K4410) return reboot_with(QStringLiteral("RESET"), ctx.watch);
    if (dest == QLatin1String("UC")) {
        return [ctx](JUVDevice& dev, const ProgressCallback&) {
            // The SID is asked when the activation runs, not when the closure is made, so it comes
            // from the unit as it is then.
            return do_reboot(dev, QStringLiteral("UCLIVE,") + get_sid(dev), ctx.watch);
        };
    }
    if (dest == QLatin1String("DISP")) {
        return [ctx](JUVDevice& dev, const ProgressCallback& cb) { return sqb_activate_disp(dev, cb, ctx); };
    }
    if (dest == QLatin1String("IAP")) {
        return [ctx](JUVDevice& dev, const ProgressCallback&) {
            try {
                dev.cmd(QStringLiteral("IAP,") + get_sid(dev));
            } catch (const std::exception& e) {
                // No answer within the timeout is tolerated and the restart still follows; any
                // other error ends the activation.
                if (!error_text(e).contains(QLatin1String("timed out"))) throw;
            }
            return do_reboot(dev, QStringLiteral("REBOOT"), ctx.watch);
        };
    }
    return reboot_with(QStringLiteral("REBOOT"), ctx.watch);
}

// Reconnects first, and refuses a unit without a known revision before asking it anything more.
// ask_crc turns its failures into 0, so one unreadable checksum does not lose the rest of the
// state.
DeviceState read_device_state(JUVDevice& dev) {
    DeviceState s;
    dev.reconnect();
    s.facts = parse_device_facts(dev.ask(QStringLiteral("INFO")).display());
    if (!s.facts.rev) throw std::runtime_error("Device not compatible with this application");
    const TextDict ver = dev.ask_dict(QStringLiteral("VER"));
    for (const auto& [name, version] : ver) {
        if (name == QLatin1String("UKIT")) continue;
        s.parts << name;
        s.versions[name] = version;
    }
    for (const QString& name : s.parts) s.crcs[name] = ask_crc(dev, name);
    return s;
}

// Makes one row per device component, in VER order; images only the package has get no row.
// Without a package the rows show the device side alone and are all disabled.
QList<Component> make_rows(const DeviceState& state, const FirmwarePackage* package) {
    QList<Component> rows;
    for (const QString& name : state.parts) {
        Component c;
        c.name = name;
        c.device = make_side(state.versions.value(name, QStringLiteral("0.0.0")), state.crcs.value(name));
        if (package && !package->getFilename(name).isEmpty()) {
            c.package = make_side(package->getVersion(name), package->getCRC(name));
        }
        // While the unit is in update mode its "IAP" row is disabled, so "Update all" passes over
        // it too.
        c.enabled = package && !(name == QLatin1String("IAP") && state.facts.iap);
        rows << c;
    }
    return rows;
}

}  // namespace fwupd

namespace fwupd {

// Success means that no step ended otherwise than Done, so an empty list also counts as complete.
// not_started and the unit's versions as a list appear only in the text of a stopped update.
UpdateSummary update_summary(const QList<UpdateStep>& steps, const QStringList& not_started,
                             const QList<std::pair<QString, QString>>& unit_now) {
    QMap<QString, QString> now;
    QStringList unit;
    for (const auto& [name, version] : unit_now) {
        now[name] = version;
        unit << QStringLiteral("%1 %2").arg(name.toHtmlEscaped(), version.toHtmlEscaped());
    }
    // Falls back to the bare name when the unit did not report the component afterwards.
    auto with_version = [&](const QString& name) {
        return now.contains(name) ? QStringLiteral("%1 %2").arg(name.toHtmlEscaped(), now[name].toHtmlEscaped())
                                  : name.toHtmlEscaped();
    };
    QStringList done;
    const UpdateStep* stopped = nullptr;
    for (const UpdateStep& s : steps) {
        // The first step that is not Done decides title and cause; later ones are not mentioned.
        if (s.result == UpdateStep::Done) done << with_version(s.component);
        else if (!stopped) stopped = &s;
    }
    const QString sep = QStringLiteral(", ");
    if (!stopped) {
        return {true, QStringLiteral("Update complete"), QStringLiteral("Update complete: ") + done.join(sep)};
    }
    UpdateSummary out;
    out.ok = false;
    const bool aborted = stopped->result == UpdateStep::Aborted;
    out.title = aborted ? QStringLiteral("Update aborted") : QStringLiteral("Update failed");
    out.text = (aborted ? QStringLiteral("Update aborted at %1.") : QStringLiteral("Failed to upload FLASH data."))
                   .arg(stopped->component.toHtmlEscaped());
    // The abort text already names the component; a failure gets it here, as in "Failed to upload
    // FLASH data. (UC)".
    if (!aborted) out.text += QStringLiteral(" (%1)").arg(stopped->component.toHtmlEscaped());
    // Detail is already rich text and goes in unescaped, unlike the component names and versions.
    if (!stopped->detail.isEmpty()) out.text += QStringLiteral("<p><font color=red>%1</font>").arg(stopped->detail);
    if (!done.isEmpty()) out.text += QStringLiteral("<p>Done: ") + done.join(sep);
    if (!not_started.isEmpty()) {
        QStringList names;
        for (const QString& n : not_started) names << n.toHtmlEscaped();
        out.text += QStringLiteral("<p>Not started: ") + names.join(sep);
    }
    if (!unit.isEmpty()) out.text += QStringLiteral("<p>Unit now: ") + unit.join(sep);
    return out;
}

}  // namespace fwupd
