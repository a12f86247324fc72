// git queries.
#include "common/git.hpp"

#include "common/process.hpp"
#include "common/text.hpp"

#include <variant>

namespace tavrin::common {

namespace fs = std::filesystem;

std::string git_capture(const fs::path& directory,
                        const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
    ChildCommand git;
    git.program = "git";
    git.arguments = {"-C", directory.string()};
    git.arguments.insert(git.arguments.end(), args.begin(), args.end());
    git.errors = ChildOutput::Discard;
    const auto outcome = run_child(git, limit);
    // Without a status (e.g. children reaped automatically) success cannot be told from failure.
    const auto* done = std::get_if<ChildCompleted>(&outcome);
    if (done == nullptr || done->exit_code != 0) {
        return {};
    }
    return std::string(trim(lossy_utf8(done->stdout_text)));
}

} // namespace tavrin::common
