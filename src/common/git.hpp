// Reading from a git repository by running git.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::common {

// Limit of one git query.
inline constexpr auto kGitTimeout = std::chrono::seconds{30};

// Runs `git -C directory args...` with empty input and stderr discarded, for at most `limit`
// (then git is terminated). Returns stdout (its first 8 MiB) decoded lossily and trimmed, or ""
// when git cannot start, fails or overruns.
std::string git_capture(const std::filesystem::path& directory,
                        const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = kGitTimeout);

// git_capture that says why it has no answer: git's first non-blank standard error line when it
// fails (e.g. "fatal: detected dubious ownership in repository at '/r'"), else its exit status,
// or that it could not start or did not finish in time. Blocking.
Result<std::string, std::string> git_query(const std::filesystem::path& directory,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit = kGitTimeout);

} // namespace tavrin::common
