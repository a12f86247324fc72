#include "common/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

// POSIX leaves this declaration to the program. Background passes it on so that its children
// inherit the environment of the test.
extern char** environ;

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Mixes both kinds of quotes, command substitution, a variable, a literal backslash followed by n,
// real line breaks, a tab and multi-byte characters. If a shell ever evaluated it, the touch would
// leave a file behind, which the real ssh test looks for.
constexpr std::string_view kHostile =
    "He said \"hi\"; it's $(touch /tmp/pwned) `id` ${HOME} \\n a\nb\r\n\t🚀 Привет, флот!' \" ;|&>";

// Puts dir ahead of the existing search path, so that its ssh is found first while the other
// programs can still be found.
std::string with_path_first(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    return dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Decodes up to the first padding sign. The input may hold only characters of the alphabet and
// padding. For "eA==" the values 30 and 0 give 1920 in 12 bits; shifted right by 4 that is 120,
// the letter x, and the 4 bits left over are dropped.
std::string base64_decode(std::string_view in) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=') {
            break;
        }
        // Bytes already emitted move up and fall off the top of the unsigned value. That does no
        // harm, because the low count bits are the ones still needed.
        bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// Treats NUL as the end of a part, not as a separator: an empty argument is kept as an empty
// string, and bytes after the last NUL are dropped.
std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (auto nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', from)) {
        parts.push_back(bytes.substr(from, nul - from));
        from = nul + 1;
    }
    return parts;
}

// The exact command line expected of the tool. It has eight elements with the remote command last,
// which is why tests check for size 8 and then take index 7.
std::vector<std::string> ssh_argv(const std::string& dest, const std::string& command) {
    return {
        "-o", "ControlMaster=no", "-o", "ConnectTimeout=6", "-o", "BatchMode=yes", dest, command};
}

// A process that has gone has no stat file, so the line stays empty and the answer is false. A
// zombie has already ended and counts as not running.
bool is_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces or parentheses, so the state letter is found
    // from the last one. In "123 (sleep) S 1" that is index 10, and the state is at 12.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The tool against the fake ssh of tests/fakes, first on PATH.
class SwarmWithFakeSsh : public ::testing::Test {
protected:
    // Without payload_env the tool gets no TOOL_INPUT_JSON, so a payload set for the suite itself
    // cannot leak into a test.
    RunResult run(const std::vector<std::string>& args,
                  std::optional<std::string> payload_env = std::nullopt) {
        std::vector<std::string> argv = {"swarm-tavrin"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env["PATH"] = with_path_first(fakes_dir());
        options.env["FAKE_SSH_DIR"] = dir_.path().string();
        options.env["TAVRIN_PROFILE_OWNER"] = "owner@fleet";
        options.env["TOOL_INPUT_JSON"] = std::move(payload_env);
        return run_tool(argv, options);
    }

    // Sets the shell script the fake ssh runs for dest, and has to come before run(). A
    // destination without one exits with 0 and prints nothing, which some tests rely on.
    void reply(const std::string& dest, std::string_view script) {
        write_file(dir_ / (dest + ".reply"), script);
    }

    // The arguments of the latest call to dest; a later run replaces them. They are stored with
    // NUL ends, so an argument with line breaks stays in one piece.
    std::vector<std::string> argv_of(const std::string& dest) {
        return split_nul(read_file(dir_ / (dest + ".argv")));
    }

    // One destination per line, added up over the runs of a test. The file appears with the first
    // call, so a missing one means that ssh was never started.
    std::string calls() { return fs::exists(dir_ / "calls") ? read_file(dir_ / "calls") : ""; }

    TempDir dir_;
};

TEST_F(SwarmWithFakeSsh, NoInputAsksBothAgentsForStatus) {
    // The output is JSON once the surrounding white space is gone, so it is reported parsed, under
    // "status". braskor's plain text goes under "output" instead, and its stderr is ignored.
    reply("pixel7", "printf '\\n  [1, {\"a\": \"ü\"}]  \\n'\n");
    reply("braskor", "printf 'ok\\n'; echo 'ignored warning' >&2\n");
    const auto r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n"
              "  \"braskor\": {\n"
              "    \"exit\": 0,\n"
              "    \"output\": \"ok\"\n"
              "  },\n"
              "  \"pixel7\": {\n"
              "    \"exit\": 0,\n"
              "    \"status\": [\n"
              "      1,\n"
              "      {\n"
              "        \"a\": \"ü\"\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}\n");
    const std::string status = "curl -s http://127.0.0.1:9477/api/v1/status";
    EXPECT_EQ(argv_of("pixel7"), ssh_argv("pixel7", status));
    EXPECT_EQ(argv_of("braskor"), ssh_argv("braskor", status));
}

