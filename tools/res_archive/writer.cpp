// The .res layout: a 24-byte header, then 32-byte entries.
#include "res_archive/writer.hpp"

#include <deque>
#include <stdexcept>

namespace tavrin::res_archive {

namespace {

// Appends the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

} // namespace

// Writes the fields as given, without checking that they agree with each other or with the
// entries, so consistency is up to whoever fills the archive.
std::string encode_res(const RawResArchive& archive) {
    std::string out;
    out += "RES\x1A";
    put_u32(out, archive.root_start);
    put_u32(out, archive.root_extent);
    put_u32(out, 0);
    put_u32(out, archive.table_offset);
    put_u32(out, 0);
    // Zero-fills up to the table: an offset of 32 adds 8 bytes after the 24 already written. An
    // offset of 24 or less adds none.
    if (archive.table_offset > out.size()) {
        out.resize(archive.table_offset, '\0');
    }
    for (const auto& e : archive.entries) {
        put_u32(out, 0);
        put_u32(out, e.start);
        put_u32(out, e.extent);
        put_u32(out, e.kind);
        // Cut or zero-padded to exactly 16 bytes, which with the four integers gives 32. A name of
        // 16 bytes or more has no terminator.
        std::string name = e.name.substr(0, 16);
        name.resize(16, '\0');
        out += name;
    }
    return out;
}

// Lays the tree out breadth first so that the children of a directory sit next to each other. For
// a root of a/ (holding x and y) and b, the order is a, b, x, y, and a gets start 2 and extent 2.
RawResArchive layout_res(const std::vector<ResNode>& root) {
    RawResArchive archive;
    archive.root_start = 0;
    archive.root_extent = static_cast<std::uint32_t>(root.size());
    struct Pending {
        const std::vector<ResNode>* children;
        std::size_t first;
    };
    std::deque<Pending> queue{{&root, 0}};
    archive.entries.resize(root.size());
    while (!queue.empty()) {
        // Copied out, because pop_front() destroys the queued element.
        const auto [children, first] = queue.front();
        queue.pop_front();
        for (std::size_t i = 0; i < children->size(); ++i) {
            const auto& node = (*children)[i];
            auto& entry = archive.entries[first + i];
            entry.name = node.name;
            if (node.directory) {
                entry.kind = 1;
                // The children's block begins at the current end of the table. The entry must be
                // filled before the resize below, which may reallocate and leave the reference
                // dangling.
                entry.start = static_cast<std::uint32_t>(archive.entries.size());
                entry.extent = static_cast<std::uint32_t>(node.children.size());
                queue.push_back({&node.children, archive.entries.size()});
                archive.entries.resize(archive.entries.size() + node.children.size());
            } else {
                entry.kind = 0;
                entry.extent = node.extent;
            }
        }
    }
    return archive;
}

namespace {

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after "\x"; a shorter tail, or a backslash before anything else, is
        // copied unchanged. The loop's own increment skips the fourth character.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::vector<ResNode> parse_res_description(std::string_view text) {
    std::vector<ResNode> root;
    // stack[d] is the child list that receives nodes at depth d, so stack[0] is always the root.
    std::vector<std::vector<ResNode>*> stack{&root};
    std::size_t line_no = 0;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        ++line_no;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const auto indent = line.find_first_not_of(' ');
        // Tested before unescaping, so a name that begins with '#' can be written as \x23.
        if (indent == std::string_view::npos || line[indent] == '#') {
            continue;
        }
        // Two spaces per level, and at most one level below the last directory. Right after a
        // top-level "a/" the stack holds 2 lists, so indents 0 and 2 pass and 4 is refused.
        if (indent % 2 != 0 || indent / 2 + 1 > stack.size()) {
            throw std::runtime_error("line " + std::to_string(line_no) + ": bad indentation");
        }
        // Drops the deeper lists before anything is added to this one, since growing it may move
        // its nodes and invalidate pointers to their children.
        stack.resize(indent / 2 + 1);
        line.remove_prefix(indent);
        ResNode node;
        if (line.back() == '/') {
            node.directory = true;
            node.name = unescape(line.substr(0, line.size() - 1));
            stack.back()->push_back(std::move(node));
            // Taken from the stored node, after the move, so the pointer refers to the list inside
            // the tree.
            stack.push_back(&stack.back()->back().children);
        } else {
            // Splitting at the last space lets names contain spaces: "a b 12" gives the name "a b"
            // and extent 12.
            const auto space = line.rfind(' ');
            if (space == std::string_view::npos) {
                throw std::runtime_error("line " + std::to_string(line_no) +
                                         ": a file needs a name and a number");
            }
            node.name = unescape(line.substr(0, space));
            node.extent =
                static_cast<std::uint32_t>(std::stoul(std::string(line.substr(space + 1))));
            stack.back()->push_back(std::move(node));
        }
    }
    return root;
}

} // namespace tavrin::res_archive
