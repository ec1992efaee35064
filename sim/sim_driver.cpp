/*
 * Answers text commands as a laser driver would and lets tests steer the model behind the answers.
 * In normal mode a command goes through respond to the flash unit first, then to the table that
 * build_commands fills once in the constructor; what neither knows is an unknown command. The
 * handlers use the time that respond stored in now_, while the test controls take the mutex and
 * read the clock themselves. Lock, current and temperature readings first advance the model to the
 * present. The firmware version is held in both identity_ and flash_, so code that changes one
 * also updates the other.
 */
#include "sim/sim_driver.h"

#include <algorithm>
#include <cctype>

#include <cstring>
#include <stdexcept>

#include "sim/text_util.h"

namespace sim {

namespace {

// Factors to milliamps, the unit in which the current settings are stored: 0.1 A becomes 100 and
// 500 uA becomes 0.5.
const std::map<std::string, double> kCurrentUnits = {
    {"", 1.0}, {"mA", 1.0}, {"A", 1000.0}, {"uA", 0.001}};
const std::map<std::string, double> kTemperatureUnits = {{"", 1.0}, {"C", 1.0}};
const std::map<std::string, double> kPlainNumber = {{"", 1.0}};

constexpr size_t kMaxNameBytes = 32;

bool has_blank(const std::string& s) {
    return s.find_first_of(" \t\r\n") != std::string::npos;
}

std::string on_off(bool on) {
    return on ? "ON" : "OFF";
}

}  // namespace

// clock_ is declared before model_ and so exists when the model takes its start time from it. The
// handlers keep this and addresses inside model_, so the driver must stay at one address for its
// whole life.
SimDriver::SimDriver() : model_(clock_.now()) {
    build_commands();
}

// ---- Test controls -------------------------------------------------------------------------

void SimDriver::set_firmware_version(const std::string& v) {
    // INFO separates its fields with blanks, so a blank in the version would shift the fields
    // after it. The check comes before any change, so a refused version leaves the old one in
    // place.
    if (v.empty() || has_blank(v)) throw std::invalid_argument("firmware version: no blanks");
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.firmware = v;
    // INFO and the SLAVE,EDGEPOS check read identity_, while VER reads the flash unit, so both
    // copies are set under one lock.
    flash_.set_version("UC", v);
}

void SimDriver::set_flash_fault(FlashFault f) {
    std::lock_guard<std::mutex> lock(mutex_);
    flash_.set_fault(f);
}

void SimDriver::set_flash_timing(const FlashTiming& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    flash_.set_timing(t);
}

void SimDriver::set_flash_needs_update_mode(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    flash_.set_needs_update_mode(on);
}

void SimDriver::set_update_mode(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    flash_.set_update_mode(on);
}

bool SimDriver::update_mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.update_mode();
}

std::string SimDriver::component_version(const std::string& component) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.version(component);
}

void SimDriver::set_component_version(const std::string& component, const std::string& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    flash_.set_version(component, v);
    // Only "UC" has a copy in identity_ that is read for replies; other components are reported
    // from flash_ alone.
    if (component == "UC") identity_.firmware = v;
}

double SimDriver::flash_busy_seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.busy_seconds();
}

int SimDriver::flash_uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.uploads_completed();
}

void SimDriver::set_info(const std::string& type, const std::string& board, const std::string& name,
                         const std::string& serial) {
    // The name is not checked here, because it may contain blanks: info_text puts it just before
    // the serial. The serial may be empty, unlike type and board.
    if (type.empty() || has_blank(type) || board.empty() || has_blank(board) || has_blank(serial)) {
        throw std::invalid_argument("info: type, board and serial are single words");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.type = type;
    identity_.board = board;
    identity_.name = name;
    identity_.serial = serial;
}

void SimDriver::set_lock_code(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = clock_.now();
    // The model first lives through the time up to now, then the code is forced at that same
    // instant, so no simulated time falls between the two steps.
    model_.advance(now);
    model_.force_lock_code(code, now);
}

void SimDriver::set_scan_points(int n) {
    if (n < 0) throw std::invalid_argument("scan points must be >= 0");
    std::lock_guard<std::mutex> lock(mutex_);
    scan_points_ = n;
}

void SimDriver::set_time_scale(double s) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wall time that has already passed counts at the old scale, so the model is brought up to
    // date before the scale changes.
    model_.advance(clock_.now());
    clock_.set_scale(s);
}

