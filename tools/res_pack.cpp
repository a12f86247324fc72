// res-pack DESCRIPTION OUTPUT: writes a .res archive from an indented text description
// (see tests/support/res_builder.hpp for the format). "-" reads the description from stdin.
#include "support/res_builder.hpp"
#include "support/temp_dir.hpp"

#include <exception>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: res-pack DESCRIPTION OUTPUT\n";
        return 2;
    }
    try {
        const std::string input = argv[1];
        const std::string text =
            input == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {})
                         : tavrin::testing::read_file(input);
        const auto tree = tavrin::testing::parse_res_description(text);
        tavrin::testing::write_file(argv[2],
                                    tavrin::testing::encode_res(tavrin::testing::layout_res(tree)));
    } catch (const std::exception& e) {
        std::cerr << "res-pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
