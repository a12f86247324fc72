// Completion scripts for bash, zsh and fish, written from the grammar table: the subcommands with
// their about texts, each subcommand's options and positionals, and the values known for them.
#include "bin/tavrin_tools/completions.hpp"

#include "bin/tavrin_tools/grammar.hpp"
#include "common/error.hpp"

#include <string>
#include <vector>

namespace tavrin::cli {

namespace {

// Joins with single spaces and none at either end; an empty span gives an empty string. The result
// goes into bash's compgen -W, zsh's (a b) action and fish's -a, which split it at whitespace, so
// a value containing a space would be offered as two candidates.
std::string words(std::span<const std::string_view> values) {
    std::string text;
    for (const auto value : values) {
        if (!text.empty()) {
            text += ' ';
        }
        text += value;
    }
    return text;
}

// Keeps the table's order, which becomes the order of the generated lines. The pointers lead into
// the storage behind `sub.args`, so they are valid only as long as the grammar table is.
std::vector<const ArgSpec*> options_of(const SubcommandSpec& sub) {
    std::vector<const ArgSpec*> found;
    for (const auto& arg : sub.args) {
        if (arg.form == ArgForm::Option) {
            found.push_back(&arg);
        }
    }
    return found;
}

// The index in the result is the zero-based position on the command line: bash_script writes it as
// it is, fish_script adds 1. zsh_script counts for itself because it walks options and positionals
// together.
std::vector<const ArgSpec*> positionals_of(const SubcommandSpec& sub) {
    std::vector<const ArgSpec*> found;
    for (const auto& arg : sub.args) {
        if (arg.form == ArgForm::Positional) {
            found.push_back(&arg);
        }
    }
    return found;
}

const GlobalOption& help_command() {
    return global_option(GlobalAction::HelpCommand);
}

// The global options (not the help subcommand) at the top level, or after a subcommand.
std::vector<const GlobalOption*> global_flags(bool after_subcommand) {
    std::vector<const GlobalOption*> found;
    for (const auto& option : kGlobalOptions) {
        if (option.action != GlobalAction::HelpCommand &&
            (after_subcommand ? option.every_level : option.top_level)) {
            found.push_back(&option);
        }
    }
    return found;
}

// The options after `sub` that take a value (its own, then the global ones), each as "--name".
std::vector<std::string> value_option_names(const SubcommandSpec& sub) {
    std::vector<std::string> names;
    for (const auto* arg : options_of(sub)) {
        if (arg->kind != ArgKind::Flag) {
            names.push_back("--" + std::string(arg->id));
        }
    }
    for (const auto* option : global_flags(true)) {
        if (!option->value_name.empty()) {
            names.emplace_back(option->name);
        }
    }
    return names;
}

// The options of `sub` that take a value, space-separated with a space at both ends.
std::string value_options(const SubcommandSpec& sub) {
    std::string text = " ";
    for (const auto& name : value_option_names(sub)) {
        text += name + " ";
    }
    return text;
}

std::string subcommand_names() {
    std::string text;
    for (const auto& sub : grammar()) {
        text += std::string(sub.name) + " ";
    }
    return text + std::string(help_command().name);
}

// Text inside single quotes in any of the three shells.
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single quote can't be escaped inside single quotes, so the string is closed, an
            // escaped quote is added and the string is reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string bash_script() {
    std::string top_flags;
    for (const auto* option : global_flags(false)) {
        if (!option->short_name.empty()) {
            top_flags += " " + std::string(option->short_name);
        }
        top_flags += " " + std::string(option->name);
    }
    std::string s = "# bash completion for tavrin-tools (generated from its command-line grammar)\n"
                    "_tavrin_tools() {\n"
                    "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                    "    local prev=\"\"\n"
                    "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                    "    COMPREPLY=()\n"
                    "    local sub=\"\" vopts=\" \" positional=0 ended=0 i w\n"
                    "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
                    "        w=\"${COMP_WORDS[i]}\"\n"
                    "        if [[ -z \"$sub\" ]]; then\n"
                    "            [[ \"$w\" == -* ]] && continue\n"
                    "            sub=\"$w\"\n"
                    "            case \"$sub\" in\n";
    for (const auto& sub : grammar()) {
        s += "                " + std::string(sub.name) + ") vopts=\"" + value_options(sub) +
             "\" ;;\n";
    }
    s += "            esac\n"
         "            continue\n"
         "        fi\n"
         "        if (( ended )); then\n"
         "            (( positional++ ))\n"
         "        elif [[ \"$w\" == -- ]]; then\n"
         "            ended=1\n"
         "        elif [[ \"$vopts\" == *\" $w \"* ]]; then\n"
         "            # bash splits --option=value into three words at the '='.\n"
         "            if [[ \"${COMP_WORDS[i+1]}\" == = ]]; then\n"
         "                (( i += 2 ))\n"
         "            else\n"
         "                (( i++ ))\n"
         "            fi\n"
         "        elif [[ \"$w\" == = && \"${COMP_WORDS[i-1]}\" == --* ]]; then\n"
         "            (( i++ ))\n"
         "        elif [[ \"$w\" != -?* ]]; then\n"
         "            (( positional++ ))\n"
         "        fi\n"
         "    done\n"
         "    if [[ -z \"$sub\" ]]; then\n"
         "        COMPREPLY=( $(compgen -W \"" +
         subcommand_names() + top_flags +
         "\" -- \"$cur\") )\n"
         "        return 0\n"
         "    fi\n"
         "    # The option whose value is typed: `--opt VALUE`, `--opt=VALUE` as bash splits\n"
         "    # it (`--opt`, `=`, `VALUE`), or one word when COMP_WORDBREAKS has no '='.\n"
         "    local opt=\"$prev\" prefix=\"\"\n"
         "    if [[ \"$cur\" == = && \"$prev\" == --* ]]; then\n"
         "        cur=\"\"\n"
         "    elif [[ \"$prev\" == = ]] && (( COMP_CWORD > 1 )); then\n"
         "        opt=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
         "    elif [[ \"$cur\" == --*=* ]]; then\n"
         "        opt=\"${cur%%=*}\"\n"
         "        prefix=\"$opt=\"\n"
         "        cur=\"${cur#*=}\"\n"
         "    fi\n"
         "    case \"$sub\" in\n";
    for (const auto& sub : grammar()) {
        s += "        " + std::string(sub.name) + ")\n";
        const auto options = options_of(sub);
        std::string option_words;
        for (const auto* arg : options) {
            option_words += "--" + std::string(arg->id) + " ";
        }
        for (const auto* option : global_flags(true)) {
            option_words += std::string(option->name) + " ";
        }
        option_words.pop_back();
        const auto value_names = value_option_names(sub);
        if (!value_names.empty()) {
            s += "            if (( !ended )); then\n"
                 "                case \"$opt\" in\n";
            for (const auto* arg : options) {
                if (arg->kind == ArgKind::Flag) {
                    continue;
                }
                s += "                    --" + std::string(arg->id) + ") ";
                if (!arg->values.empty()) {
                    s += "COMPREPLY=( $(compgen -P \"$prefix\" -W \"" + words(arg->values) +
                         "\" -- \"$cur\") ); ";
                }
                s += "return 0 ;;\n";
            }
            for (const auto* option : global_flags(true)) {
                if (!option->value_name.empty()) {
                    s += "                    " + std::string(option->name) + ") return 0 ;;\n";
                }
            }
            s += "                esac\n"
                 "            fi\n";
        }
        s += "            if (( !ended )) && [[ \"$cur\" == -* ]]; then\n"
             "                COMPREPLY=( $(compgen -W \"" +
             option_words +
             "\" -- \"$cur\") )\n"
             "                return 0\n"
             "            fi\n";
        const auto positionals = positionals_of(sub);
        if (!positionals.empty()) {
            s += "            case $positional in\n";
            for (std::size_t n = 0; n < positionals.size(); ++n) {
                const auto* arg = positionals[n];
                if (arg->kind == ArgKind::Path) {
                    s += "                " + std::to_string(n) +
                         ") compopt -o filenames 2>/dev/null; COMPREPLY=( $(compgen -f -- "
                         "\"$cur\") ) ;;\n";
                } else if (!arg->values.empty()) {
                    s += "                " + std::to_string(n) + ") COMPREPLY=( $(compgen -W \"" +
                         words(arg->values) + "\" -- \"$cur\") ) ;;\n";
                }
            }
            s += "            esac\n";
        }
        s += "            ;;\n";
    }
    s += "        " + std::string(help_command().name) +
         ")\n"
         "            (( positional == 0 )) && COMPREPLY=( $(compgen -W \"" +
         subcommand_names() +
         "\" -- \"$cur\") )\n"
         "            ;;\n"
         "    esac\n"
         "    return 0\n"
         "}\n"
         "complete -F _tavrin_tools tavrin-tools\n";
    return s;
}

// A bracketed zsh description: ']' and '\' escaped, ':' kept out of zsh's field separators.
std::string zsh_description(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == ']' || c == '\\' || c == ':') {
            // An opening bracket needs no escape: "a[b]: c" becomes "a[b\]\: c".
            out += '\\';
        }
        out += c;
    }
    return out;
}

