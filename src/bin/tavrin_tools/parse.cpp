// A small table-driven parser whose help and error texts are part of the program's interface.
#include "bin/tavrin_tools/parse.hpp"

#include "bin/tavrin_tools/help.hpp"
#include "bin/tavrin_tools/version.hpp"
#include "common/text.hpp"
#include "common/wait_limit.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tavrin::cli {

namespace {

// Parses an unsigned 64-bit decimal with an optional leading '+'; the failure text names why.
std::variant<std::uint64_t, std::string_view> parse_count(std::string_view word) {
    // The empty word gets its own message and must leave here, as front() below needs at least one
    // character.
    if (word.empty()) {
        return std::string_view("cannot parse integer from empty string");
    }
    std::string_view digits = word;
    // One plus sign at most: "+5" reads as 5, while "+" alone, "++5" and "-5" all fail as an
    // invalid digit.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::string_view("invalid digit found in string");
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::string_view("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum never wraps. With value at 1844674407370955161 a
        // next digit 5 still fits, giving exactly UINT64_MAX, and a 6 does not.
        if (value > (UINT64_MAX - digit) / 10) {
            // The scan goes on after an overflow, so a bad character further along is still
            // reported as an invalid digit, ahead of the size.
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        return std::string_view("number too large to fit in target type");
    }
    return value;
}

} // namespace

// Replaces a value already stored under `id`; refusing repeats is the parser's job, through has().
void ArgValues::set(std::string_view id, std::string value) {
    values_[id] = std::move(value);
}

// Unlike contains(), this leaves taken_ alone, so the parser can look for repeats and gaps without
// marking an argument as read.
bool ArgValues::has(std::string_view id) const {
    return values_.contains(id);
}

// Meant for arguments that are required or have a default. A missing value here is a mismatch
// between a row and its reader, not a user error, hence the logic_error.
std::string ArgValues::take(std::string_view id) {
    auto value = take_optional(id);
    if (!value) {
        throw std::logic_error("no value for the argument '" + std::string(id) + "'");
    }
    return std::move(*value);
}

std::optional<std::string> ArgValues::take_optional(std::string_view id) {
    // Marked before the lookup, so an optional argument that was not given also counts as read.
    taken_.insert(id);
    const auto it = values_.find(id);
    if (it == values_.end()) {
        return std::nullopt;
    }
    // The string is moved out but its entry stays in the map: has() still answers true, and a
    // second take of the same id must not rely on the text.
    return std::move(it->second);
}

std::uint64_t ArgValues::take_count(std::string_view id) {
    // The temporary string may die after this line, as the result holds a number or a view of a
    // literal, never a view of the input.
    const auto parsed = parse_count(take(id));
    if (const auto* value = std::get_if<std::uint64_t>(&parsed)) {
        return *value;
    }
    throw std::logic_error("the argument '" + std::string(id) + "' is not a count");
}

// Marks the argument as read and asks only for its presence, which is all a plain flag carries.
bool ArgValues::contains(std::string_view id) {
    taken_.insert(id);
    return values_.contains(id);
}

namespace {

// Usage errors end with status 2. `sub` is null while no subcommand is known yet.
ParseExit usage_error(const SubcommandSpec* sub, const std::string& message) {
    return {2,
            "error: " + message + "\n\n" + usage_line(sub) +
                "\n\nFor more information, try '--help'.\n",
            true};
}

std::string quoted_word(const std::string& word) {
    return "'" + common::lossy_utf8(word) + "'";
}

// A lone "-" is not an option, so it can be a value or a positional; "-5" and "--" both count as
// options here.
bool looks_like_option(std::string_view word) {
    return word.starts_with("-") && word.size() > 1;
}

// The global word `word` names at the top level (`sub` null) or after the subcommand `sub`; an
// option that takes a value also as "--name=value".
const GlobalOption* global_word(std::string_view word, const SubcommandSpec* sub) {
    for (const auto& option : kGlobalOptions) {
        // Each level has its own switch in the table, so an option can be accepted at the top
        // level and refused after a subcommand, or the reverse.
        if (sub == nullptr ? !option.top_level : !option.every_level) {
            continue;
        }
        if (word == option.name || (!option.short_name.empty() && word == option.short_name)) {
            return &option;
        }
        // The '=' must follow the name directly: "--timeout=5" matches, "--timeouts" does not.
        if (!option.value_name.empty() && word.starts_with(option.name) &&
            word.substr(option.name.size()).starts_with('=')) {
            return &option;
        }
    }
    return nullptr;
}

// The long options a level accepts, for typo hints: the row's own, then the global ones.
std::vector<std::string> long_options(const SubcommandSpec* sub) {
    std::vector<std::string> names;
    if (sub != nullptr) {
        for (const auto& arg : sub->args) {
            if (arg.form == ArgForm::Option) {
                names.push_back("--" + std::string(arg.id));
            }
        }
    }
    for (const auto& option : kGlobalOptions) {
        // The table also holds the help command, a bare word; the dash test keeps it out of the
        // option hints.
        if (option.name.starts_with("--") &&
            (sub == nullptr ? option.top_level : option.every_level)) {
            names.emplace_back(option.name);
        }
    }
    return names;
}

// "\n  tip: a similar <kind> exists: '<word>'" when `word` looks like a typo of a candidate.
std::string similar_tip(std::string_view kind,
                        std::string_view word,
                        const std::vector<std::string>& candidates) {
    std::vector<std::string_view> views(candidates.begin(), candidates.end());
    const auto similar = similar_word(word, views);
    if (!similar) {
        return {};
    }
    return "\n  tip: a similar " + std::string(kind) + " exists: '" + std::string(*similar) + "'";
}

ParseExit unexpected_argument(const SubcommandSpec* sub, const std::string& word) {
    std::string message = "unexpected argument " + quoted_word(word) + " found";
    if (word.starts_with("-")) {
        const auto shown = common::lossy_utf8(word);
        message += "\n\n  tip: to pass '" + shown + "' as a value, use '-- " + shown + "'";
    }
    // The name is cut at '=' so that the value does not add to the edit distance; without '=' the
    // whole word is compared.
    if (word.starts_with("--") && common::is_valid_utf8(word)) {
        const std::string_view name = std::string_view(word).substr(0, word.find('='));
        message += similar_tip("argument", name, long_options(sub));
    }
    return usage_error(sub, message);
}

ParseExit unrecognized_subcommand(const std::string& word) {
    std::string message = "unrecognized subcommand " + quoted_word(word);
    if (common::is_valid_utf8(word)) {
        std::vector<std::string> names;
        for (const auto& sub : grammar()) {
            names.emplace_back(sub.name);
        }
        names.emplace_back(global_option(GlobalAction::HelpCommand).name);
        const auto tip = similar_tip("subcommand", word, names);
        if (!tip.empty()) {
            // The tip begins with its own newline, so this one leaves a blank line before it. In
            // unexpected_argument it directly follows another tip and needs none.
            message += "\n" + tip;
        }
    }
    return usage_error(nullptr, message);
}

// The result points into the grammar table, and SubcommandParser keeps a reference to that row.
const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const auto& sub : grammar()) {
        if (sub.name == name) {
            return &sub;
        }
    }
    return nullptr;
}

