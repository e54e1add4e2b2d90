// A missing facility fails the test under CI or when scripts/install-deps provides it, and skips otherwise.
#include "support/facility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::testing {
namespace {

// Sets CI for one test and puts back what was there.
class ScopedCi {
public:
    // The old value is copied into a string before CI is changed, since the pointer from getenv
    // may not survive setenv. A null value means CI is unset for the test.
    explicit ScopedCi(const char* value) {
        if (const char* old = std::getenv("CI")) old_ = old;
        if (value) ::setenv("CI", value, 1); else ::unsetenv("CI");
    }
    ~ScopedCi() {
        // An empty optional means CI was not set at all, which differs from set to an empty
        // string, so it is removed again.
        if (old_) ::setenv("CI", old_->c_str(), 1); else ::unsetenv("CI");
    }
private:
    std::optional<std::string> old_;
};

// The macro returns from the function it stands in. This void helper takes that return, so the
// calling test goes on to look at what was reported.
void needs(bool available, const InstallHint& hint) {
    QM_REQUIRE_FACILITY("frobnicator", available, hint);
}

// What `body` reported: failures and skips.
template <typename Body>
std::vector<::testing::TestPartResult> reported(Body body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // While the reporter is in scope, what the body reports on this thread lands in results
        // and does not count against the running test.
        body();
    }
    // TestPartResultArray cannot be copied, so its entries move to a vector, which can be returned
    // and matched.
    std::vector<::testing::TestPartResult> out;
    for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i));
    return out;
}

struct Case {
    const char* name;
    const char* ci;
    bool available;
    bool provided;
    // The type is what the macro reports. The function records a nonfatal failure in the same
    // cases, so the test compares only failed and skipped.
    std::optional<::testing::TestPartResult::Type> outcome;  // nothing reported when empty
};

TEST(Facility, FailsUnderCiOrWhenInstallDepsProvidesItAndSkipsOtherwise) {
    using Type = ::testing::TestPartResult::Type;
    const Case cases[] = {
        {"present, CI", "true", true, true, std::nullopt},
        {"present, developer", nullptr, true, false, std::nullopt},
        {"missing, CI, not provided", "true", false, false, Type::kFatalFailure},
        {"missing, CI, provided", "true", false, true, Type::kFatalFailure},
        {"missing, developer, provided", nullptr, false, true, Type::kFatalFailure},
        {"missing, developer, not provided", nullptr, false, false, Type::kSkip},
        {"missing, CI=false, not provided", "false", false, false, Type::kSkip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // CI is read on each check for a missing facility, so the setting must outlast both calls
        // below.
        ScopedCi ci(c.ci);
        InstallHint hint("install frobnicate", c.provided);
        auto results = reported([&] { needs(c.available, hint); });
        auto function_results = reported([&] { require_facility("frobnicator", c.available, hint); });
        for (const auto* r : {&results, &function_results}) {
            if (!c.outcome) {
                EXPECT_THAT(*r, ::testing::IsEmpty());
                // With nothing reported there is no front element to read, so the row ends here.
                continue;
            }
            ASSERT_EQ(r->size(), 1);
            const auto& result = r->front();
            // A skip from the macro, a recorded failure from the function: both stop the test from passing.
            EXPECT_EQ(result.skipped(), *c.outcome == Type::kSkip);
            // failed() is true for fatal and nonfatal failures alike, which lets one expectation
            // serve both routes.
            EXPECT_EQ(result.failed(), *c.outcome != Type::kSkip);
            // Only the common start is compared, because the reason in brackets after it depends
            // on CI and on the hint.
            EXPECT_THAT(result.message(),
                        ::testing::HasSubstr("frobnicator is missing: install frobnicate"));
        }
    }
}

TEST(Facility, APackageIsProvidedWhenADependencyListNamesIt) {
    // This reads the real lists in the source tree, so it holds only while one of them names cmake
    // and QM_TEST_DIRS is defined; without that macro no package counts as listed.
    EXPECT_TRUE(package("cmake").provided_by_install_deps);
    EXPECT_THAT(package("cmake").text, ::testing::HasSubstr("scripts/install-deps"));
    EXPECT_FALSE(package("no-such-package-here").provided_by_install_deps);
    EXPECT_THAT(package("no-such-package-here").text,
                ::testing::HasSubstr("install the Debian package no-such-package-here"));
}

TEST(Facility, TheCodeAfterAMissingFacilityDoesNotRun) {
    ScopedCi ci(nullptr);
    bool ran = false;
    // The macro returns from this lambda alone, so the test can still check afterwards that ran
    // was not set.
    auto body = [&] {
        QM_REQUIRE_FACILITY("frobnicator", false, "install frobnicate");
        ran = true;
    };
    auto results = reported(body);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qm::testing
