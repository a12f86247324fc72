// git queries.
#include "common/git.hpp"

#include "common/process.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <variant>

namespace tavrin::common {

namespace fs = std::filesystem;

// Runs git as a child process in a given directory and turns its outcome into trimmed text or a
// one-line reason. git_query does the work and tells apart a failed start, a timeout, success and
// a failing exit status; git_capture wraps it for callers that need no reason.
Result<std::string, std::string> git_query(const fs::path& directory,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
    ChildCommand git;
    git.program = "git";
    git.arguments = {"-C", directory.string()};
    git.arguments.insert(git.arguments.end(), args.begin(), args.end());
    const auto outcome = run_child(git, limit);
    if (const auto* failed = std::get_if<ChildStartFailed>(&outcome)) {
        return unexpected("git could not be started: " + failed->error);
    }
    if (std::holds_alternative<ChildTimedOut>(outcome)) {
        return unexpected("git did not finish within " + std::to_string(limit.count()) + " ms");
    }
    const auto& done = std::get<ChildCompleted>(outcome);
    if (done.exit_code == 0) {
        return std::string(trim(lossy_utf8(done.stdout_text)));
    }
    // git says why in its first line ("fatal: detected dubious ownership ...").
    const auto errors = lossy_utf8(done.stderr_text);
    for (std::size_t start = 0; start < errors.size();) {
        // The last line may lack a newline: find then gives npos, which min cuts to the text's
        // size. For "\nfatal: x\n" the first line is blank, so start moves to 1 and "fatal: x" is
        // returned.
        const auto end = std::min(errors.find('\n', start), errors.size());
        const auto line = trim(std::string_view(errors).substr(start, end - start));
        if (!line.empty()) {
            return unexpected(std::string(line));
        }
        start = end + 1;
    }
    return unexpected("git exited with status " + std::to_string(done.exit_code));
}

std::string git_capture(const fs::path& directory,
                        const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
    auto output = git_query(directory, args, limit);
    // The reason is dropped, so a failure and a success without output look the same to the
    // caller.
    return output ? std::move(*output) : std::string();
}

} // namespace tavrin::common