// "help", "help help" and "help SUBCOMMAND"; `words` starts with "help".
ParseExit help_command(std::span<const std::string> words) {
    // The size test comes first, as words[1] exists only with two or more words. Words after the
    // second are not looked at.
    if (words.size() == 1 || words[1] == words[0]) {
        return {0, render_help(), false};
    }
    // Covers "help --help", which would otherwise be looked up as a subcommand name.
    if (const auto* global = global_word(words[1], nullptr);
        global != nullptr && global->action == GlobalAction::Help) {
        return {0, render_help(), false};
    }
    const auto* sub = find_subcommand(words[1]);
    if (sub == nullptr) {
        return unrecognized_subcommand(words[1]);
    }
    return {0, render_help(*sub), false};
}

// What a global option prints, at the top level (`sub` null) or after a subcommand.
ParseExit global_exit(const GlobalOption& option, const SubcommandSpec* sub) {
    // Only Version is told apart and any other action ends in help, so a new action that prints
    // something else needs its own case here.
    if (option.action == GlobalAction::Version) {
        return {0, std::string(version_line()) + "\n", false};
    }
    return {0, sub != nullptr ? render_help(*sub) : render_help(), false};
}

// The words after a subcommand's name, read one at a time against its row.
class SubcommandParser {
public:
    // Copies neither the row nor the words, so both must outlive the parser; positionals_ points
    // into the row's args.
    SubcommandParser(const SubcommandSpec& sub, std::span<const std::string> words)
        : sub_(sub), words_(words) {
        for (const auto& arg : sub.args) {
            if (arg.form == ArgForm::Positional) {
                positionals_.push_back(&arg);
            }
        }
    }

