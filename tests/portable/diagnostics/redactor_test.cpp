/*
 * Checks that redact_text swaps addresses, long hex or base64 runs, links, the home folder and the
 * user name for placeholders and leaves look-alikes as they were. One table drives the whole
 * replacement; later tests go beneath it, to redact_tokens for the exact span of a token and to
 * find_token_residue for what still reads as a token afterwards. The last test builds the Redactor
 * from environment variables, which it changes for the whole process and then puts back.
 */
#include "portable/diagnostics/redactor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qm::portable::diagnostics {
namespace {

struct RedactCase {
    const char* profile;  // nullptr: none
    const char* name;     // nullptr: none
    std::string input;
    std::string expected;
};

// Repeats the sixteen digits, so 40 gives two full rounds and then 01234567.
std::string hex_digits(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[i % 16];
    return out;
}

// A null pointer must not reach the std::string constructor, not even in a failure message.
std::string opt_text(const char* text) {
    return text ? text : "(none)";
}

// Many rows sit just beside a boundary. 999 is too big for an IPv4 part and 1.2.3.4.5 has a part
// too many, so both stay. The zone after % takes hex digits, so of eth0 only the e goes with the
// address. In 0x plus 64 digits the x is no hex digit, which makes the run <b64> instead of <hex>.
// Two = signs go with 42 base64 characters, and a third stays.
TEST(RedactText, EveryRuleOnItsCases) {
    const std::string b64_42 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZW";  // 42 characters, letters past F
    // The home folder matches only as a whole path part, so zedd, zed-old and zed.bak are left.
    // Case, slash direction and doubled slashes make no difference, and the separator after the
    // folder is kept even though the profile ends with one. The name user does not touch a <user>
    // already in the input.
    const RedactCase cases[] = {
        // IPv4
        {nullptr, nullptr, "connected to 192.168.1.20:4433", "connected to <ipv4>:4433"},
        {nullptr, nullptr, "999.1.1.1 and 1.2.3", "999.1.1.1 and 1.2.3"},
        {nullptr, nullptr, ".1.2.3.4.", ".<ipv4>."},
        {nullptr, nullptr, "1.2.3.4.5", "1.2.3.4.5"},
        // IPv6
        {nullptr, nullptr, "[fe80::1%12]:9000", "<ipv6>:9000"},
        {nullptr, nullptr, "::1", "<ipv6>"},
        {nullptr, nullptr, "fe80::1%eth0", "<ipv6>th0"},
        {nullptr, nullptr, "at 2a00:1450:4001:81b::200e:443 now", "at <ipv6> now"},
        {nullptr, nullptr, "to ::ffff:10.0.0.1.", "to <ipv6>."},
        {nullptr, nullptr, "[1.2.3] [::1", "[1.2.3] [<ipv6>"},
        {nullptr, nullptr, "12:34:56 and 10:20", "12:34:56 and 10:20"},
        {nullptr, nullptr, "00:11:22:33:44:55", "00:11:22:33:44:55"},
        // hexadecimal and base64 runs
        {nullptr, nullptr, "key " + hex_digits(64), "key <hex>"},
        {nullptr, nullptr, "key " + hex_digits(31), "key " + hex_digits(31)},
        {nullptr, nullptr, "id z" + hex_digits(31), "id z" + hex_digits(31)},
        {nullptr, nullptr, "0x" + hex_digits(64), "<b64>"},
        {nullptr, nullptr, b64_42 + "===", "<b64>="},
        {nullptr, nullptr, std::string(39, 'z'), std::string(39, 'z')},
        {nullptr, nullptr, "sig ZGlhZ25vc3RpY3MgYXJlIGZpbmUgYW5kIHNhZmUgaGVyZSwgb2s ok", "sig <b64> ok"},
        {nullptr, nullptr, "digest " + hex_digits(40) + " ok", "digest <hex> ok"},
        // links and fragments
        {nullptr, nullptr, "quillmere://join/abc def", "<link> def"},
        {nullptr, nullptr, "QUILLMERE://X", "<link>"},
        {nullptr, nullptr, "see #abc123", "see #<fragment>"},
        {nullptr, nullptr, "tile #2 closed", "tile #<fragment> closed"},
        {nullptr, nullptr, "#<fragment>", "#<fragment>"},
        {nullptr, nullptr, "a # b", "a # b"},
        // the home folder, Windows form and Linux form
        {"C:\\Users\\zed\\", nullptr, "C:\\Users\\zed\\AppData", "%USERPROFILE%\\AppData"},
        {"C:\\Users\\zed\\", nullptr, "in c:/users/zed", "in %USERPROFILE%"},
        {"C:\\Users\\zed\\", nullptr, "C:\\Users\\zedd C:\\Users\\zed-old",
         "C:\\Users\\zedd C:\\Users\\zed-old"},
        {"/home/zed/", nullptr, "/home/zed/.cache", "%USERPROFILE%/.cache"},
        {"/home/zed/", nullptr, "at /HOME//zed", "at %USERPROFILE%"},
        {"/home/zed/", nullptr, "/home/zedd", "/home/zedd"},
        {"/home/zed/", nullptr, "/home/zed.bak", "/home/zed.bak"},
        {"/", nullptr, "/etc", "/etc"},
        // the user name
        {nullptr, "zed", "zed's file", "<user>'s file"},
        {nullptr, "zed", "zedd ZED", "zedd <user>"},
        {nullptr, "zé", "zé here", "zé here"},
        {nullptr, "zéd", "Zéd here", "<user> here"},
        {nullptr, "user", "<user> and user", "<user> and <user>"},
        {nullptr, "user", "<USER>", "<USER>"},
        // e-mail addresses
        {nullptr, nullptr, "mail a.b+c@example.org.", "mail <email>."},
        {nullptr, nullptr, "root@localhost", "root@localhost"},
        {nullptr, nullptr, "x@a..b", "x@a..b"},
        {nullptr, nullptr, "x@.a.b", "x@.a.b"},
        // nothing to replace, other scripts and ill-formed bytes
        {"/home/zed", "zed", "plain words, 3 numbers: 42 7 1000", "plain words, 3 numbers: 42 7 1000"},
        {nullptr, nullptr, "\xE2\x80\xA8 \xFF\xFE 日本", "\xE2\x80\xA8 \xFF\xFE 日本"},
    };
    for (const auto& c : cases) {
        const Redactor redactor(c.profile ? std::optional<std::string>(c.profile) : std::nullopt,
                                c.name ? std::optional<std::string>(c.name) : std::nullopt);
        EXPECT_EQ(redact_text(redactor, c.input), c.expected)
            << "input '" << c.input << "' profile " << opt_text(c.profile) << " name " << opt_text(c.name);
    }
}

// The limit counts characters, not bytes: 日本 takes six bytes in UTF-8 but is two characters. In
// the table above zéd, with three, is replaced.
TEST(RedactText, UserNamesOfOneOrTwoCharactersAreNeverReplaced) {
    EXPECT_EQ(redact_text(Redactor(std::nullopt, "zd"), "zd zd"), "zd zd");
    EXPECT_EQ(redact_text(Redactor(std::nullopt, "日本"), "日本 x"), "日本 x");
}

TEST(RedactTokens, KeepCountsTheBytesBeforeTheToken) {
    const auto ipv4 = redact_tokens("..1.2.3.4..", 0, true);
    ASSERT_TRUE(ipv4);
    EXPECT_EQ(ipv4->placeholder, Placeholder::Ipv4);
    EXPECT_EQ(ipv4->keep, 2u);
    EXPECT_EQ(ipv4->length, 7u);
    // After a colon of the run: the part up to that colon stays.
    const auto ipv6 = redact_tokens("1:2:3:4:5:6:7:8:9", 0, true);
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->placeholder, Placeholder::Ipv6);
    // Nine groups are one too many for an address. "1:" is kept, and the eight digits and seven
    // colons from 2 to 9 make the length of 15.
    EXPECT_EQ(ipv6->keep, 2u);
    EXPECT_EQ(ipv6->length, 15u);
}

