// The ssh remote command runner and Base64: the portable half of the process layer.
#include "common/process.hpp"

#include "common/text.hpp"
#include "common/wait_limit.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>

namespace tavrin::common {

namespace {

// For to_remote_output, which is not told the limit; run_remote replaces it with the limit it
// really used. The number must be kept in step with kSshTimeout by hand.
constexpr std::string_view kSshTimeoutText = "SSH timeout (12s)";

// Decoding comes before trimming, so that trim sees valid UTF-8. The note is added last, on a line
// of its own: "abc\n" becomes "abc", a line feed and the note, while blank output becomes the note
// alone.
std::string decode_and_trim(const std::string& bytes, bool truncated) {
    auto text = std::string(trim(lossy_utf8(bytes)));
    if (truncated) {
        text += text.empty() ? "" : "\n";
        text += kTruncatedNote;
    }
    return text;
}

} // namespace

// Options must precede the destination, because ssh takes what follows it as the remote command.
// BatchMode makes ssh fail instead of prompting for a password nobody could type.
std::vector<std::string> remote_arguments(const std::string& destination,
                                          const std::string& command) {
    std::vector<std::string> arguments = {
        "-o", "ControlMaster=no", "-o", "ConnectTimeout=6", "-o", "BatchMode=yes"};
    arguments.push_back(destination);
    arguments.push_back(command);
    return arguments;
}

RemoteOutput to_remote_output(const ChildOutcome& outcome) {
    if (const auto* done = std::get_if<ChildCompleted>(&outcome)) {
        return RemoteOutput{decode_and_trim(done->stdout_text, done->stdout_truncated),
                            done->exit_code,
                            decode_and_trim(done->stderr_text, done->stderr_truncated)};
    }
    if (const auto* failed = std::get_if<ChildStartFailed>(&outcome)) {
        return RemoteOutput{"", -1, failed->error};
    }
    // What remains is ChildTimedOut; an alternative added to ChildOutcome would also be reported
    // as a time-out until it gets its own branch.
    return RemoteOutput{"", -1, std::string(kSshTimeoutText)};
}

boost::asio::awaitable<RemoteOutput>
run_remote(std::string destination, std::string command, std::ostream* flush_first) {
    // capture_limit keeps its default of 8 MiB, the size kTruncatedNote states; change them
    // together.
    ChildCommand child;
    child.program = "ssh";
    child.arguments = remote_arguments(destination, command);
    // The child's wait is the only wait of this remote command; the progress line names the host.
    child.waiting_for = "ssh " + destination;
    const auto limit =
        wait_limit(std::chrono::duration_cast<std::chrono::milliseconds>(kSshTimeout));
    auto outcome = co_await run_with_deadline(std::move(child), limit, flush_first);
    auto remote = to_remote_output(outcome);
    // The text is rebuilt from the limit passed to the run, which comes from wait_limit and need
    // not be 12 seconds. It is rounded to whole seconds: 1800 ms reads "2s".
    if (std::holds_alternative<ChildTimedOut>(outcome)) {
        remote.stderr_text =
            "SSH timeout (" +
            std::to_string(std::chrono::round<std::chrono::seconds>(limit).count()) + "s)";
    }
    co_return remote;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 because size() - 3 would wrap around for inputs shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to unsigned char keeps bytes from 0x80 up from sign-extending over their
        // neighbours. "Man" packs to 0x4d616e, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
        const auto group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                               << 8 |
                           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        encoded.push_back(kAlphabet[(group >> 18) & 0x3f]);
        encoded.push_back(kAlphabet[(group >> 12) & 0x3f]);
        encoded.push_back(kAlphabet[(group >> 6) & 0x3f]);
        encoded.push_back(kAlphabet[group & 0x3f]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Absent bytes count as zero bits, and "=" fills the places that hold no data: "M" gives
        // 19, 16 and "TQ==", "Ma" gives 19, 22, 4 and "TWE=".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        encoded.push_back(kAlphabet[(group >> 18) & 0x3f]);
        encoded.push_back(kAlphabet[(group >> 12) & 0x3f]);
        encoded.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=');
        encoded.push_back('=');
    }
    return encoded;
}

} // namespace tavrin::common
