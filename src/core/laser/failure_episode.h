#pragma once
// A failure that can repeat many times a second (a driver that stopped answering, a report the
// window cannot use): it is logged in full when it begins and once when it ends, and quietly
// in between. One owner thread.
class FailureEpisode {
public:
    // true when this failure begins an episode: log it in full.
    bool begin() {
        if (active_) return false;
        active_ = true;
        return true;
    }
    // true when an episode has just ended: say so once.
    bool end() {
        if (!active_) return false;
        active_ = false;
        return true;
    }
    bool active() const { return active_; }

private:
    bool active_ = false;
};
