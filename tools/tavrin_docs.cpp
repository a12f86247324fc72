// Writes the manual page and the three completion scripts into the directory given, at build
// time, from the same grammar the program parses with.
#include "bin/tavrin_tools/completions.hpp"
#include "bin/tavrin_tools/man_page.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavrin-docs OUTPUT_DIR\n";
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