TEST(RedactTokens, ARunBeginsOnlyAfterABreakOrAReplacement) {
    const std::string text = hex_digits(40);
    // Position 1 lies among the digits. With false it counts as the inside of a run and nothing is
    // found; with true the 39 digits from there on are taken as a run of their own.
    EXPECT_FALSE(redact_tokens(text, 1, false)) << "no run begins inside a run";
    const auto after = redact_tokens(text, 1, true);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->placeholder, Placeholder::Hex);
}

// The end groups are abcd1 and 8abcd. Without the outermost digits the text reads
// bcd1:2:3:4:5:6:7:8abc, which is replaced, while the trimmed a and d stay.
TEST(TrimIpv6, AddressInsideAnEightGroupRunWithExtraHexDigitsOnBothEnds) {
    // Groups of five digits at both ends: no candidate from any start, but one digit trimmed from each end
    // leaves an address.
    EXPECT_EQ(redact_text(Redactor(), "abcd1:2:3:4:5:6:7:8abcd"), "a<ipv6>d");
}

TEST(FindTokenResidue, FindsWhatRedactionLeftAndNothingInItsOutput) {
    // The placeholders must not read as tokens themselves, or a fully redacted text would still
    // report a residue.
    EXPECT_FALSE(find_token_residue(redact_text(Redactor(), "to 10.0.0.1 with " + hex_digits(64))));
    const auto residue = find_token_residue("x 10.0.0.1");
    ASSERT_TRUE(residue);
    EXPECT_EQ(residue->placeholder, Placeholder::Ipv4);
}