// "'(- *)'{-h,--help}'[Print help]'": a global option that ends the line's completion; one that
// only sets something, "'(--timeout)--timeout=[...]:SECONDS: '" or
// "'(-v --verbose)'{-v,--verbose}'[...]'", may be given once.
std::string zsh_global(const GlobalOption& option) {
    const std::string name(option.name);
    const std::string about = "[" + zsh_description(option.about) + "]";
    if (!ends_command_line(option.action)) {
        if (option.value_name.empty() && !option.short_name.empty()) {
            const std::string short_name(option.short_name);
            return single_quoted("(" + short_name + " " + name + ")") + "{" + short_name + "," +
                   name + "}" + single_quoted(about);
        }
        if (option.value_name.empty()) {
            return single_quoted("(" + name + ")" + name + about);
        }
        return single_quoted("(" + name + ")" + name + "=" + about + ":" +
                             std::string(option.value_name) + ": ");
    }
    if (option.short_name.empty()) {
        return "'(- *)'" + single_quoted(name + about);
    }
    return "'(- *)'{" + std::string(option.short_name) + "," + name + "}" + single_quoted(about);
}

std::string zsh_action(const ArgSpec& arg) {
    if (arg.kind == ArgKind::Path) {
        return "_files";
    }
    if (!arg.values.empty()) {
        return "(" + words(arg.values) + ")";
    }
    // A single space as the action makes _arguments show the value name as a message without
    // offering matches. It is not the same as an empty action.
    return " ";
}

