/*
 * Models a wavemeter from a few settings, with the simulated clock moving the reading. Setters
 * change these under mutex_, and no result is cached, so the next reading or camera line is
 * computed from the current values. The public getters take the lock and call the _locked helpers;
 * the command handlers call the same helpers directly, so respond() needs mutex_ held on entry.
 * The constructor fills the command table that respond() looks up.
 */
#include "sim/wavemeter_sim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sim/text_util.h"

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Fringe period on the camera (pixels) and free spectral range (THz) of each etalon: the thin
// ones give coarse, unambiguous fringes, the thick ones fine resolution.
constexpr double kFringePeriodPx[SimWavemeter::kEtalons] = {64.0, 37.0, 21.0, 12.0};
constexpr double kFreeSpectralRangeThz[SimWavemeter::kEtalons] = {10.0, 1.0, 0.1, 0.01};
constexpr double kWanderPeriodS = 60.0;
// Camera line: dark level and the fringe height at full signal, in 8-bit counts. 127 counts
// are the camera's full scale, so a healthy reading stays below it.
constexpr double kDarkCounts = 6.0;
// With the dark level added, the brightest possible sample is 6 + 100 = 106 counts.
constexpr double kFringeCounts = 100.0;

}  // namespace

SimWavemeter::SimWavemeter() {
    build_commands();
}

// ---- Test controls -------------------------------------------------------------------------

void SimWavemeter::set_frequency(double thz) {
    // Written as a negated test so that NaN, for which thz > 0 is false, is refused as well.
    if (!(thz > 0)) throw std::invalid_argument("frequency must be positive");
    std::lock_guard<std::mutex> lock(mutex_);
    frequency_thz_ = thz;
}

void SimWavemeter::set_wander(double thz) {
    if (!(thz >= 0)) throw std::invalid_argument("wander must be >= 0");
    std::lock_guard<std::mutex> lock(mutex_);
    wander_thz_ = thz;
}

void SimWavemeter::set_light(double level) {
    std::lock_guard<std::mutex> lock(mutex_);
    light_ = std::clamp(level, 0.0, 1.0);
}

void SimWavemeter::set_valid(bool valid) {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = valid;
}

void SimWavemeter::set_image_points(int n) {
    if (n < 0) throw std::invalid_argument("image points must be >= 0");
    std::lock_guard<std::mutex> lock(mutex_);
    image_points_ = n;
}

void SimWavemeter::set_time_scale(double s) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_.set_scale(s);
}

void SimWavemeter::set_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.name = name;
}

double SimWavemeter::frequency() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frequency_locked();
}

int SimWavemeter::exposure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exposure_locked();
}

std::string SimWavemeter::image(int etalon) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_locked(etalon);
}

// ---- The unit's behaviour --------------------------------------------------------------------

double SimWavemeter::frequency_locked() const {
    if (!valid_) return std::numeric_limits<double>::quiet_NaN();
    // wander_thz_ is peak to peak, hence the half: with the default settings the reading is
    // 384.230486 THz when the clock stands at 15 s, a quarter of the period.
    return frequency_thz_ + 0.5 * wander_thz_ * std::sin(2 * kPi * clock_.now() / kWanderPeriodS);
}

// The automatic exposure lengthens as the light fades, up to its ceiling.
int SimWavemeter::exposure_locked() const {
    // Darkness is settled first to avoid dividing by zero. Otherwise half light gives 150 / 0.5 =
    // 300, and light of 0.2 wants 750 and gets the ceiling of 500.
    if (light_ <= 0) return kMaxExposure;
    const double wanted = kNominalExposure / light_;
    return static_cast<int>(std::lround(std::min(wanted, double(kMaxExposure))));
}

std::string SimWavemeter::image_locked(int etalon) const {
    // Once the exposure is at its ceiling the fringes fade with the light.
    const double signal = std::min(1.0, light_ * exposure_locked() / kNominalExposure);
    // frequency_locked() gives NaN while valid_ is false, so the set frequency is used instead to
    // keep the phase finite.
    const double f = valid_ ? frequency_locked() : frequency_thz_;
    // Only the fraction of a free spectral range counts. At 384.230484 THz the 10 THz etalon is at
    // 38.4230484 ranges, so its phase is 0.4230484 of a turn; moving by a whole range gives the
    // same fringes.
    const double phase = 2 * kPi * std::fmod(f / kFreeSpectralRangeThz[etalon], 1.0);
    const double centre = 0.5 * image_points_;
    // With 512 points the bell-shaped envelope has its centre at 256 and a width of about 171.
    // With 0 points the width is 0, but the loop that divides by it does not run.
    const double width = image_points_ / 3.0;
    std::string line(static_cast<size_t>(image_points_), '\0');
    for (int k = 0; k < image_points_; ++k) {
        const double envelope = std::exp(-0.5 * std::pow((k - centre) / width, 2));
        const double fringe = 0.55 + 0.45 * std::cos(2 * kPi * k / kFringePeriodPx[etalon] + phase);
        // Without a valid evaluation the camera sees stray light only: no fringes.
        const double counts =
            kDarkCounts + kFringeCounts * signal * envelope * (valid_ ? fringe : 0.3);
        line[static_cast<size_t>(k)] =
            static_cast<char>(static_cast<unsigned char>(std::clamp(std::lround(counts), 0L, 255L)));
    }
    return line;
}

std::string SimWavemeter::info_text() const {
    std::string text = identity_.type + " " + identity_.board + " " + identity_.firmware + " ";
    if (!identity_.name.empty()) text += identity_.name + " ";
    return text + identity_.serial;
}

Response SimWavemeter::respond(const std::string& command) {
    if (auto reply = commands_.dispatch(command)) return *reply;
    return Response::unknown_command();
}

void SimWavemeter::build_commands() {
    // Wraps a command that takes no arguments; given some, it is answered as unknown. The inner
    // lambda keeps its own copy of answer, because the table outlives this call.
    const auto action = [this](const std::string& name, std::function<Response()> answer) {
        commands_.add(name, [answer](const CommandArgs& args) {
            return args.empty() ? answer() : Response::unknown_command();
        });
    };
    for (const char* name : {"info", "INFO"}) {
        action(name, [this] { return Response::line(info_text()); });
    }
    for (const char* name : {"version", "VER"}) {
        action(name, [this] { return Response::line("UC: " + identity_.firmware); });
    }
    commands_.add("DEVNAME", [this](const CommandArgs& args) {
        if (args.empty()) {
            return identity_.name.empty() ? Response::error("Not set")
                                          : Response::line(identity_.name);
        }
        const std::string name = trim(args.rest);
        // The limit is 32 bytes, not characters, so letters that take several bytes use it up
        // faster.
        if (name.size() > 32 || !is_valid_utf8(name)) return Response::error("Invalid argument");
        identity_.name = name;
        return Response::ok();
    });
    // NaN prints as "nan", as the unit's own printf does.
    action("WAVE,THZ", [this] { return Response::line(format("%.6f THz", frequency_locked())); });
    action("CAM,EXP", [this] { return Response::line(format("%d", exposure_locked())); });
    commands_.add("MEAS,IMG", [this](const CommandArgs& args) {
        const auto etalon = args.parts.size() == 1 ? parse_integer(args.parts[0]) : std::nullopt;
        if (!etalon) return Response::error("Invalid argument");
        // This check also protects image_locked(), which indexes its tables with the etalon as
        // given, and it makes the narrowing to int below lossless.
        if (*etalon < 0 || *etalon >= kEtalons) return Response::error("Value out of range");
        return Response::block(image_locked(static_cast<int>(*etalon)));
    });
}

}  // namespace sim