TEST_F(SwarmWithFakeSsh, PayloadFillsWhatArgumentsLeaveOut) {
    reply("braskor", "echo delivered\n");
    auto r = run({}, R"({"agent":"braskor","mode":"ping"})");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "{\n  \"braskor_ping\": {\n    \"exit\": 0,\n    \"output\": \"delivered\"\n  }\n}\n");
    const auto argv = argv_of("braskor");
    ASSERT_EQ(argv.size(), 8U);
    const auto& command = argv[7];
    const auto begin = command.find("b64decode('") + 11;
    EXPECT_EQ(base64_decode(command.substr(begin, command.find('\'', begin) - begin)),
              "{\"action\":\"send\",\"text\":\"👋 Привет от Браскора (agent_braskor)! Я на связи "
              "и привязан к общему флоту.\",\"thread_id\":\"main\",\"to\":\"owner@fleet\"}");

    // The agent argument wins over the payload's; a null mode counts as absent.
    r = run({"pixel"}, R"({"agent":"braskor","mode":null})");
    EXPECT_EQ(calls(), "braskor\npixel7\n");
    EXPECT_EQ(r.out, "{\n  \"pixel7\": {\n    \"exit\": 0,\n    \"output\": \"\"\n  }\n}\n");
}

TEST_F(SwarmWithFakeSsh, HostileMessageArrivesByteExact) {
    // The whole message is one argument to the tool, and "all" sends it to both agents, each of
    // which gets its own encoded note.
    const auto r = run({"all", "ping", std::string(kHostile)});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string dest : {"pixel7", "braskor"}) {
        SCOPED_TRACE(dest);
        const auto argv = argv_of(dest);
        ASSERT_EQ(argv.size(), 8U);
        const auto begin = argv[7].find("b64decode('") + 11;
        const auto note = common::parse_json(
            base64_decode(argv[7].substr(begin, argv[7].find('\'', begin) - begin)));
        ASSERT_TRUE(note);
        EXPECT_EQ((*note)["text"], kHostile);
    }
    run({"braskor", "task", std::string(kHostile)});
    const auto command = argv_of("braskor").at(7);
    // A task is sent with echo instead of b64decode; 6 is the length of the searched text.
    const auto begin = command.find("echo '") + 6;
    const auto body = base64_decode(command.substr(begin, command.find('\'', begin) - begin));
    // Compares the whole body instead of one parsed field, so a change in key order or escaping
    // fails too.
    EXPECT_EQ(body, common::to_json_compact({{"goal", kHostile}, {"tier", "fast"}}));
}

TEST_F(SwarmWithFakeSsh, FailuresAreFoldedIntoTheReport) {
    // With nothing on stdout, the stderr text becomes the output and explains the 255.
    reply("pixel7", "echo 'ssh: Could not resolve hostname pixel7' >&2; exit 255\n");
    // White space alone is trimmed to an empty output, and the exit code of the remote command is
    // passed through as it is.
    reply("braskor", "printf ' \\n\\t\\n'; exit 7\n");
    auto r = run({"all", "task", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\n  \"braskor_task\": {\n    \"exit\": 7,\n    \"output\": \"\"\n  },\n"
              "  \"pixel7_task\": {\n    \"exit\": 255,\n    \"output\": \"ssh: Could not resolve "
              "hostname pixel7\"\n  }\n}\n");

    RunOptions no_ssh;
    // This directory is never created, so no ssh can be found. Starting it then fails, which is
    // reported as exit -1 with the system's error text.
    no_ssh.env["PATH"] = (dir_ / "empty").string();
    no_ssh.env["TOOL_INPUT_JSON"] = std::nullopt;
    r = run_tool({"swarm-tavrin", "braskor"}, no_ssh);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "{\n  \"braskor\": {\n    \"exit\": -1,\n    \"output\": \"No such file or directory\"\n"
        "  }\n}\n");
}

TEST_F(SwarmWithFakeSsh, UnknownAgentStartsNoSsh) {
    const auto r = run({"Braskor", "ping", "hi"}, R"({"agent":"all"})");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Unknown agent 'Braskor' (expected pixel7, braskor, or all)\n");
    EXPECT_EQ(
        r.out,
        "{\n  \"error\": \"Unknown agent 'Braskor' (expected pixel7, braskor, or all)\"\n}\n");
    EXPECT_EQ(calls(), "");
}