std::string zsh_script() {
    std::string s = "#compdef tavrin-tools\n"
                    "# zsh completion for tavrin-tools (generated from its command-line grammar)\n"
                    "_tavrin-tools() {\n"
                    "    local curcontext=\"$curcontext\" state line\n"
                    "    local -a commands\n"
                    "    commands=(\n";
    for (const auto& sub : grammar()) {
        s +=
            "        " + single_quoted(std::string(sub.name) + ":" + std::string(sub.about)) + "\n";
    }
    s += "        " +
         single_quoted(std::string(help_command().name) + ":" + std::string(help_command().about)) +
         "\n";
    s += "    )\n"
         "    _arguments -C \\\n";
    for (const auto* option : global_flags(false)) {
        s += "        " + zsh_global(*option) + " \\\n";
    }
    s += "        '1: :->command' \\\n"
         "        '*:: :->args'\n"
         "    case $state in\n"
         "        command)\n"
         "            _describe -t commands 'tavrin-tools subcommand' commands\n"
         "            ;;\n"
         "        args)\n"
         "            case $words[1] in\n";
    for (const auto& sub : grammar()) {
        s += "                " + std::string(sub.name) +
             ")\n"
             "                    _arguments \\\n";
        for (const auto& arg : sub.args) {
            const std::string help = zsh_description(arg.help.empty() ? arg.value_name : arg.help);
            if (arg.form == ArgForm::Option) {
                const std::string name = "--" + std::string(arg.id);
                if (arg.kind == ArgKind::Flag) {
                    s += "                        " +
                         single_quoted("(" + name + ")" + name + "[" + help + "]") + " \\\n";
                } else {
                    s += "                        " +
                         single_quoted("(" + name + ")" + name + "=[" + help +
                                       "]:" + std::string(arg.value_name) + ":" + zsh_action(arg)) +
                         " \\\n";
                }
            } else {
                std::size_t position = 1;
                for (const auto& other : sub.args) {
                    if (&other == &arg) {
                        break;
                    }
                    position += other.form == ArgForm::Positional ? 1 : 0;
                }
                s += "                        " +
                     single_quoted(std::to_string(position) + (arg.required ? ":" : "::") +
                                   std::string(arg.value_name) + ":" + zsh_action(arg)) +
                     " \\\n";
            }
        }
        const auto flags = global_flags(true);
        for (std::size_t n = 0; n < flags.size(); ++n) {
            s += "                        " + zsh_global(*flags[n]) +
                 (n + 1 < flags.size() ? " \\\n" : "\n");
        }
        s += "                    ;;\n";
    }
    s += "                " + std::string(help_command().name) +
         ")\n"
         "                    _arguments '1::SUBCOMMAND:(" +
         subcommand_names() +
         ")'\n"
         "                    ;;\n"
         "            esac\n"
         "            ;;\n"
         "    esac\n"
         "}\n"
         "# Autoloaded from fpath, this file is the body of _tavrin-tools: complete now. Sourced\n"
         "# (source <(tavrin-tools completions zsh)), it registers the function with compinit.\n"
         "if [[ \"${funcstack[1]}\" == _tavrin-tools ]]; then\n"
         "    _tavrin-tools \"$@\"\n"
         "else\n"
         "    compdef _tavrin-tools tavrin-tools\n"
         "fi\n";
    return s;
}

