/*
 * Checks how a program file is located: find_program searches a PATH string given as an argument,
 * and this_program tries a self link first and then the name the process was started by. Both
 * tests build small trees in a TempDir and compare the result with the exact path expected there.
 */
#include "common/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::common {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FindProgram, FirstExecutableRegularFileOnThePath) {
    TempDir dir;
    testing::write_file(dir / "a/tool", "#!/bin/sh\n");
    testing::write_file(dir / "b/tool", "#!/bin/sh\n");
    ::chmod((dir / "a/tool").c_str(), 0644);
    ::chmod((dir / "b/tool").c_str(), 0755);
    // A directory normally carries execute bits too, so a check of permissions alone would accept
    // this one.
    fs::create_directories(dir / "c/tool");
    // The search meets a directory in c, a file with mode 0644 in a, then the 0755 file in b, so
    // two matches by name must be passed over.
    const std::string path =
        (dir / "c").string() + ":" + (dir / "a").string() + ":" + (dir / "b").string();
    EXPECT_EQ(find_program("tool", path.c_str()), dir / "b/tool");
    EXPECT_EQ(find_program("other", path.c_str()), std::nullopt);
}

// Issue 20: where /proc/self/exe names no file (no /proc, or the file was replaced after the
// start), the program name the process was started by is found as a shell found it.
TEST(ThisProgram, SelfLinkWhileItsFileExistsElseTheProgramName) {
    TempDir dir;
    const auto exe = dir / "bin/tool";
    testing::write_file(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    const auto live = dir / "live";
    const auto replaced = dir / "replaced";
    fs::create_symlink(exe, live);
    // The link dangles, because its target text ends in " (deleted)" and no such file exists;
    // Linux shows /proc/self/exe this way after the file is unlinked.
    fs::create_symlink(exe.string() + " (deleted)", replaced);
    const auto no_proc = dir / "no-such-link";
    const std::string path = "/nonexistent:" + (dir / "bin").string();

    const auto cwd = fs::current_path();
    // The relative names in the cases resolve against the working directory.
    fs::current_path(dir.path());
    struct Case {
        const char* name;
        fs::path self_link;
        std::string argv0;
        const char* path_variable;
        std::optional<fs::path> want;
    };
    // fs::path compares by its elements, so "./bin/../bin/tool" equals exe only if the result
    // comes back absolute and normalised.
    const Case cases[] = {
        {"live link", live, "whatever", nullptr, exe},
        {"replaced, absolute name", replaced, exe.string(), nullptr, exe},
        {"no /proc, relative name", no_proc, "./bin/../bin/tool", nullptr, exe},
        {"no /proc, name on PATH", no_proc, "tool", path.c_str(), exe},
        {"no /proc, name not on PATH", no_proc, "tool", "/nonexistent", std::nullopt},
        {"no /proc, missing file", no_proc, "bin/missing", nullptr, std::nullopt},
        {"no /proc, no name", no_proc, "", path.c_str(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(this_program(c.self_link, c.argv0, c.path_variable), c.want);
    }
    // The working directory belongs to the whole process, so later tests would otherwise start
    // inside the temporary tree.
    fs::current_path(cwd);
}

} // namespace
} // namespace tavrin::common
