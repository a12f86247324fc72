// topics: not built yet.
#include "local/topics.hpp"

#include "common/error.hpp"

namespace tavrin::local {

void run_topics(const Topics&, std::ostream&) {
    throw common::ToolError("topics is not available in this build yet");
}

} // namespace tavrin::local