void SimDriver::advance_time(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The clock throws on a negative or non-finite step before the model is touched. A valid step
    // reaches the model as one advance, however long it is.
    clock_.advance(seconds);
    model_.advance(clock_.now());
}

void SimDriver::push_event(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = clock_.now();
    // Catching up first lets whatever the model logs for the elapsed time come before this event,
    // which then carries the present time.
    model_.advance(now);
    model_.log().push(now, code, text);
}

void SimDriver::drop_lock(bool relock) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = clock_.now();
    model_.advance(now);
    model_.drop_lock(now, relock);
}

int SimDriver::lock_code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading can change the model, since a lock in progress may move on with time; that is why
    // model_ is mutable and even this const method needs the lock.
    model_.advance(clock_.now());
    return model_.lock_code();
}

SimDriver::LaserState SimDriver::laser_state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // One clock reading serves both the advance and the current, so the fields describe a single
    // instant even while simulated time runs fast.
    const double now = clock_.now();
    model_.advance(now);
    LaserState state;
    state.current_on = model_.current_on();
    state.current_ma = model_.laser_current_ma(now);
    state.lock_engaged = model_.lock_engaged();
    state.lock_point_ma = model_.lock_point_ma();
    return state;
}

void SimDriver::set_locking_range(double below_ma, double above_ma) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.locking_range = {below_ma, above_ma};
}

double SimDriver::temperature() const {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.advance(clock_.now());
    return model_.temperature_c();
}

std::vector<Event> SimDriver::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.advance(clock_.now());
    return model_.log().events();
}

// ---- Answering commands --------------------------------------------------------------------

Response SimDriver::respond(const std::string& command) {
    // A restarting unit has no link.
    if (flash_.is_down()) return Response::drop();
    // This branch leaves before the clock is read, so commands in update mode do not advance the
    // model; it catches up in one step at the next normal command or test reading.
    if (flash_.update_mode()) return respond_in_flash_update_mode(command);
    // Stored for the handlers, which take no time argument. They all see the instant to which the
    // model was just advanced, however long the answer takes to build.
    now_ = clock_.now();
    model_.advance(now_);
    // RESET does not return here: the model is power-cycled first, then the command goes on to the
    // flash unit, which supplies the reply.
    if (command == "RESET") model_.power_cycle(now_);
    if (auto reply = flash_.respond(command)) {
        // A flash command may have changed the "UC" version, so the copy is refreshed after each
        // one; INFO and the SLAVE,EDGEPOS check then follow the new firmware.
        identity_.firmware = flash_.version("UC");
        return *reply;
    }
    if (auto reply = commands_.dispatch(command)) return *reply;
    return Response::unknown_command();
}

// The fault switch's update mode: the unit knows its identity only.
Response SimDriver::respond_in_update_mode(const std::string& command) {
    if (command == "info" || command == "INFO") return Response::line(info_text(true));
    if (command == "version" || command == "VER") return Response::line(version_text());
    return Response::unknown_command();
}

// Update mode entered through the flash protocol (IAP,1 or --update-mode): identity and the
// flash commands; the driver's own commands are unknown.
Response SimDriver::respond_in_flash_update_mode(const std::string& command) {
    // Both identity commands are matched before the flash unit sees the text, and INFO gets "IAP"
    // in place of the version number.
    if (command == "info" || command == "INFO") return Response::line(info_text(true));
    if (command == "version" || command == "VER") return Response::line(version_text());
    if (auto reply = flash_.respond(command)) {
        identity_.firmware = flash_.version("UC");
        return *reply;
    }
    return Response::unknown_command();
}

std::vector<Response> SimDriver::respond_raw(const char* data, size_t size, size_t* taken) {
    *taken = 0;
    // Outside an upload nothing is consumed: *taken stays 0 and the caller still has all the
    // bytes. During one, the flash unit sets how many it took.
    if (!flash_.receiving()) return {};
    return flash_.feed_raw(data, size, taken);
}

