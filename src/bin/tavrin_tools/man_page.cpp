// tavrin-tools(1): NAME, SYNOPSIS, DESCRIPTION, OPTIONS, one part per subcommand, EXIT STATUS,
// ENVIRONMENT (with every setting and its compiled-in value), FILES and SEE ALSO.
#include "bin/tavrin_tools/man_page.hpp"

#include "bin/tavrin_tools/grammar.hpp"
#include "bin/tavrin_tools/help.hpp"
#include "bin/tavrin_tools/version.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"

#include <cctype>
#include <cstdio>

namespace tavrin::cli {

namespace {

// Decodes one UTF-8 sequence at `i` (valid input assumed; invalid bytes become U+FFFD).
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // Bytes below 0xC2 cannot start a sequence, and one that would run past the end is cut off.
    // Either way one byte is consumed, so the caller's loop keeps moving. ASCII would land here
    // too, so the caller must handle it first.
    if (byte < 0xC2 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. Each
    // further byte adds six: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = byte & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    return cp;
}

// Collects the page. Each method ends what it adds with a newline, so the next macro starts a
// line, where roff looks for requests. macro() copies finished roff unchanged; line(), paragraph()
// and item() escape their words, so pass them plain text: a backslash escaped beforehand would
// show up in print.
struct Page {
    std::string text;