    // Call once per object: the run uses up the words and moves the warning out. Words are read in
    // order and the first error ends the parse, so a help option wins over any mistake after it.
    std::variant<Cli, ParseExit> parse() {
        while (next_ < words_.size()) {
            if (auto exit = read_word()) {
                return *std::move(exit);
            }
        }
        // Runs after the last word and before build(), which needs the defaults in place. A help
        // option therefore works even when required arguments are missing.
        if (auto exit = apply_defaults()) {
            return *std::move(exit);
        }
        return Cli{sub_.build(values_), exit_status_, timeout_, verbose_, std::move(warning_)};
    }

private:
    // Each step either goes on (nothing) or ends the parse with help or a usage error.
    using Step = std::optional<ParseExit>;

    ParseExit error(const std::string& message) const { return usage_error(&sub_, message); }

    Step read_word() {
        // next_ moves on before the word is handled, so set_global and parse_long_option find a
        // separate value at words_[next_].
        const std::string& word = words_[next_++];
        if (!options_ended_) {
            // Only the first "--" is a separator; a second one is stored as a positional.
            if (word == "--") {
                options_ended_ = true;
                return std::nullopt;
            }
            // Global words are tried before the row's own options, so a row option with the same
            // name would never be reached.
            if (const auto* global = global_word(word, &sub_)) {
                if (ends_command_line(global->action)) {
                    return global_exit(*global, &sub_);
                }
                return set_global(*global, word);
            }
            if (word.starts_with("--")) {
                return parse_long_option(word);
            }
            // Refuses single-dash words that are not global options, so a positional such as "-5"
            // has to come after "--".
            if (looks_like_option(word)) {
                return unexpected_argument(&sub_, word);
            }
        }
        if (next_positional_ >= positionals_.size()) {
            return unexpected_argument(&sub_, word);
        }
        return store_value(*positionals_[next_positional_++], word);
    }

    // A global option that sets something for the run: --exit-status, --timeout[=]SECONDS,
    // -v/--verbose.
    Step set_global(const GlobalOption& option, const std::string& word) {
        // This option and Verbose only switch something on and may be repeated, unlike the time
        // limit below.
        if (option.action == GlobalAction::ExitStatus) {
            exit_status_ = true;
            return std::nullopt;
        }
        if (option.action == GlobalAction::Verbose) {
            verbose_ = true;
            return std::nullopt;
        }
        const auto shown =
            "'" + std::string(option.name) + " <" + std::string(option.value_name) + ">'";
        if (timeout_) {
            return error("the argument " + shown + " cannot be used multiple times");
        }
        std::string value;
        // global_word has matched the word, so anything longer than the name is "=value", and the
        // extra 1 skips the '='. "--timeout=5" gives "5", and "--timeout=" gives an empty text for
        // the parser below to judge.
        if (word.size() > option.name.size()) {
            value = word.substr(option.name.size() + 1);
        } else if (next_ < words_.size()) {
            value = words_[next_++]; // "-5" too: a negative limit gets its own message
        } else {
            return error("a value is required for " + shown + " but none was supplied");
        }
        const auto parsed = common::parse_timeout_seconds(value);
        if (!parsed.seconds) {
            return error("invalid value " + quoted_word(value) + " for " + shown + ": " +
                         parsed.reason);
        }
        timeout_ = parsed.seconds;
        return std::nullopt;
    }

