// Runs a program to completion for a test, feeding stdin and capturing both output streams.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

struct RunResult {
    int status = -1; // exit status; 128 + signal number when killed by a signal
    std::string out; // standard output
    std::string err; // standard error
    bool timed_out = false;
};

struct RunOptions {
    // Variables to set (a value) or remove (nullopt); the rest of the environment is inherited.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> stdin_data; // nullopt: stdin is /dev/null
    std::filesystem::path cwd;
    std::chrono::milliseconds timeout{60000}; // the child is killed when it passes
    bool close_stdout_early = false;          // close our read end after the first bytes
};

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// This process's environment ("NAME=value" entries) with `changes` applied as RunOptions::env.
std::vector<std::string>
environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Removes, in `options`, the variables that send a web request through a proxy (and
// REQUEST_METHOD, which decides whether HTTP_PROXY counts): requests go straight to the stubs.
void clear_proxy_environment(RunOptions& options);

// clear_proxy_environment, and removes the credentials and the CA bundle a request could carry
// or trust (GITHUB_TOKEN, GH_TOKEN, SLSKD_API_KEY, TAVRIN_CA_BUNDLE): a test sets those it wants.
void clear_web_environment(RunOptions& options);

// Starts `argv` (looked up on PATH) with `env` applied as RunOptions::env, `actions` and SIGPIPE
// at its default, and sets `pid`. The operating system's error; 0 when it started.
int spawn_program(pid_t& pid,
                  const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env,
                  const posix_spawn_file_actions_t& actions);

// Runs the built tavrin-tools binary with `args`.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

std::filesystem::path tool_path();
std::filesystem::path source_dir();
std::filesystem::path fakes_dir();

} // namespace tavrin::testing