TEST(FindTokenResidue, RunsKeptBeforeOrAroundAnIpv6AddressSurviveRedaction) {
    // Inside one run of IPv6 characters the address found from the first colon wins and what stands before
    // it is kept as it is: 33 hex digits, or a dotted quad; nine groups leave their first one, which with
    // "::<ipv6>" still reads as an address start. The export refuses each of these texts.
    const struct {
        std::string text;
        std::string redacted;
        Placeholder residue;
    } cases[] = {
        {hex_digits(32) + "0:1:2:3:4:5:6:7:8", hex_digits(32) + "0:<ipv6>", Placeholder::Hex},
        {"1.2.3.4:1:2:3:4:5:6:7:8", "1.2.3.4:<ipv6>", Placeholder::Ipv4},
        {"1::2:3:4:5:6:7:8:9", "1::<ipv6>", Placeholder::Ipv6},
    };
    for (const auto& c : cases) {
        const auto redacted = redact_text(Redactor(), c.text);
        EXPECT_EQ(redacted, c.redacted) << c.text;
        const auto residue = find_token_residue(redacted);
        ASSERT_TRUE(residue) << c.text;
        EXPECT_EQ(residue->placeholder, c.residue) << c.text;
    }
}

TEST(LoadRedactionUserNames, ReadsHomeAndUserWithLognameAsFallback) {
    const auto* home = std::getenv("HOME");
    const auto* user = std::getenv("USER");
    const auto* logname = std::getenv("LOGNAME");
    // A pointer from getenv may go stale once setenv changes the variable, so the values are
    // copied first. After that the pointers only tell whether a variable was set.
    const std::string saved_home = home ? home : "", saved_user = user ? user : "",
                      saved_logname = logname ? logname : "";

    setenv("HOME", "/home/zed", 1);
    setenv("USER", "zed", 1);
    setenv("LOGNAME", "other", 1);
    auto r = load_redaction_user_names();
    EXPECT_EQ(r.user_profile(), "/home/zed");
    EXPECT_EQ(r.user_name(), "zed");

    unsetenv("USER");
    setenv("HOME", "", 1);
    r = load_redaction_user_names();
    EXPECT_EQ(r.user_profile(), std::nullopt) << "an empty value is none";
    EXPECT_EQ(r.user_name(), "other");

    // The byte 0xFF occurs in no UTF-8 text. LOGNAME is removed too, so that no fallback name can
    // blur the result.
    setenv("USER", "\xFFzed", 1);
    unsetenv("LOGNAME");
    r = load_redaction_user_names();
    EXPECT_EQ(r.user_name(), std::nullopt) << "a value that is not UTF-8 is none";

    // A variable that was not set is removed again, not left empty. The checks above are EXPECT,
    // not ASSERT, so a failed one still reaches this point.
    auto restore = [](const char* var, const char* was, const std::string& value) {
        if (was)
            setenv(var, value.c_str(), 1);
        else
            unsetenv(var);
    };
    restore("HOME", home, saved_home);
    restore("USER", user, saved_user);
    restore("LOGNAME", logname, saved_logname);
}

}  // namespace
}  // namespace qm::portable::diagnostics