    // "--name", "--name=value" or "--name value".
    Step parse_long_option(const std::string& word) {
        const auto eq = word.find('=');
        // For "--name=value" eq is 6, so 4 characters are taken from position 2. Without '=' npos
        // serves as the length and takes the rest. The leading dashes keep eq at 2 or more, so eq
        // - 2 cannot wrap.
        const auto name = std::string_view(word).substr(2, eq == std::string::npos ? eq : eq - 2);
        const auto option =
            std::find_if(sub_.args.begin(), sub_.args.end(), [name](const ArgSpec& arg) {
                return arg.form == ArgForm::Option && arg.id == name;
            });
        if (option == sub_.args.end()) {
            return unexpected_argument(&sub_, word);
        }
        const auto shown = "'" + arg_display(*option) + "'";
        // Works as a test for repeats because defaults are filled in only after all words are
        // read.
        if (values_.has(option->id)) {
            return error("the argument " + shown + " cannot be used multiple times");
        }
        if (option->kind == ArgKind::Flag) {
            // A flag with known values also takes one of them after '=' (--since-last=reset).
            if (eq != std::string::npos && !option->values.empty() &&
                std::find(option->values.begin(),
                          option->values.end(),
                          std::string_view(word).substr(eq + 1)) != option->values.end()) {
                values_.set(option->id, word.substr(eq + 1));
                return std::nullopt;
            }
            // A flag never takes the following word, which is read on its own, so a value can only
            // be attached with '='.
            if (eq != std::string::npos) {
                return error("unexpected value " + quoted_word(word.substr(eq + 1)) + " for " +
                             shown + " found; no more were expected");
            }
            values_.set(option->id, "true");
            return std::nullopt;
        }
        if (eq != std::string::npos) {
            return store_value(*option, word.substr(eq + 1));
        }
        // A following word that looks like an option is not taken as the value: "--name -5" fails
        // here, while "--name=-5" is stored. The global time limit differs and does take "-5".
        if (next_ < words_.size() && !looks_like_option(words_[next_])) {
            return store_value(*option, words_[next_++]);
        }
        return error("a value is required for " + shown + " but none was supplied");
    }

    // Stores one value after the checks its kind needs.
    Step store_value(const ArgSpec& arg, const std::string& value) {
        // Paths are exempt, as file names on POSIX systems are plain bytes and need not be UTF-8.
        if (arg.kind != ArgKind::Path && !common::is_valid_utf8(value)) {
            return error("invalid UTF-8 was detected in one or more arguments");
        }
        const auto invalid =
            "invalid value " + quoted_word(value) + " for '" + arg_display(arg) + "'";
        if (arg.kind == ArgKind::Choice &&
            std::find(arg.values.begin(), arg.values.end(), value) == arg.values.end()) {
            return error(invalid + "\n  " + possible_values(arg));
        }
        // A text outside its known values is passed on, as the handler decides what it means,
        // but a likely typo is pointed out.
        if (arg.kind == ArgKind::Text && !arg.values.empty() &&
            std::find(arg.values.begin(), arg.values.end(), value) == arg.values.end()) {
            warning_ = "warning: " + quoted_word(value) + " is not a known value for '" +
                       arg_display(arg) + "' (known values: " + value_list(arg) + ")";
            if (const auto similar = similar_word(value, arg.values)) {
                warning_ += "; did you mean '" + std::string(*similar) + "'?";
            }
            warning_ += "\n";
        }
        if (arg.kind == ArgKind::Count) {
            // Only checks the text; the number is dropped and take_count parses the stored string
            // again, so both must use the same rules.
            const auto parsed = parse_count(value);
            if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
                return error(invalid + ": " + std::string(*reason));
            }
        }
        values_.set(arg.id, value);
        return std::nullopt;
    }

    // Fills the defaults of the arguments not given; fails naming every missing required one.
    Step apply_defaults() {
        // Collected over the whole row, so one run reports every gap instead of the first.
        std::string missing;
        for (const auto& arg : sub_.args) {
            if (values_.has(arg.id)) {
                continue;
            }
            // Tested before the default, so a default on a required argument has no effect.
            if (arg.required) {
                missing += "\n  " + arg_display(arg);
            } else if (arg.default_value) {
                // Defaults skip the checks of store_value, so the row must hold one that suits its
                // kind; a bad count would surface only as the logic_error of take_count.
                values_.set(arg.id, std::string(*arg.default_value));
            }
        }
        if (!missing.empty()) {
            return error("the following required arguments were not provided:" + missing);
        }
        return std::nullopt;
    }

    const SubcommandSpec& sub_;
    std::span<const std::string> words_;
    std::size_t next_ = 0;
    // In row order, which is the order in which plain words fill them.
    std::vector<const ArgSpec*> positionals_;
    std::size_t next_positional_ = 0;
    bool options_ended_ = false;
    ArgValues values_;
    bool exit_status_ = false;
    // Empty until a limit is given, which is also how a repeated one is noticed.
    std::optional<std::chrono::seconds> timeout_;
    bool verbose_ = false;
    // Either empty or a full line with its newline; a warning does not stop the parse and travels
    // in the Cli.
    std::string warning_;
};

