// The command-line grammar on any argument vector (the input split at NUL bytes): it never throws,
// and every help or usage text is valid UTF-8 with the status and stream that belong to it.
#include "bin/tavrin_tools/parse.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    using fuzz::require;
    const auto input = fuzz::as_text(data, size);
    std::vector<std::string> args{"tavrin-tools"};
    if (size != 0) {
        for (auto& word : fuzz::split(input, '\0')) {
            args.push_back(std::move(word));
        }
    }
    const auto parsed = cli::parse_cli(args);
    if (const auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
        require(exit->status == 0 || exit->status == 2, "a parse exit has status 0 or 2", input);
        require(exit->to_stderr == (exit->status == 2),
                "usage errors go to stderr, help to stdout",
                input);
        require(!exit->text.empty() && exit->text.back() == '\n', "the text ends a line", input);
        require(common::is_valid_utf8(exit->text), "the text is valid UTF-8", input);
        if (exit->status == 2 && args.size() > 1) {
            require(exit->text.starts_with("error: ") &&
                        exit->text.find("\nUsage: tavrin-tools") != std::string::npos,
                    "a usage error names the problem and shows the usage",
                    input);
        }
        return 0;
    }
    // A successful parse names a subcommand of the grammar.
    bool known = false;
    for (const auto& arg : args) {
        for (const auto& sub : cli::grammar()) {
            known = known || arg == sub.name;
        }
    }
    require(known, "a parsed command line names a subcommand", input);
    return 0;
}
