// Writes the manual page and the three completion scripts into the directory given, at build
// time, from the same grammar the program parses with. With --readme, rewrites the README's two
// written parts (each between its two marker comments): the table of environment variables, from
// the environment tables, and the members of the --json objects, from their schemas.
#include "bin/tavrin_tools/completions.hpp"
#include "bin/tavrin_tools/json_reports.hpp"
#include "bin/tavrin_tools/man_page.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

namespace {

struct WrittenPart {
    std::string_view begin; // the line before the part starts with this
    std::string_view end;   // the line after it
    std::string (*render)();
    std::string_view what; // for the message when the markers are missing
};

constexpr WrittenPart kReadmeParts[] = {
    {"<!-- Written by tavrin-docs --readme README.md",
     "<!-- End of the written table. -->",
     &tavrin::cli::render_readme_environment,
     "environment table"},
    {"<!-- The members of the --json objects, written by tavrin-docs --readme README.md",
     "<!-- End of the written members. -->",
     &tavrin::cli::render_readme_json_members,
     "--json members"},
};

int rewrite_readme(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto readme = text.str();
    for (const auto& part : kReadmeParts) {
        const auto begin = readme.find(part.begin);
        const auto first = begin == std::string::npos ? begin : readme.find('\n', begin);
        const auto end = first == std::string::npos ? first : readme.find(part.end, first);
        if (end == std::string::npos) {
            std::cerr << "tavrin-docs: " << path.string() << " has no marked " << part.what << "\n";
            return 1;
        }
        readme.replace(first + 1, end - first - 1, part.render());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << readme;
    if (!out.flush()) {
        std::cerr << "tavrin-docs: cannot write " << path.string() << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--readme") {
        return rewrite_readme(argv[2]);
    }
    if (argc != 2) {
        std::cerr << "usage: tavrin-docs OUTPUT_DIR\n       tavrin-docs --readme README.md\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::pair<const char*, std::string> files[] = {
        {"tavrin-tools.1", tavrin::cli::render_man_page()},
        {"tavrin-tools.bash", tavrin::cli::render_completion_script("bash")},
        {"_tavrin-tools", tavrin::cli::render_completion_script("zsh")},
        {"tavrin-tools.fish", tavrin::cli::render_completion_script("fish")},
    };
    for (const auto& [name, text] : files) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::cerr << "tavrin-docs: cannot write " << (dir / name).string() << "\n";
            return 1;
        }
    }
    return 0;
}