// Edit distance in which swapping two adjacent characters counts as one edit (bytes; the words
// compared here are ASCII names).
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i bytes of `a` and the first j of `b`; row and
    // column 0 stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a byte of `a`, adding one of `b`, or pairing the two, which
            // is free when they are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Counts "hlep" against "help" as 1 instead of 2. It reaches two rows back, so keeping
            // only the previous row would not be enough.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string_view> similar_word(std::string_view word,
                                             std::span<const std::string_view> candidates) {
    // Long words may carry two slips, short ones only one; the option dashes do not count.
    const auto bare = word.starts_with("--") ? word.substr(2) : word;
    // Without this, an empty word would be one edit away from any one-letter candidate and get a
    // hint.
    if (bare.empty()) {
        return std::nullopt;
    }
    // Measured without the dashes, while the distance below compares the full words: "--jsn" has 3
    // letters, so one slip is allowed, and it is 1 away from "--json".
    const std::size_t allowed = bare.size() <= 4 ? 1 : 2;
    std::optional<std::string_view> best;
    // Starting one above the limit lets a single strict comparison enforce it and keep the earlier
    // candidate on a tie.
    std::size_t best_distance = allowed + 1;
    for (const auto candidate : candidates) {
        const auto distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
    // args[0] is the program name. A bare call prints the full help but still ends as a failure,
    // with status 2.
    if (args.size() <= 1) {
        return ParseExit{2, render_help(), true};
    }
    auto words = args.subspan(1);
    const std::string& first = words.front();
    // Only the first word is tested here; global options after the subcommand's name are left to
    // SubcommandParser.
    if (const auto* global = global_word(first, nullptr)) {
        if (global->action == GlobalAction::HelpCommand) {
            return help_command(words);
        }
        return global_exit(*global, nullptr);
    }
    // The word after this "--" is looked up only as a subcommand, even with a leading dash. The
    // separator is not passed on, so options after the name still work.
    if (first == "--") {
        words = words.subspan(1);
        if (words.empty()) {
            return usage_error(nullptr,
                               "'tavrin-tools' requires a subcommand but one was not provided");
        }
    } else if (looks_like_option(first)) {
        return unexpected_argument(nullptr, first);
    }
    // Uses words.front() and not `first`, which still refers to "--" when a separator was skipped.
    const auto* sub = find_subcommand(words.front());
    if (sub == nullptr) {
        return unrecognized_subcommand(words.front());
    }
    return SubcommandParser(*sub, words.subspan(1)).parse();
}

} // namespace tavrin::cli