void SimDriver::add_action(const std::string& name, std::function<Response()> action) {
    commands_.add(name, [action](const CommandArgs& args) {
        // An action takes no arguments; given one, it answers as an unknown command, not with
        // "Invalid argument".
        return args.empty() ? action() : Response::unknown_command();
    });
}

void SimDriver::add_setting(const std::string& name, Getter get, Setter set) {
    commands_.add(name, [get, set](const CommandArgs& args) {
        // One name serves both directions: without arguments it answers the getter's text, with
        // arguments it runs the setter, whose non-empty result becomes the "ERR: " line.
        if (args.empty()) return Response::line(get());
        const std::string failure = set(args);
        return failure.empty() ? Response::ok() : Response::error(failure);
    });
}

void SimDriver::add_number(const std::string& name, double* field, double low, double high,
                           const std::map<std::string, double>& units, Getter get) {
    // The handler keeps the field's address, so the field must live as long as the command table.
    // The value is stored only after all checks, so a refused command leaves the old setting.
    add_setting(name, std::move(get), [field, low, high, units](const CommandArgs& args) {
        if (args.parts.size() != 1) return std::string("Invalid argument");
        const auto value = parse_quantity(args.parts[0], units);
        if (!value) return std::string("Invalid argument");
        // The limits are inclusive and apply after unit conversion: "0.3 A" for ISET becomes 300
        // and is refused against the limit of 250.
        if (*value < low || *value > high) return std::string("Value out of range");
        *field = *value;
        return std::string();
    });
}