TEST_F(SwarmWithFakeSsh, SlowAgentTimesOutAfterTwelveSecondsAndIsStopped) {
    // $$ is the shell's own process id, and exec lets sleep take over that process, so the file
    // names the process that has to be stopped. 15 s outlasts the 12 s limit.
    reply("pixel7", "echo $$ > \"$FAKE_SSH_DIR/pixel7.pid\"; exec sleep 15\n");
    reply("braskor", "echo '{\"up\":true}'\n");
    const auto start = Clock::now();
    const auto r = run({});
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "{\n  \"braskor\": {\n    \"exit\": 0,\n    \"status\": {\n      \"up\": true\n    }\n"
        "  },\n  \"pixel7\": {\n    \"exit\": -1,\n    \"output\": \"SSH timeout (12s)\"\n"
        "  }\n}\n");
    EXPECT_GE(elapsed, 12s);
    // Less than the 15 s sleep, so a tool that just waited for ssh to finish would fail here.
    EXPECT_LT(elapsed, 14s);
    const pid_t pid = std::stoi(read_file(dir_ / "pixel7.pid"));
    EXPECT_FALSE(is_running(pid)) << "the timed-out ssh outlived the run";
}

// A process started for the test and stopped at its end.
class Background {
public:
    // argv is taken by value because posix_spawnp wants pointers to writable strings, and these
    // point into the copy. The list needs at least the program name, which is looked up on PATH.
    explicit Background(std::vector<std::string> argv) {
        std::vector<char*> raw;
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        if (::posix_spawnp(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Background() {
        // The check matters: kill with -1 would signal every process the test may reach. Waiting
        // after the signal leaves no zombie and makes sure that the process has ended before the
        // next step.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// True once something accepts connections on the loopback port; the connection is closed again at
// once.
bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Tries up to 500 times with 10 ms between tries, about 5 s plus the time ready() itself takes.
bool wait_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 500; ++i) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Real OpenSSH on 127.0.0.1:22 of the test's network namespace. pixel7 and braskor are host
// aliases of the test's ssh config, and the "fleet machine" (agent API, messenger ports) is this
// same loopback.
class SwarmWithRealSsh : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "sshd needs root to serve logins; run the suite as root";
        }
        if (!fs::exists("/usr/sbin/sshd")) {
            GTEST_SKIP() << "/usr/sbin/sshd is not installed (Debian package openssh-server)";
        }
        const auto d = dir_.path().string();
        // Makes the server's key and the client's login key. The empty passphrase lets ssh use the
        // login key without asking, as BatchMode demands.
        for (const char* key : {"host_key", "id"}) {
            const auto r =
                run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        fs::copy_file(dir_ / "id.pub", dir_ / "authorized_keys");
        write_file(dir_ / "known_hosts", "127.0.0.1 " + read_file(dir_ / "host_key.pub"));
        // SHLVL keeps bash from reading root's ~/.bashrc for each command.
        write_file(dir_ / "sshd_config",
                   "ListenAddress 127.0.0.1\nPort 22\nHostKey " + d + "/host_key\nPidFile " + d +
                       "/sshd.pid\nAuthorizedKeysFile " + d +
                       "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                       "SetEnv SHLVL=1\nLogLevel ERROR\n");
        // Both aliases lead to the same server. IdentitiesOnly keeps keys from a running agent out
        // of the login, so the result depends on the key made here.
        write_file(dir_ / "ssh_config",
                   "Host pixel7 braskor\n  HostName 127.0.0.1\n  Port 22\n  User root\n"
                   "  IdentityFile " +
                       d + "/id\n  IdentitiesOnly yes\n  UserKnownHostsFile " + d +
                       "/known_hosts\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n");
        // The wrapper is itself called ssh and comes first on PATH, so it has to start the real
        // program by its full path or it would call itself.
        write_file(dir_ / "bin" / "ssh",
                   "#!/bin/sh\nexec /usr/bin/ssh -F '" + d + "/ssh_config' \"$@\"\n");
        ::chmod((dir_ / "bin" / "ssh").c_str(), 0755);

        // sshd wants its privilege separation directory; give it a private one when the system
        // has none, in a mount namespace of its own.
        std::string start_sshd =
            "exec /usr/sbin/sshd -D -e -f '" + d + "/sshd_config' 2>'" + d + "/sshd.log'";
        // The tmpfs covers the system's /run, which is harmless only because the mount is private
        // to the namespace unshare creates below.
        if (!fs::exists("/run/sshd")) {
            start_sshd =
                "mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && " + start_sshd;
        }
        // unshare and the shell both replace themselves by exec, so the process Background holds
        // ends up being sshd, and its SIGTERM reaches the server directly.
        sshd_.emplace(std::vector<std::string>{
            "unshare", "--mount", "--propagation", "private", "sh", "-c", start_sshd});
        services_.emplace(std::vector<std::string>{
            "python3", (fakes_dir() / "swarm_remote_services.py").string(), d});
        ASSERT_TRUE(sshd_->started() && services_->started());
        ASSERT_TRUE(wait_until([] { return port_open(22); }))
            << "sshd did not start: " << read_file(dir_ / "sshd.log");
        // The services report through this file that they are set up; an open port 22 says nothing
        // about them.
        ASSERT_TRUE(wait_until([this] { return fs::exists(dir_ / "ready"); }));
    }

    RunResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"swarm-tavrin"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env["PATH"] = with_path_first(dir_ / "bin");
        options.env["TAVRIN_PROFILE_OWNER"] = "owner@fleet";
        options.env["TOOL_INPUT_JSON"] = std::nullopt;
        return run_tool(argv, options);
    }

    // Declared before the two processes and therefore destroyed after them: they are stopped
    // before their configuration and log files are removed.
    TempDir dir_;
    // Optional so that SetUp can start it once its files exist, or skip the test without having
    // started anything.
    std::optional<Background> sshd_;
    std::optional<Background> services_;
};

TEST_F(SwarmWithRealSsh, StatusPingAndTaskRunOnTheRemoteSide) {
    auto r = run({"all", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string status_result =
        "{\n    \"exit\": 0,\n    \"status\": {\n      \"agent\": \"remote\",\n      \"uptime\": "
        "42\n    }\n  }";
    EXPECT_EQ(r.out,
              "{\n  \"braskor\": " + status_result + ",\n  \"pixel7\": " + status_result + "\n}\n");

    r = run({"all", "ping", std::string(kHostile)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n  \"braskor_ping\": {\n    \"exit\": 0,\n    \"output\": "
              "\"{\\\"port\\\":5233,\\\"status\\\":\\\"delivered\\\"}\"\n  },\n"
              "  \"pixel7_ping\": {\n    \"exit\": 0,\n    \"output\": "
              "\"{\\\"port\\\":5236,\\\"status\\\":\\\"delivered\\\"}\"\n  }\n}\n");
    const auto note = common::to_json_compact(
        {{"action", "send"}, {"text", kHostile}, {"thread_id", "main"}, {"to", "owner@fleet"}});
    // The two agents are told apart by port, 5233 for braskor and 5236 for pixel7. The note
    // arrives as one line with the message's own line breaks escaped.
    EXPECT_EQ(read_file(dir_ / "messenger-5233.line"), note + "\n");
    EXPECT_EQ(read_file(dir_ / "messenger-5236.line"), note + "\n");

    // Without a message the default greeting is sent. The file then has to hold this note alone
    // for it to parse.
    r = run({"pixel", "ping"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(common::parse_json(read_file(dir_ / "messenger-5236.line")).value()["text"],
              "👋 Привет от Pixel 7 (vorn-pixel)! Я на связи и привязан к общему флоту.");

    r = run({"braskor", "task", std::string(kHostile)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n  \"braskor_task\": {\n    \"exit\": 0,\n    \"output\": "
              "\"{\\\"accepted\\\":true,\\\"id\\\":\\\"t-1\\\"}\"\n  }\n}\n");
    EXPECT_EQ(read_file(dir_ / "task.body"),
              common::to_json_compact({{"goal", kHostile}, {"tier", "fast"}}));
    EXPECT_EQ(read_file(dir_ / "task.type"), "application/json");
    // The remote commands run on this same file system, so an evaluated substitution would be
    // visible here, whichever side's shell had done it.
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
}

TEST_F(SwarmWithRealSsh, DownApiAndRefusedLoginAreReported) {
    // Stops the agent API while sshd keeps running, so the login works and it is the remote
    // command that fails.
    services_.reset();
    // curl -s exits 7 when nothing listens on the API port, printing nothing.
    auto r = run({"pixel7"});
    EXPECT_EQ(r.out, "{\n  \"pixel7\": {\n    \"exit\": 7,\n    \"output\": \"\"\n  }\n}\n");
    // A key the server does not know: ssh's own failure, 255 and its message.
    write_file(dir_ / "authorized_keys", "");
    // sshd reads the authorized keys at each login, so the emptied file takes effect without a
    // restart.
    r = run({"braskor"});
    const auto report = common::parse_json(r.out);
    ASSERT_TRUE(report) << r.out;
    EXPECT_EQ((*report)["braskor"]["exit"], 255);
    // Searches for the phrase alone, because ssh's message has more text around it.
    EXPECT_NE((*report)["braskor"]["output"].get<std::string>().find("Permission denied"),
              std::string::npos)
        << r.out;
}

} // namespace
} // namespace tavrin::testing
