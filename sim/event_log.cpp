/*
 * Keeps a bounded list of events in time order and formats them as text records. push() never
 * stores a time earlier than the last one, and backlog() relies on that to stop at the first event
 * outside the window. When the list is full, the oldest event goes.
 */
#include "sim/event_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

EventLog::EventLog(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void EventLog::push(double time, int code, const std::string& message) {
    if (!events_.empty()) time = std::max(time, events_.back().time);
    std::string clean = message;
    std::replace(clean.begin(), clean.end(), '\r', ' ');
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    events_.push_back({next_id_++, time, code, std::move(clean)});
    if (events_.size() > capacity_) events_.pop_front();
}

std::vector<std::string> EventLog::backlog(double now, unsigned window_s) const {
    std::vector<std::string> records;
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        // The age is cut to whole seconds before the comparison, so an event 10.9 s old still
        // falls within a window of 10.
        const double age = std::max(0.0, std::floor(now - it->time));
        if (window_s != 0 && age > window_s) break;  // older ones are older still
        records.push_back(format_record(age, it->code, it->message));
    }
    return records;
}

std::string EventLog::format_record(double age_s, int code, const std::string& message) {
    const auto age = static_cast<unsigned long long>(std::max(0.0, std::floor(age_s)));
    char head[64];
    // Hours are not wrapped into days. An age of 3725 s prints as 1:02:05.
    std::snprintf(head, sizeof head, "%llu:%02llu:%02llu %d ", age / 3600, (age / 60) % 60,
                  age % 60, code);
    return head + message;
}

}  // namespace sim
