// topics: lists or reopens conversation threads of the history database.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tavrin::local {

struct Topics {
    std::string action;
    std::string topic;
    std::string message;
    std::uint64_t limit = 30;
};

// Blocking; throws ToolError on failure.
void run_topics(const Topics& args, std::ostream& out);

} // namespace tavrin::local
