#pragma once
// Where the factory mode's wavemeter comes from: an address named on the command line
// ("--qnt ADDRESS"), else an address in the settings ("qnt_address"), else the discoverer,
// filtered to wavemeters. A named address opens without any network search; "-" means no
// wavemeter and no discoverer.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/factory/qnt_worker.h"
#include "gui/windows/discoverui.h"

class QWidget;

inline const QString WAVEMETER_OPTION = QStringLiteral("--qnt");
inline const QString WAVEMETER_SETTING = QStringLiteral("qnt_address");
inline const QString WAVEMETER_FILTER = QStringLiteral("QNT");
inline const QString WAVEMETER_MESSAGE = QStringLiteral("Factory mode: Please select QNT");

// Removes every "--qnt ADDRESS" and "--qnt=ADDRESS" from the arguments and returns the last
// address given. A "--qnt" without an address is removed and ignored.
std::optional<QString> take_wavemeter_option(QStringList& arguments);
// The same over main()'s arguments, which are compacted in place (argc shrinks).
std::optional<QString> take_wavemeter_option(int& argc, char** argv);

// The modal discoverer, as `discover` of the toolkit runs it; replaceable in tests.
using DiscoverFunction = std::function<std::shared_ptr<JUVDevice>(
    const DeviceFilter&, QWidget*, const DiscoverOptions&)>;

// The wavemeter's discoverer: the launcher's seam when a test has set it, else the dialog.
std::shared_ptr<JUVDevice> discover_wavemeter(const DeviceFilter& filter, QWidget* parent,
                                              const DiscoverOptions& options);

// Opens the wavemeter. The address (or, without one, the "qnt_address" setting) is opened
// directly; "-" gives none. When it fails to connect, an error box says so; an address from
// the command line then gives none, one from the setting opens the discoverer, as it does when
// no address is known. Cancelling the discoverer gives none.
std::shared_ptr<JUVDevice> choose_wavemeter(const std::optional<QString>& address,
                                            QWidget* parent = nullptr,
                                            const DiscoverFunction& run_discoverer = discover_wavemeter);

// choose_wavemeter bound to its arguments, for the QNTWorker's constructor.
WavemeterChooser wavemeter_chooser(std::optional<QString> address, QWidget* parent = nullptr,
                                   DiscoverFunction run_discoverer = discover_wavemeter);
