/*
 * Gives each test a private scratch directory and small helpers to write and read files as raw
 * bytes. The constructor creates the directory on disk, so a TempDir that exists has a real path,
 * and the destructor deletes the tree unless the running test has failed.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavrin::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-test-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so path_ can only be taken from it after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (::testing::Test::HasFailure()) {
        std::cerr << "kept test directory " << path_ << "\n";
        return;
    }
    std::error_code ignored;
    // Make unreadable directories removable again before deleting the tree.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator();
         it.increment(ignored)) {
        // is_directory follows links, so without the symlink test a link could change the
        // permissions of a directory outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(),
                                         std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add,
                                         ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing file gives the same empty string as an empty one.
    s << in.rdbuf();
    return s.str();
}

} // namespace tavrin::testing