void SimDriver::build_commands() {
    // Handlers that capture s by reference refer to the settings inside model_, not to this local
    // name, so they stay valid after this function returns.
    DriverSettings& s = model_.settings;

    // Identity and housekeeping, common to every unit of the maker.
    for (const char* name : {"info", "INFO"}) {
        add_action(name, [this] { return Response::line(info_text(false)); });
    }
    for (const char* name : {"version", "VER"}) {
        add_action(name, [this] { return Response::line(version_text()); });
    }
    // DEVNAME reads "ERR: Not set" while the unit has no name.
    commands_.add("DEVNAME", [this](const CommandArgs& args) {
        // Setting takes args.rest, not the split parts, because a name is free text.
        if (args.empty()) {
            return identity_.name.empty() ? Response::error("Not set")
                                          : Response::line(identity_.name);
        }
        const std::string failure = set_device_name(args.rest);
        return failure.empty() ? Response::ok() : Response::error(failure);
    });
    // RESET, REBOOT, IAP, FLASH and CRC belong to the flash unit (respond).

    // Temperatures and the TEC.
    add_action("TEMP",
               [this] { return Response::line(format("%.2f C", model_.board_temperature_c())); });
    add_action("TEC,TEMP",
               [this] { return Response::line(format("%.3f C", model_.temperature_c())); });
    add_action("TEC,ONOFF", [this] { return Response::line(on_off(model_.tec_on())); });
    add_action("TEC,ON", [this] {
        model_.set_tec(true, now_);
        return Response::ok();
    });
    add_action("TEC,OFF", [this] {
        model_.set_tec(false, now_);
        return Response::ok();
    });
    add_number("TSET", &s.tset_c, 10.0, 45.0, kTemperatureUnits,
               [&s] { return format("%.3f C", s.tset_c); });

    // Laser current, ramp and modulation.
    add_action("CURRENT", [this] {
        // With the current off the answer is the word OFF, not 0.000 mA, so a client has to expect
        // both forms.
        if (!model_.current_on()) return Response::line("OFF");
        return Response::line(format("%.3f mA", model_.laser_current_ma(now_)));
    });
    add_action("CURRENT,ONOFF", [this] { return Response::line(on_off(model_.current_on())); });
    add_action("CURRENT,ON", [this] {
        model_.set_current(true, now_);
        return Response::ok();
    });
    add_action("CURRENT,OFF", [this] {
        model_.set_current(false, now_);
        return Response::ok();
    });
    // Both names write the same field, so a value set through one is read back through the other.
    for (const char* name : {"ISET", "CURRENT,ISET"}) {
        add_number(name, &s.iset_ma, 0.0, 250.0, kCurrentUnits,
                   [&s] { return format("%.3f mA", s.iset_ma); });
    }
    add_number("CURRENT,BIAS", &s.bias_ma, 0.0, 100.0, kCurrentUnits,
               [&s] { return compact_number(s.bias_ma, 3) + " mA"; });
    add_number("RAMP,SPAN", &s.span, 0.0, 1.0, kPlainNumber,
               [&s] { return format("%.2f", s.span); });
    // The modulation mode is a short token, e.g. "N" (none) or a mode number.
    add_setting(
        "CURRENT,MOD", [&s] { return s.mod; },
        [&s](const CommandArgs& args) {
            // Accepts one argument of 1 to 8 letters or digits. The test takes unsigned char
            // because isalnum is undefined for negative values, which plain char can give for
            // bytes above 0x7f.
            if (args.parts.size() != 1 || args.parts[0].empty() || args.parts[0].size() > 8 ||
                !std::all_of(args.parts[0].begin(), args.parts[0].end(),
                             [](unsigned char c) { return std::isalnum(c) != 0; }))
                return std::string("Invalid argument");
            s.mod = args.parts[0];
            return std::string();
        });

    // Lock parameters.
    for (const char* name : {"SLAVE,THRESH", "SLAVE,TH"}) {
        add_number(name, &s.thresh, 0.0, 1.0, kPlainNumber,
                   [&s] { return format("%.2f", s.thresh); });
    }
    add_number("SLAVE,KP", &s.kp, -1000.0, 1000.0, kPlainNumber,
               [&s] { return format("%.2f", s.kp); });
    add_number("SLAVE,KI", &s.ki, -1000.0, 1000.0, kPlainNumber,
               [&s] { return format("%.2f", s.ki); });
    add_number("SLAVE,STEP", &s.step, -1000.0, 1000.0, kPlainNumber,
               [&s] { return format("%.2f", s.step); });
    add_setting(
        "SLAVE,INVERT", [&s] { return std::string(s.invert ? "1" : "0"); },
        [&s](const CommandArgs& args) {
            // A wrong argument count and a text that is no integer both end as an empty optional,
            // so one check covers them; 2 parses but is refused as well.
            const auto flag = args.parts.size() == 1 ? parse_integer(args.parts[0]) : std::nullopt;
            if (!flag || (*flag != 0 && *flag != 1)) return std::string("Invalid argument");
            s.invert = *flag == 1;
            return std::string();
        });
    // Edge positions exist from firmware 1.4.3 on; older firmware does not know the command.
    commands_.add("SLAVE,EDGEPOS", [this](const CommandArgs& args) {
        // Checked at each call and not at registration, so a version set by a test or an upload
        // takes effect at once, for reading and setting alike.
        if (!version_at_least(identity_.firmware, kEdgePosMinFirmware)) {
            return Response::unknown_command();
        }
        if (args.empty()) {
            const auto edges = model_.edge_positions();
            return Response::line(format("%.2f %.2f %.2f", edges.pos, edges.low, edges.high));
        }
        const std::string failure = set_edge_positions(args);
        return failure.empty() ? Response::ok() : Response::error(failure);
    });

    // Lock state and readings.
    add_action("SLAVE,STATUS", [this] { return Response::line(status_text()); });
    add_action("SLAVE,INITIAL", [this] {
        const auto& start = model_.lock_start();
        // The optional is empty as long as the model holds no data from a lock start.
        if (!start) return Response::error("No lock data");
        return Response::line(
            format("PD1:%.3f,PDL:%.3f,KPX:%.3f", start->pd1_v, start->pdl_v, start->kpx_ma));
    });
    add_action("SLAVE,SCAN", [this] { return scan_block(); });
    add_action("SLAVE,LOCK", [this] {
        if (!model_.start_lock(now_)) return Response::error("Laser current is off");
        return Response::ok();
    });
    commands_.add("SLAVE,UNLOCK", [this](const CommandArgs& args) {
        // Only a bare command or the exact word HOLD passes, so below, having any argument at all
        // means HOLD.
        if (!args.empty() && !(args.parts.size() == 1 && args.parts[0] == "HOLD")) {
            return Response::error("Invalid argument");
        }
        model_.unlock(now_, !args.empty());
        return Response::ok();
    });

    commands_.add("LOG,BACKLOG", [this](const CommandArgs& args) { return backlog(args); });
}

