// The help texts: the top level lists the rows and the global words, a subcommand its usage,
// arguments and options, in two aligned columns.
#include "bin/tavrin_tools/help.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tavrin::cli {

namespace {

std::string option_display(const ArgSpec& arg) {
    if (arg.kind == ArgKind::Flag) {
        return "--" + std::string(arg.id);
    }
    return "--" + std::string(arg.id) + " <" + std::string(arg.value_name) + ">";
}

std::string positional_display(const ArgSpec& arg) {
    const auto name = std::string(arg.value_name);
    return arg.required ? "<" + name + ">" : "[" + name + "]";
}

// "-h, --help", "    --timeout <SECONDS>"
std::string global_display(const GlobalOption& option) {
    std::string text = option.short_name.empty() ? "    " : std::string(option.short_name) + ", ";
    text += option.name;
    if (!option.value_name.empty()) {
        text += " <" + std::string(option.value_name) + ">";
    }
    return text;
}

struct Row {
    std::string left;
    std::string right;
};

void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.left.size());
    }
    out += "\n";
    out += heading;
    out += ":\n";
    for (const auto& row : rows) {
        std::string line = "  " + row.left;
        if (!row.right.empty()) {
            line.append(width - row.left.size() + 2, ' ');
            line += row.right;
        }
        out += line + "\n";
    }
}

std::string arg_help(const ArgSpec& arg) {
    std::string text(arg.help);
    if (!arg.values.empty()) {
        if (!text.empty()) {
            text += ' ';
        }
        text += possible_values(arg);
    }
    if (arg.default_value) {
        if (!text.empty()) {
            text += ' ';
        }
        text += "[default: " + std::string(*arg.default_value) + "]";
    }
    return text;
}

} // namespace

std::string arg_display(const ArgSpec& arg) {
    return arg.form == ArgForm::Option ? option_display(arg) : positional_display(arg);
}

std::string value_list(const ArgSpec& arg) {
    std::string text;
    for (const auto value : arg.values) {
        if (!text.empty()) {
            text += ", ";
        }
        text += value;
    }
    return text;
}

std::string possible_values(const ArgSpec& arg) {
    // A choice refuses other values; known values are what the handler understands.
    return (arg.kind == ArgKind::Choice ? "[possible values: " : "[known values: ") +
           value_list(arg) + "]";
}

std::string usage_line(const SubcommandSpec* sub) {
    std::string line = "Usage: " + std::string(kProgramName);
    if (sub == nullptr) {
        return line + " <COMMAND>";
    }
    line += " " + std::string(sub->name);
    const bool has_options = std::any_of(sub->args.begin(), sub->args.end(), [](const auto& a) {
        return a.form == ArgForm::Option;
    });
    if (has_options) {
        line += " [OPTIONS]";
    }
    for (const auto& arg : sub->args) {
        if (arg.form == ArgForm::Positional) {
            line += " " + positional_display(arg);
        }
    }
    return line;
}

std::string render_help() {
    std::string out = std::string(kAbout) + "\n\n" + usage_line(nullptr) + "\n";
    std::vector<Row> commands;
    for (const auto& sub : grammar()) {
        commands.push_back({std::string(sub.name), std::string(sub.about)});
    }
    std::vector<Row> options;
    for (const auto& global : kGlobalOptions) {
        if (global.action == GlobalAction::HelpCommand) {
            commands.push_back({std::string(global.name), std::string(global.about)});
        } else if (global.top_level) {
            options.push_back({global_display(global), std::string(global.about)});
        }
    }
    append_rows(out, "Commands", commands);
    append_rows(out, "Options", options);
    out += "\n";
    out += kExitStatusTable;
    return out;
}

std::string render_help(const SubcommandSpec& sub) {
    std::string out = std::string(sub.about) + "\n\n" + usage_line(&sub) + "\n";
    std::vector<Row> arguments;
    std::vector<Row> options;
    for (const auto& arg : sub.args) {
        if (arg.form == ArgForm::Positional) {
            arguments.push_back({positional_display(arg), arg_help(arg)});
        } else {
            options.push_back({"    " + option_display(arg), arg_help(arg)});
        }
    }
    for (const auto& global : kGlobalOptions) {
        if (global.every_level && global.action != GlobalAction::HelpCommand) {
            options.push_back({global_display(global), std::string(global.about)});
        }
    }
    if (!arguments.empty()) {
        append_rows(out, "Arguments", arguments);
    }
    append_rows(out, "Options", options);
    // Positional words before a payload can only be skipped by giving them empty.
    std::vector<std::string_view> skippable;
    bool has_payload = false;
    for (const auto& arg : sub.args) {
        if (arg.id == "payload") {
            has_payload = true;
        } else if (arg.form == ArgForm::Positional) {
            skippable.push_back(arg.value_name);
        }
    }
    if (has_payload && !skippable.empty()) {
        out += "\nAn empty ";
        for (std::size_t i = 0; i < skippable.size(); ++i) {
            out += i == 0 ? "" : i + 1 == skippable.size() ? " or " : ", ";
            out += skippable[i];
        }
        out += " counts as not given, so that PAYLOAD can follow: its member of the same name, in "
               "lower case, is used.\n";
    }
    return out;
}

} // namespace tavrin::cli