// " -s h -l help -d 'Print help'" (" -x" for an option that takes a value) and a line feed.
std::string fish_global(const GlobalOption& option) {
    std::string text;
    if (!option.short_name.empty()) {
        text += " -s " + std::string(option.short_name.substr(1));
    }
    text += " -l " + std::string(option.name.substr(2));
    if (!option.value_name.empty()) {
        text += " -x";
    }
    return text + " -d " + single_quoted(option.about) + "\n";
}

std::string fish_script() {
    std::string s =
        "# fish completion for tavrin-tools (generated from its command-line grammar)\n"
        "function __tavrin_tools_subcommand\n"
        "    set -l words (commandline -opc)\n"
        "    set -l rest $words[2..-1]\n"
        "    for w in $rest\n"
        "        switch $w\n"
        "            case '-*'\n"
        "            case '*'\n"
        "                echo $w\n"
        "                return 0\n"
        "        end\n"
        "    end\n"
        "    return 1\n"
        "end\n"
        "# The number of the positional argument being typed (1 = the first); the arguments are "
        "the\n"
        "# options that take a value.\n"
        "function __tavrin_tools_position\n"
        "    set -l words (commandline -opc)\n"
        "    set -l n 1\n"
        "    set -l seen_sub 0\n"
        "    set -l skip 0\n"
        "    set -l ended 0\n"
        "    for w in $words[2..-1]\n"
        "        if test $skip = 1\n"
        "            set skip 0\n"
        "            continue\n"
        "        end\n"
        "        if test $seen_sub = 0\n"
        "            string match -q -- '-*' $w; or set seen_sub 1\n"
        "            continue\n"
        "        end\n"
        "        if test $ended = 1\n"
        "            set n (math $n + 1)\n"
        "        else if test \"$w\" = --\n"
        "            set ended 1\n"
        "        else if contains -- $w $argv\n"
        "            set skip 1\n"
        "        else if not string match -q -- '-?*' $w\n"
        "            set n (math $n + 1)\n"
        "        end\n"
        "    end\n"
        "    echo $n\n"
        "end\n"
        "# True while completing the arguments of the subcommand $argv[1].\n"
        "function __tavrin_tools_is\n"
        "    set -l sub (__tavrin_tools_subcommand)\n"
        "    test \"$sub\" = \"$argv[1]\"\n"
        "end\n"
        "# True while completing positional $argv[2] of the subcommand $argv[1]; the rest are the\n"
        "# options that take a value.\n"
        "function __tavrin_tools_at\n"
        "    __tavrin_tools_is $argv[1]; or return 1\n"
        "    set -l n (__tavrin_tools_position $argv[3..-1])\n"
        "    test \"$n\" = \"$argv[2]\"\n"
        "end\n"
        "complete -c tavrin-tools -f\n";
    const std::string top = "'not __tavrin_tools_subcommand'";
    for (const auto* option : global_flags(false)) {
        s += "complete -c tavrin-tools -n " + top + fish_global(*option);
    }
    for (const auto& sub : grammar()) {
        s += "complete -c tavrin-tools -n 'not __tavrin_tools_subcommand' -a " +
             std::string(sub.name) + " -d " + single_quoted(sub.about) + "\n";
    }
    s += "complete -c tavrin-tools -n " + top + " -a " + std::string(help_command().name) + " -d " +
         single_quoted(help_command().about) + "\n";
    for (const auto& sub : grammar()) {
        const std::string name(sub.name);
        const std::string on = "'__tavrin_tools_is " + name + "'";
        for (const auto* option : global_flags(true)) {
            s += "complete -c tavrin-tools -n " + on + fish_global(*option);
        }
        std::string vopts;
        for (const auto& value_name : value_option_names(sub)) {
            vopts += " " + value_name;
        }
        for (const auto* arg : options_of(sub)) {
            const std::string help(arg->help.empty() ? arg->value_name : arg->help);
            s += "complete -c tavrin-tools -n " + on + " -l " + std::string(arg->id);
            if (arg->kind != ArgKind::Flag) {
                s += " -x";
                if (!arg->values.empty()) {
                    s += " -a " + single_quoted(words(arg->values));
                }
            }
            s += " -d " + single_quoted(help) + "\n";
        }
        const auto positionals = positionals_of(sub);
        for (std::size_t n = 0; n < positionals.size(); ++n) {
            const auto* arg = positionals[n];
            if (arg->kind != ArgKind::Path && arg->values.empty()) {
                continue;
            }
            const std::string when =
                "'__tavrin_tools_at " + name + " " + std::to_string(n + 1) + vopts + "'";
            s += "complete -c tavrin-tools -n " + when;
            if (arg->kind == ArgKind::Path) {
                s += " -F";
            } else {
                s += " -a " + single_quoted(words(arg->values));
            }
            s += " -d " + single_quoted(arg->value_name) + "\n";
        }
    }
    s += "complete -c tavrin-tools -n '__tavrin_tools_at " + std::string(help_command().name) +
         " 1' -a " + single_quoted(subcommand_names()) + "\n";
    return s;
}

} // namespace

// The shell name must match exactly, in lower case; any other text, the empty one included, ends
// in the ToolError.
std::string render_completion_script(std::string_view shell) {
    if (shell == "bash") {
        return bash_script();
    }
    if (shell == "zsh") {
        return zsh_script();
    }
    if (shell == "fish") {
        return fish_script();
    }
    throw common::ToolError("no completion script for the shell '" + std::string(shell) + "'");
}

// The script is built completely before it is written, so an unsupported shell throws with nothing
// sent to `out`.
void run_completions(const Completions& args, std::ostream& out) {
    out << render_completion_script(args.shell);
}

} // namespace tavrin::cli
