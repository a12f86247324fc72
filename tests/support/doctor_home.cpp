// A home directory and PATH that doctor finds healthy.
#include "support/doctor_home.hpp"

#include "common/settings.hpp"
#include "support/temp_dir.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::testing {

namespace fs = std::filesystem;

namespace {

void executable(const fs::path& path, const std::string& script) {
    write_file(path, script);
    fs::permissions(path, fs::perms::owner_all);
}

void git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git",
                                  "-C",
                                  repo.string(),
                                  "-c",
                                  "user.name=Doctor Test",
                                  "-c",
                                  "user.email=doctor@test.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    const auto run = run_process(argv, options);
    if (run.status != 0) {
        throw std::runtime_error("git failed: " + run.err);
    }
}

} // namespace

RunOptions healthy_doctor_home(const fs::path& root) {
    const auto home = root / "home";
    write_file(home / ".tavrin-agent/history.db", "");
    const auto repo = home / "tavrin-agent";
    write_file(repo / "Cargo.toml", "[package]\n");
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"add", "Cargo.toml"});
    git(repo, {"commit", "-q", "-m", "start"});
    executable(home / "kesmal-dorune-mcp/target/release/kesmal-dorune-mcp", "#!/bin/sh\nexit 0\n");
    // -G answers as a configured client would (the alias is $4); a login ($5 the host) works.
    executable(root / "bin/ssh",
               "#!/bin/sh\n"
               "if [ \"$1\" = -G ]; then printf 'user op\\nhostname %s.lan\\nport 22\\n' \"$4\";"
               " exit 0; fi\n"
               "printf '%s\\n' \"$*\" >> \"" +
                   (root / "ssh.log").string() + "\"\n");
    executable(root / "bin/tavrin-send", "#!/bin/sh\nexit 0\n");

    RunOptions options;
    options.env = {
        {"HOME", home.string()},
        {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
        {"TAVRIN_DATA_DIR", std::nullopt},
        {"TAVRIN_HISTORY_DB", (home / ".tavrin-agent/history.db").string()},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
    };
    clear_web_environment(options);
    // Every setting compiled in.
    for (const auto& setting : common::settings_table()) {
        options.env[std::string(setting.name)] = std::nullopt;
        if (!setting.alias.empty()) {
            options.env[std::string(setting.alias)] = std::nullopt;
        }
    }
    return options;
}

} // namespace tavrin::testing