    void macro(std::string_view line) {
        text += line;
        text += '\n';
    }
    void line(std::string_view words) {
        text += roff_text(words);
        text += '\n';
    }
    void section(std::string_view name) { macro(".SH " + std::string(name)); }
    void paragraph(std::string_view words) {
        macro(".PP");
        line(words);
    }
    // A tagged paragraph: the tag in bold, then the body.
    void item(std::string_view tag, std::string_view body) {
        // .TP takes the next input line as the tag, so the tag must stay on one line. The font
        // switches are added outside roff_text(), which would turn their backslashes into printed
        // ones.
        macro(".TP");
        macro("\\fB" + roff_text(tag) + "\\fR");
        line(body);
    }
};

std::string synopsis(const SubcommandSpec& sub) {
    std::string text = "tavrin-tools " + std::string(sub.name);
    for (const auto& arg : sub.args) {
        if (arg.form == ArgForm::Option) {
            text += " [" + arg_display(arg) + "]";
        } else {
            text += " " + arg_display(arg);
        }
    }
    return text;
}

// Builds the body from the help text and the facts in the table. Help "Output format", a Choice of
// text and json, and default "text" give "Output format. One of: text, json. Default: text."
std::string argument_body(const ArgSpec& arg) {
    std::string body(arg.help);
    const auto add = [&](const std::string& sentence) {
        // Closes the text so far with a full stop unless it has one; help that gains no further
        // sentence keeps its own ending.
        if (!body.empty()) {
            body += body.ends_with('.') ? " " : ". ";
        }
        body += sentence;
    };
    if (!arg.values.empty()) {
        std::string list;
        for (const auto value : arg.values) {
            list += (list.empty() ? "" : ", ") + std::string(value);
        }
        add((arg.kind == ArgKind::Choice ? "One of: " : "Known values: ") + list + ".");
    }
    // A default takes precedence over the required mark; a flag with neither gets no remark.
    if (arg.default_value) {
        add(arg.default_value->empty() ? "Default: empty."
                                       : "Default: " + std::string(*arg.default_value) + ".");
    } else if (arg.required) {
        add("Required.");
    } else if (arg.kind != ArgKind::Flag) {
        add("Optional.");
    }
    return body;
}

// A table meaning as one man-page sentence: `code` marks dropped, the first letter capitalised,
// a full stop at the end.
std::string sentence(std::string_view meaning) {
    std::string out;
    for (const char c : meaning) {
        if (c != '`') {
            out += c;
        }
    }
    if (!out.empty()) {
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    }
    return out + ".";
}

// "A, B" as "`A`, `B`".
std::string code_names(std::string_view names) {
    std::string out = "`";
    for (std::size_t at = 0;;) {
        const auto comma = names.find(", ", at);
        out += std::string(names.substr(at, comma - at)) + "`";
        if (comma == std::string_view::npos) {
            return out;
        }
        out += ", `";
        at = comma + 2;
    }
}

constexpr const char* kFiles[][2] = {
    {"/home/oskat/agents/vorn-pixel/history.db, ~/.tavrin-agent/history.db, DATA/history.db",
     "The history database candidates, tried in this order after TAVRIN_HISTORY_DB (DATA is the "
     "data directory)."},
    {"DATA/last_audited_commit.txt", "The commit fleet-audit last recorded as audited."},
    {"DATA/skills/, DATA/llm_usage.jsonl", "Checked by fleet-audit."},
    {"~/tavrin-agent",
     "The agent repository (also /home/user/tavrin-agent, /home/mirelo/tavrin-agent, "
     "/Users/mirelo/tavrin-agent and the Termux home), found by its build manifest or .git."},
    {"/home/user/antigravity-proxy/package.json", "The installed proxy version (argon-status)."},
    {"~/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp, "
     "~/kesmal-dorune-mcp/target/debug/kesmal-dorune-mcp, ~/kesmal-dorune-mcp/kesmal_dorune.db",
     "The document-search server (the newer build) and its database (kesmal-mcp)."},
    {"~/.ssh/config", "Host aliases pixel7 and braskor used by swarm-tavrin."},
    {"DATA/SUBCOMMAND.since-last.json",
     "The last report of verify-links, argon-status or fleet-audit run with --since-last."},
};

} // namespace

std::string render_readme_environment() {
    std::string out = "| Variable | Effect |\n|---|---|\n";
    for (const auto& variable : common::runtime_variables()) {
        out += "| " + code_names(variable.names) + " | " + std::string(variable.meaning) + " |\n";
    }
    for (const auto& entry : common::settings_table()) {
        if (!entry.alias.empty()) {
            out += "| `" + std::string(entry.alias) + "` | " + std::string(entry.meaning) +
                   "; read before the setting `" + std::string(entry.name) + "` |\n";
        }
    }
    out += "| every name in the settings table below | replaces that setting's compiled-in value "
           "for the run, when set and not blank |\n";
    return out;
}

std::string roff_text(std::string_view text) {
    std::string out;
    // The header has no increment: next_code_point() advances i by a whole sequence through its
    // reference, the ASCII path by one.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            // Four bytes carry at most 21 bits, so at most six hex digits; with the prefix, the
            // bracket and the terminator that makes 11 characters.
            char code[16];
            std::snprintf(
                code, sizeof code, "\\[u%04X]", static_cast<unsigned>(next_code_point(text, i)));
            out += code;
            continue;
        }
        const char c = text[i++];
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // A bare - may be set as a typographic hyphen, which would spoil options copied from
            // the page.
            out += "\\-";
        } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
            // At the start of a line either character would make roff read a request; the
            // zero-width \& in front prevents that. So ".ssh" becomes "\&.ssh", while the dot in
            // "~/.ssh" stays as it is.
            out += "\\&";
            out += c;
        } else if (c == '\n') {
            out += '\n';
        } else {
            out += c;
        }
    }
    return out;
}

