/*
 * Finds the handler for a line by exact match, then by ever shorter prefixes cut at commas.
 */
#include "sim/command_table.h"

#include "sim/text_util.h"

namespace sim {

void CommandTable::add(const std::string& name, CommandHandler handler) {
    handlers_[name] = std::move(handler);
}

std::optional<Response> CommandTable::dispatch(const std::string& line) const {
    if (auto whole = handlers_.find(line); whole != handlers_.end()) {
        return whole->second(CommandArgs{});
    }
    for (size_t comma = line.rfind(','); comma != std::string::npos;
         comma = comma == 0 ? std::string::npos : line.rfind(',', comma - 1)) {
        // With only "A,B" registered, "A,B,1,2" fails at "A,B,1", then matches and leaves "1,2" as
        // rest.
        auto it = handlers_.find(line.substr(0, comma));
        if (it == handlers_.end()) continue;
        CommandArgs args;
        args.rest = line.substr(comma + 1);
        args.parts = split(args.rest, ',');
        return it->second(args);
    }
    return std::nullopt;
}

}  // namespace sim
