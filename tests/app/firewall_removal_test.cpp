/*
 * Checks which firewall rules count as the program's own, what removing them returns, and how the
 * identity token is laid out. Each case fills a ScriptedRules, passes it to remove_firewall_rules
 * and then looks at two things: the returned code and the names that removal was asked for. The
 * codes seen here are 0 for removed, 1 for nothing to remove, 2 for a scan, limit or removal
 * problem and 3 for a token that does not match.
 */
#include "app/firewall_removal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qm::app {
namespace {

constexpr std::string_view kExe = "/opt/quillmere/quillmere";

// A firewall held in memory: removal drops every rule of the name unless told to fail or to keep it.
struct ScriptedRules : FirewallRuleSource {
    std::vector<FirewallRule> rules;
    std::vector<std::string> removed;
    bool fail_scan{false};
    bool fail_remove{false};
    bool removal_sticks{true};
    std::expected<std::vector<FirewallRule>, std::string> scan() override {
        if (fail_scan) return std::unexpected(std::string("no firewall"));
        return rules;
    }
    std::expected<void, std::string> remove(std::string_view name) override {
        // Recorded before the failure check, so a refused removal still shows up in removed.
        removed.emplace_back(name);
        if (fail_remove) return std::unexpected(std::string("denied"));
        // Drops twins together: one call for "in" erases both rules of that name, which is why the
        // twins case expects a single entry.
        if (removal_sticks) std::erase_if(rules, [&](const FirewallRule& r) { return r.name == name; });
        return {};
    }
};

FirewallRule own(std::string name, std::string app = std::string(kExe)) {
    return FirewallRule{std::move(name), std::move(app), false, false};
}

TEST(FirewallRemoval, OwnRulesByPathDirectionAndAction) {
    EXPECT_TRUE(is_own_rule(own("a", "/OPT/Quillmere/QUILLMERE"), kExe));
    EXPECT_TRUE(is_own_rule(own("a", "\\\\?\\/opt/quillmere/quillmere"), kExe));
    EXPECT_TRUE(same_program_path("/opt/Ünïcode/x", "/opt/ünÏcode/X"));
    EXPECT_FALSE(is_own_rule(own("a", "/opt/quillmere/quillmere2"), kExe));
    EXPECT_FALSE(is_own_rule(FirewallRule{"a", std::nullopt, false, false}, kExe));
    EXPECT_FALSE(is_own_rule(FirewallRule{"a", std::string(kExe), true, false}, kExe));  // outbound
    EXPECT_FALSE(is_own_rule(FirewallRule{"a", std::string(kExe), false, true}, kExe));  // block
}

TEST(FirewallRemoval, SelectionRemovalAndItsCodes) {
    // Both token arguments are this same value in the table below, so the identity check passes
    // and the code depends on the rules alone.
    const FileIdentityToken token = file_identity_token(0x0102030405060708, 42);
    struct Case {
        const char* what;
        std::vector<FirewallRule> rules;
        std::vector<std::string> removed;
        int code;
        bool fail_remove{false};
        bool sticks{true};
    };
    std::vector<FirewallRule> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back(own("r" + std::to_string(i)));
    // Removal goes by name, so a name shared with another program's rule is left alone, even where
    // the two differ only in case ("Share" and "share"). Such a leftover gives 1 when nothing else
    // was removable, but 0 when "in" was removed beside it.
    const Case cases[] = {
        {"no rule at all", {}, {}, 1},
        {"the only own rule's name is shared", {own("Share"), own("share", "/usr/bin/other")}, {}, 1},
        {"twins removed once, the shared one left",
         {own("in"), own("in"), own("Share"), own("share", "/usr/bin/other"),
          FirewallRule{"out", std::string(kExe), true, false}},
         {"in"},
         0},
        {"an outbound or block rule does not stand in the way",
         {FirewallRule{"x", std::string(kExe), true, false},
          FirewallRule{"y", std::string(kExe), false, true}, own("z")},
         {"z"},
         0},
        {"17 own rules", seventeen, {}, 2},
        {"a failed removal goes on with the next", {own("a"), own("b")}, {"a", "b"}, 2, true},
        {"a removal that did not take", {own("a")}, {"a"}, 2, false, false},
    };
    for (const auto& c : cases) {
        ScriptedRules rules;
        rules.rules = c.rules;
        rules.fail_remove = c.fail_remove;
        rules.removal_sticks = c.sticks;
        EXPECT_EQ(remove_firewall_rules(token, token, kExe, rules), c.code) << c.what;
        EXPECT_EQ(rules.removed, c.removed) << c.what;
    }

    ScriptedRules untouched;
    untouched.rules = {own("a")};
    // One inode off (43 against 42) gives 3, as does having no token; neither may reach a removal.
    EXPECT_EQ(remove_firewall_rules(token, file_identity_token(0x0102030405060708, 43), kExe, untouched), 3);
    EXPECT_EQ(remove_firewall_rules(token, std::nullopt, kExe, untouched), 3);
    EXPECT_TRUE(untouched.removed.empty());
    untouched.fail_scan = true;
    EXPECT_EQ(remove_firewall_rules(token, token, kExe, untouched), 2);
}

TEST(FirewallRemoval, TheRunningProgramsTokenIsItsDeviceAndInode) {
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    const auto token = running_executable_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, file_identity_token(self.st_dev, self.st_ino));
    // The device fills the first 8 bytes, highest byte first. The inode is right-aligned in the
    // other 16, so 0x0102 ends up as the last two bytes.
    const FileIdentityToken expected{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0,    0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    EXPECT_EQ(file_identity_token(0x0102030405060708, 0x0102), expected);
    NoFirewallRules none;
    EXPECT_EQ(remove_firewall_rules(*token, token, "/proc/self/exe", none), 1);
}

}  // namespace
}  // namespace qm::app
