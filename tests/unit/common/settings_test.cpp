/*
 * Checks how settings are resolved from TAVRIN_ environment variables and compiled values, from
 * the raw text up to typed readers and the CA bundle. ScopedEnv holds a variable at a value, or
 * unset for nullptr, while one block or loop pass runs, and the reader is called inside that
 * scope. Bad values surface in two ways: the typed readers throw ToolError, while ca_roots returns
 * a result that carries an error text.
 */
#include "common/error.hpp"
#include "common/settings.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tavrin_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::common {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(Settings, EnvironmentReplacesTheCompiledValueWhenSetAndNotBlank) {
    struct Case {
        const char* value; // nullptr: unset
        std::string want;
        bool from_environment;
    };
    // Taken from the build configuration, so the cases hold whatever host the build was given.
    const std::string compiled = config::kPeerMdnsHost;
    // U+3000 is the ideographic space, so blank covers more than ASCII whitespace. Surrounding
    // whitespace is trimmed from a used value: "  other.local \n" gives "other.local".
    const Case cases[] = {
        {nullptr, compiled, false},
        {"", compiled, false},
        {" \t\u3000", compiled, false},
        {"other.local", "other.local", true},
        {"  other.local \n", "other.local", true},
        {"\xff", compiled, false}, // not valid UTF-8: treated as unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        // The variable changes on each pass, so setting() has to read the environment at every
        // call; a value kept from the first pass would fail the "other.local" case.
        ScopedEnv env("TAVRIN_PEER_MDNS_HOST", c.value);
        const auto value = setting(SettingId::PeerMdnsHost);
        EXPECT_EQ(value.value, c.want);
        EXPECT_EQ(value.from_environment, c.from_environment);
        EXPECT_EQ(value.variable, c.from_environment ? "TAVRIN_PEER_MDNS_HOST" : "");
    }
}

TEST(Settings, EveryBuildSettingHasAVariableTheReadmeDocuments) {
    const auto readme = testing::read_file(testing::source_dir() / "README.md");
    // Names mentioned before the heading do not count. If the heading is absent, find gives npos
    // and substr throws, which fails the test.
    const auto table = readme.substr(readme.find("## Settings"));
    // Adding or removing a setting means changing this number as well.
    ASSERT_EQ(settings_table().size(), 13u);
    for (const auto& entry : settings_table()) {
        SCOPED_TRACE(entry.name);
        // The backticks are part of the search, so a name that is only the beginning of a longer
        // one does not match.
        EXPECT_NE(table.find("`" + std::string(entry.name) + "`"), std::string::npos);
        // Compares addresses, not contents: the lookup must return the table's own entry. Two
        // entries sharing an id would fail here, as one lookup cannot yield both.
        EXPECT_EQ(&setting_spec(entry.id), &entry);
        EXPECT_FALSE(entry.compiled.empty());
    }
}