std::string SimDriver::info_text(bool update_mode) const {
    // With the default identity this gives "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042". Without a
    // name its blank is left out too, so no double blank appears.
    std::string text = identity_.type + " " + identity_.board + " " +
                       (update_mode ? std::string("IAP") : identity_.firmware) + " ";
    if (!identity_.name.empty()) text += identity_.name + " ";
    return text + identity_.serial;
}

std::string SimDriver::version_text() const {
    return flash_.version_text();
}

std::string SimDriver::status_text() {
    // The lock code is printed as at least four hex digits, so 10 reads 000A. The setpoint and the
    // photodiode voltage are both taken at now_.
    return format("LOCK:%04X,KPX:%.3f,PDV:%.3f,RELOCKS:%d",
                  static_cast<unsigned>(model_.lock_code()), model_.current_setpoint_ma(now_),
                  model_.photodiode_v(now_), model_.relock_count());
}

Response SimDriver::scan_block() {
    const std::vector<float> samples = model_.scan(scan_points_);
    // Each sample takes four bytes, so 1000 samples give a payload of 4000 bytes.
    std::string payload(samples.size() * 4, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t bits;
        // memcpy gives the float's bit pattern without breaking aliasing rules; the shifts below
        // then write it low byte first on any host.
        std::memcpy(&bits, &samples[i], 4);
        for (int b = 0; b < 4; ++b)
            payload[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return Response::block(payload);
}

Response SimDriver::backlog(const CommandArgs& args) {
    const auto window = args.parts.size() == 1 ? parse_integer(args.parts[0]) : std::nullopt;
    // The upper limit keeps the cast below from wrapping: 4294967296 would turn into a window of
    // 0.
    if (!window || *window < 0 || *window > 0xffffffffL) return Response::error("Invalid argument");
    const auto records = model_.log().backlog(now_, static_cast<unsigned>(*window));
    std::string text;
    for (size_t i = 0; i < records.size(); ++i) {
        // Records are separated by CR alone, and line() adds the only CR LF at the end, so a
        // client reading up to LF gets the whole backlog as one reply. Without records the reply
        // is an empty line.
        if (i) text += '\r';
        text += records[i];
    }
    return Response::line(text);
}

std::string SimDriver::set_device_name(const std::string& text) {
    std::string name = trim(text);
    // One pair of quotes is removed after trimming, so blanks inside them survive. The size check
    // keeps a lone quote from counting as both ends; it is refused further down. An empty pair
    // clears the name.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    // The limit counts bytes, not characters: 16 two-byte UTF-8 characters already fill it.
    if (name.size() > kMaxNameBytes) return "Name too long";
    if (!is_valid_utf8(name)) return "Invalid name";
    // As unsigned char, UTF-8 bytes from 0x80 up are not negative and pass the control character
    // test. CR and LF are refused, since they would break the reply line.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '"') return "Invalid name";
    }
    identity_.name = name;
    return {};
}

std::string SimDriver::set_edge_positions(const CommandArgs& args) {
    if (args.parts.size() != 3) return "Invalid argument";
    // Values are collected here first, so a bad third argument leaves the stored positions
    // unchanged.
    double values[3];
    for (int i = 0; i < 3; ++i) {
        const auto v = parse_number(args.parts[i]);
        if (!v) return "Invalid argument";
        if (*v < 0.0 || *v > 1.0) return "Value out of range";
        values[i] = *v;
    }
    // Equal bounds are allowed, and the position may lie outside them: 0.9, 0.2, 0.6 is accepted,
    // while 0.5, 0.7, 0.3 is refused.
    if (values[1] > values[2]) return "Lower bound above upper bound";
    DriverSettings& s = model_.settings;
    s.edge_pos = values[0];
    s.edge_low = values[1];
    s.edge_high = values[2];
    s.edges_set = true;
    return {};
}

}  // namespace sim
