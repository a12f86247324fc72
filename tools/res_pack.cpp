// res-pack DESCRIPTION OUTPUT: writes a .res archive from an indented text description
// (see tools/res_archive/writer.hpp for the format). "-" reads the description from stdin.
#include "res_archive/writer.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::string read_description(const std::string& path) {
    // The name "-" is tested before any open, so a file really called "-" has to be given as
    // "./-".
    if (path == "-") {
        return {std::istreambuf_iterator<char>(std::cin), {}};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_archive(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the one test below catches a failed open, write
    // or final flush.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

int main(int argc, char** argv) {
    // argv[0] counts too, so two operands make argc 3. Wrong usage exits with 2, a failed run with
    // 1.
    if (argc != 3) {
        std::cerr << "usage: res-pack DESCRIPTION OUTPUT\n";
        return 2;
    }
    try {
        namespace res = tavrin::res_archive;
        const auto tree = res::parse_res_description(read_description(argv[1]));
        // The archive is fully encoded before write_archive opens and truncates OUTPUT, so a
        // malformed description throws while an existing file is still intact.
        write_archive(argv[2], res::encode_res(res::layout_res(tree)));
    } catch (const std::exception& e) {
        std::cerr << "res-pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