TEST(Settings, TypedValuesRejectWhatTheyCannotUse) {
    {
        // Mixes both separators, with a space after the semicolon, and expects the order to be
        // kept.
        ScopedEnv env("TAVRIN_PEER_FALLBACK_ADDRESSES", "10.0.0.1; 10.0.0.2,10.0.0.3");
        EXPECT_EQ(peer_fallback_addresses(),
                  (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
        EXPECT_FALSE(setting_problem(SettingId::PeerFallbackAddresses));
    }
    {
        ScopedEnv env("TAVRIN_PEER_FALLBACK_ADDRESSES", nullptr);
        // The size of the compiled list, so this depends on the build configuration.
        EXPECT_EQ(peer_fallback_addresses().size(), 2u);
    }
    struct Bad {
        const char* variable;
        const char* value;
        std::string message;
    };
    // Numbers are tried just outside their limits: 0 and 86401 for 1 to 86400, 0 and 65 for 1 to
    // 64. The value ";," is not blank, so it replaces the compiled list, yet it splits into no
    // address and is an error instead of a fallback.
    const Bad cases[] = {
        {"TAVRIN_PEER_FALLBACK_ADDRESSES",
         "10.0.0.1;peer.example",
         "TAVRIN_PEER_FALLBACK_ADDRESSES: 'peer.example' is not an IPv4 address"},
        {"TAVRIN_PEER_FALLBACK_ADDRESSES",
         ";,",
         "TAVRIN_PEER_FALLBACK_ADDRESSES: lists no address"},
        {"TAVRIN_MCP_TIMEOUT_SECONDS",
         "0",
         "TAVRIN_MCP_TIMEOUT_SECONDS: '0' is not a whole number of seconds from 1 to 86400"},
        {"TAVRIN_MCP_TIMEOUT_SECONDS",
         "1.5",
         "TAVRIN_MCP_TIMEOUT_SECONDS: '1.5' is not a whole number of seconds from 1 to 86400"},
        {"TAVRIN_MCP_TIMEOUT_SECONDS",
         "86401",
         "TAVRIN_MCP_TIMEOUT_SECONDS: '86401' is not a whole number of seconds from 1 to 86400"},
        {"TAVRIN_MCP_CONCURRENCY",
         "0",
         "TAVRIN_MCP_CONCURRENCY: '0' is not a whole number from 1 to 64"},
        {"TAVRIN_MCP_CONCURRENCY",
         "65",
         "TAVRIN_MCP_CONCURRENCY: '65' is not a whole number from 1 to 64"},
        {"TAVRIN_MCP_CONCURRENCY",
         "-2",
         "TAVRIN_MCP_CONCURRENCY: '-2' is not a whole number from 1 to 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env(c.variable, c.value);
        try {
            if (std::string(c.variable) == "TAVRIN_MCP_TIMEOUT_SECONDS") {
                mcp_timeout();
            } else if (std::string(c.variable) == "TAVRIN_MCP_CONCURRENCY") {
                mcp_concurrency();
            } else {
                peer_fallback_addresses();
            }
            // Reached only when the reader accepted the bad value. An exception of another type
            // passes the handler below and fails the test through GoogleTest.
            ADD_FAILURE() << "no error";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // Whitespace around a number is trimmed before it is parsed.
    ScopedEnv ok("TAVRIN_MCP_TIMEOUT_SECONDS", " 7 ");
    EXPECT_EQ(mcp_timeout(), std::chrono::seconds{7});
}

TEST(Settings, CaBundleFromTheEnvironmentMustHoldACertificate) {
    {
        ScopedEnv env("TAVRIN_CA_BUNDLE", nullptr);
        const auto roots = ca_roots();
        ASSERT_TRUE(roots);
        EXPECT_TRUE(roots->file_pem.empty());
        EXPECT_EQ(roots->origin, std::string("compiled in from ") + config::kCaBundle);
        EXPECT_GT(roots->certificates, 0u);
    }
    TempDir dir;
    // The body is far too short for an X.509 certificate, so the count of 2 expected below rests
    // on the PEM blocks and not on parsing their contents.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    write_file(dir / "two.pem", pem + pem);
    write_file(dir / "empty.pem", "");
    write_file(dir / "text.pem", "not a certificate\n");
    {
        ScopedEnv env("TAVRIN_CA_BUNDLE", (dir / "two.pem").c_str());
        const auto roots = ca_roots();
        ASSERT_TRUE(roots);
        // The file's text comes back unchanged, with both blocks in order.
        EXPECT_EQ(roots->file_pem, pem + pem);
        EXPECT_EQ(roots->certificates, 2u);
        EXPECT_EQ(roots->origin, (dir / "two.pem").string());
    }
    // Each pair is a path and the end of its message. An unreadable path and a readable file
    // without a certificate get different wording, and a directory is reported as not a regular
    // file.
    const std::pair<std::string, std::string> bad[] = {
        {(dir / "missing.pem").string(), ", which cannot be read: No such file or directory"},
        {dir.path().string(), ", which cannot be read: not a regular file"},
        {(dir / "empty.pem").string(),
         ", which holds no PEM certificate (-----BEGIN CERTIFICATE-----)"},
        {(dir / "text.pem").string(),
         ", which holds no PEM certificate (-----BEGIN CERTIFICATE-----)"},
    };
    for (const auto& [path, why] : bad) {
        SCOPED_TRACE(path);
        ScopedEnv env("TAVRIN_CA_BUNDLE", path.c_str());
        const auto roots = ca_roots();
        // Stops here if roots were returned, since error() is meaningful only for a failed result.
        ASSERT_FALSE(roots);
        EXPECT_EQ(roots.error(), "TAVRIN_CA_BUNDLE names " + path + why);
        // setting_problem must report the same text as ca_roots, so both ways of asking agree.
        EXPECT_EQ(setting_problem(SettingId::CaBundle), roots.error());
    }
}

} // namespace
} // namespace tavrin::common
