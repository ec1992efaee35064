#pragma once
// The instrument's own event log, as the backlog query reports it.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

struct Event {
    uint64_t id;
    double time;  // simulated seconds
    int code;     // 0 plain, 1 status, 2 notice, 3 warning, 4 error, 5 fault
    std::string message;
};

class EventLog {
public:
    explicit EventLog(size_t capacity = 500);

    // Appends an event. Times never run backwards: an earlier time is moved up to the last one.
    // Line breaks in the message become blanks, so a record stays on one line.
    void push(double time, int code, const std::string& message);

    // Records of the events at most window_s seconds old (all of them for 0), newest first,
    // each "H:M:S code message" with the age in whole seconds.
    std::vector<std::string> backlog(double now, unsigned window_s) const;

    std::vector<Event> events() const { return {events_.begin(), events_.end()}; }

    static std::string format_record(double age_s, int code, const std::string& message);

private:
    size_t capacity_;
    uint64_t next_id_ = 1;
    std::deque<Event> events_;
};

}  // namespace sim
