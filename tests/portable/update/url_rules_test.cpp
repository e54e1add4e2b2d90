/*
 * Checks the three steps a redirect target goes through: the raw Location text is judged, then
 * resolved against the current URL, and the resulting absolute URL is checked against the
 * configured hosts, port and paths. Each step is tested on its own with tables of inputs, where an
 * empty refusal means the input must pass. The tables also fix which refusal is reported, so the
 * order of the rules matters as much as their outcome.
 */
#include "portable/update/url_rules.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "portable/update/support/release_keys.hpp"

namespace qm::portable::update {
namespace {

using R = RedirectRefusal;

// The keys are new on each call; the URL rules tested here give the same answers whatever they
// are.
UpdaterConfig rules_config() {
    return testing::test_config(testing::SigningKey::generate(), testing::SigningKey::generate());
}

TEST(UrlRules, UpdateUrlsFollowTheirRulesInOrder) {
    const auto config = rules_config();
    auto with_port = config;
    with_port.allowed_port = 8443;
    const struct {
        std::string url;
        std::optional<R> refusal;
        // Null picks the plain config. The rows point at with_port, so it must outlive the table.
        const UpdaterConfig* config = nullptr;
    } cases[] = {
        {"https://releases.test/team/app/releases/download/v1.0.0/quillmere-linux-x86_64", std::nullopt},
        {"https://RELEASES.test/Team/App/Releases/latest/download/manifest.json", std::nullopt},
        {"https://assets-one.test/anything/at/all?x=1", std::nullopt},
        {"https://assets-two.test:443/file", std::nullopt},
        {"http://assets-one.test/file", R::Scheme},
        {"ftp://assets-one.test/file", R::Scheme},
        {"https://user@assets-one.test/file", R::UserInfo},
        {"https://user:pw@assets-one.test/file", R::UserInfo},
        {"https://assets-one.test:8443/file", R::Port},
        {"https://assets-one.test:8443/file", std::nullopt, &with_port},
        {"https://assets-one.test:9443/file", R::Port, &with_port},
        {"https://assets-one.test/file#part", R::Fragment},
        {"https://127.0.0.1/file", R::IpLiteral},
        {"https://[::1]/file", R::IpLiteral},
        {"https://1.2.3.4444/file", R::IpLiteral},
        {"https://host.0x7f/file", R::IpLiteral},
        {"https://xn--ls8h.test/file", R::Host},
        {"https://a.XN--ls8h.test/file", R::Host},
        {"https://assets-one.test./file", R::Host},
        {"https://other.test/file", R::Host},
        {"https://assets-one.test.evil/file", R::Host},
        {"https://assets-one.test//file", R::Traversal},
        {"https://assets-one.test/a/../file", R::Traversal},
        {"https://assets-one.test/a/./file", R::Traversal},
        {"https://assets-one.test/a/%2E%2e/file", R::Traversal},
        {"https://assets-one.test/a%2Ffile", R::Traversal},
        {"https://assets-one.test/a%5cfile", R::Traversal},
        {"https://releases.test/other/app/releases/download/v1.0.0/x", R::Path},
        {"https://releases.test/team/app/tags/v1", R::Path},
        {"https://releases.test/team/apps/releases/x", R::Path},
        {"https://releases.test/other/app/releases/x", R::Path},
    };
    for (const auto& c : cases) {
        auto checked = check_update_url(c.url, c.config ? *c.config : config);
        if (c.refusal) {
            ASSERT_FALSE(checked) << c.url;
            // Names are compared instead of enumerators so that a failure prints words.
            EXPECT_EQ(redirect_refusal_name(checked.error()), redirect_refusal_name(*c.refusal)) << c.url;
        } else {
            // The streamed text is evaluated only on failure, so error() is not called on a result
            // that holds a value.
            EXPECT_TRUE(checked) << c.url << ": " << redirect_refusal_name(checked.error());
        }
    }
    // The same foreign repository path is fine on an asset host.
    EXPECT_TRUE(check_update_url("https://assets-one.test/other/app/releases/x", config));
}

// This check works on text that may still be relative, so it knows no host rules. Dot segments
// count in the path alone: "relative/file?a=../b#c/../d" passes because its dots follow the
// question mark. Blanks, control characters and backslashes are refused, and so are their
// non-ASCII relatives: \xC2\x85 is U+0085, \xC2\xA0 a no-break space and \xE3\x80\x80 an
// ideographic space. A lone \xFF is not UTF-8.
TEST(UrlRules, LocationTextIsJudgedBeforeResolution) {
    const struct {
        std::string location;
        std::optional<R> refusal;
    } cases[] = {
        {"https://assets-one.test/file", std::nullopt},
        {"/team/app/releases/x", std::nullopt},
        {"relative/file?a=../b#c/../d", std::nullopt},
        {"", R::BadLocation},
        {"https://assets-one.test/a file", R::BadLocation},
        {"https://assets-one.test/a\tfile", R::BadLocation},
        {"https://assets-one.test/a\\file", R::BadLocation},
        {"https://assets-one.test/a\x7f", R::BadLocation},
        {"https://assets-one.test/a\xC2\x85", R::BadLocation},
        {"https://assets-one.test/a\xC2\xA0", R::BadLocation},
        {"https://assets-one.test/a\xE3\x80\x80", R::BadLocation},
        {"https://assets-one.test/a\xFF", R::BadLocation},
        {"https://assets-one.test/a/../b", R::Traversal},
        {"//assets-one.test/a/./b", R::Traversal},
        {"../b", R::Traversal},
        {"/a//b", R::Traversal},
        {"/a/%2E/b", R::Traversal},
        {"x-y+z.w://host/a/%2f", R::Traversal},
        {std::string(kLocationLimit + 1, 'a'), R::LocationTooLong},
    };
    for (const auto& c : cases) {
        auto checked = check_location_text(c.location);
        if (c.refusal) {
            ASSERT_FALSE(checked) << c.location;
            EXPECT_EQ(redirect_refusal_name(checked.error()), redirect_refusal_name(*c.refusal))
                << c.location;
        } else {
            EXPECT_TRUE(checked) << c.location;
        }
    }
    // Exactly the limit is judged by the other rules.
    std::string exact = "https://assets-one.test/";
    // The prefix is 24 characters long, so kLocationLimit - 24 letters are added and the total is
    // exactly the limit. The row above with one letter more is refused.
    exact += std::string(kLocationLimit - exact.size(), 'a');
    EXPECT_TRUE(check_location_text(exact));
}

// The less a location states, the more comes from the base: "//host/g" keeps only the scheme,
// "/path" keeps scheme and host, and "other" replaces just the last path segment.
TEST(UrlRules, LocationsResolveAgainstTheCurrentUrl) {
    const std::string base = "https://releases.test/team/app/releases/download/v1.0.0/quillmere-linux-x86_64";
    EXPECT_EQ(resolve_location(base, "https://assets-one.test/f").value(), "https://assets-one.test/f");
    EXPECT_EQ(resolve_location(base, "/team/app/releases/x").value(),
              "https://releases.test/team/app/releases/x");
    EXPECT_EQ(resolve_location(base, "other").value(),
              "https://releases.test/team/app/releases/download/v1.0.0/other");
    EXPECT_EQ(resolve_location(base, "//assets-two.test/g").value(), "https://assets-two.test/g");
    EXPECT_FALSE(parses_as_absolute_url("not a url"));
    EXPECT_FALSE(parses_as_absolute_url("/relative"));
}

}  // namespace
}  // namespace qm::portable::update
