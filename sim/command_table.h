#pragma once
// Maps command words ("SLAVE,KP") to handlers and finds the handler for a command line.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/response.h"

namespace sim {

struct CommandArgs {
    std::vector<std::string> parts;  // the comma-separated pieces after the command words
    std::string rest;                // the raw text after the command words and their comma

    bool empty() const { return parts.empty(); }
};

using CommandHandler = std::function<Response(const CommandArgs&)>;

class CommandTable {
public:
    // Registers a handler under its command words, e.g. "TEC,ONOFF". Words are case-sensitive.
    void add(const std::string& name, CommandHandler handler);

    // Runs the handler with the longest command words that the line starts with (followed by
    // the end of the line or a comma). No handler: nullopt.
    std::optional<Response> dispatch(const std::string& line) const;

private:
    std::map<std::string, CommandHandler> handlers_;
};

}  // namespace sim