std::string render_man_page() {
    const auto& help = global_option(GlobalAction::HelpCommand);
    const auto help_synopsis = std::string(kProgramName) + " " + std::string(help.name);
    Page page;
    page.macro(".TH TAVRIN\\-TOOLS 1 \"\" \"" + roff_text(version_line()) + "\" \"User Commands\"");
    // Long paths and URLs: ragged right, no hyphenation inside them.
    page.macro(".ad l");
    page.macro(".nh");
    page.section("NAME");
    page.line("tavrin-tools - " + std::string(kAbout));

    page.section("SYNOPSIS");
    page.macro(".B tavrin\\-tools");
    page.macro(".I SUBCOMMAND");
    page.macro(".RI [ ARGUMENTS ]");
    page.macro(".br");
    page.macro(".B tavrin\\-tools");
    std::string flags;
    for (const auto& option : kGlobalOptions) {
        if (option.action != GlobalAction::HelpCommand && option.top_level) {
            flags += (flags.empty() ? "" : " | ") + roff_text(option.short_name) + " | " +
                     roff_text(option.name);
        }
    }
    page.macro(".RB [ " + flags + " ]");
    page.macro(".br");
    page.macro(".B " + roff_text(help_synopsis));
    page.macro(".RI [ SUBCOMMAND ]");

    page.section("DESCRIPTION");
    page.paragraph(
        "A fast console multi-tool for the Tavrin Agent and its operator. An agent calls "
        "it as a tool (arguments on the command line, optionally a JSON payload in "
        "TOOL_INPUT_JSON); the operator calls it by hand. Each subcommand does one "
        "quick job and prints one report on standard output. Failures are reported on "
        "standard error.");
    page.paragraph("When standard error is a terminal, a wait longer than about a second shows "
                   "one status line there (the subcommand, what it waits for, the seconds "
                   "elapsed), erased when the wait ends. Nothing of the kind is written when "
                   "standard error is not a terminal.");

    page.section("OPTIONS");
    for (const auto& option : kGlobalOptions) {
        if (option.action != GlobalAction::HelpCommand) {
            std::string shown =
                option.short_name.empty() ? "" : std::string(option.short_name) + ", ";
            shown += option.name;
            if (!option.value_name.empty()) {
                shown += " " + std::string(option.value_name);
            }
            page.item(shown, option.manual);
        }
    }

    page.section("SUBCOMMANDS");
    for (const auto& sub : grammar()) {
        page.macro(".SS \"" + roff_text(sub.name) + "\"");
        page.macro(".B " + roff_text(synopsis(sub)));
        page.paragraph(std::string(sub.about) + ".");
        page.paragraph(sub.description);
        for (const auto& arg : sub.args) {
            page.item(arg_display(arg), argument_body(arg));
        }
    }
    page.macro(".SS \"" + roff_text(help.name) + "\"");
    page.macro(".B " + roff_text(help_synopsis + " [SUBCOMMAND]"));
    page.paragraph(std::string(help.about) + ".");

    page.section("EXIT STATUS");
    page.item("0",
              "Success (with --exit-status: done, good news), or help or the version was printed.");
    page.item("1",
              "The subcommand failed: an \"Error:\" report with its \"Caused by:\" chain is on "
              "standard error.");
    page.item("2", "Usage error: the message, the usage line and a hint are on standard error.");
    page.item("3",
              "With --exit-status: checked, bad news (fleet-audit findings, argon-status items "
              "still open, an account not ok, a swarm agent that failed, no FLAC found, doctor "
              "lines ✗).");
    page.item("4",
              "With --exit-status: could not check (argon-status states unknown, audit checks "
              "that could not run, LAN peer unreachable).");
    page.item("70", "Internal fault (a bug): \"Error: internal fault: ...\" on standard error.");
    page.item("130", "Interrupted by Ctrl-C (SIGINT; 143 for SIGTERM).");
    page.paragraph(
        "A reader that closes the output pipe early ends the run quietly with status 0.");

    page.section("ENVIRONMENT");
    for (const auto& variable : common::runtime_variables()) {
        page.item(variable.names, sentence(variable.meaning));
    }
    page.paragraph("Settings: each has a value compiled in at build time; an environment variable "
                   "of the same name, set and not blank, replaces it for the run, and an alias "
                   "named with it comes first. \"tavrin-tools doctor\" shows the values in "
                   "effect and the variable each came from.");
    for (const auto& entry : common::settings_table()) {
        std::string body =
            sentence(entry.meaning) + " Compiled in: " + std::string(entry.compiled) + ".";
        if (!entry.alias.empty()) {
            body += " " + std::string(entry.alias) + ", when set and not blank, comes first.";
        }
        if (entry.id == common::SettingId::CaBundle) {
            body += " An unreadable file, or one without a certificate, is an error.";
        }
        page.item(entry.alias.empty() ? std::string(entry.name)
                                      : std::string(entry.name) + ", " + std::string(entry.alias),
                  body);
    }

    page.section("FILES");
    for (const auto& [name, body] : kFiles) {
        page.item(name, body);
    }

    page.section("SEE ALSO");
    page.macro(".BR ssh (1),");
    page.macro(".BR ssh_config (5),");
    page.macro(".BR git (1)");
    return page.text;
}

} // namespace tavrin::cli
