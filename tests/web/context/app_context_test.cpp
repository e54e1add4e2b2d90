/*
 * Builds the application context directly, to check its contents, and through
 * build_app_context_on_thread, to check how a result or a failure gets back to the caller. The
 * thread helper takes the build function as an argument, which lets the tests measure the thread
 * from inside or throw in place of a build.
 */
#include "web/context/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "web/context/context_thread.hpp"

namespace {

TEST(AppContext, HoldsTheIdentityCapabilityAndPage) {
    const auto context = qm::web::build_app_context();
    EXPECT_EQ(context.identity.product_name, "Quillmere");
    EXPECT_EQ(context.identity.executable_name, "quillmere");
    EXPECT_EQ(context.identity.version_text, "0.1.0");
    EXPECT_EQ(context.identity.version, (qm::web::SemanticVersion{0, 1, 0}));
    EXPECT_EQ(context.identity.identifier.size(), 13u);
    EXPECT_EQ(context.main.identifier, "main");
    EXPECT_EQ(context.main.window_pattern, "main");
    EXPECT_EQ(context.main.calls.size(), 9u);
    EXPECT_TRUE(context.main.local_origin_only);
    // ASSERT rather than EXPECT, because entries 0 and 5 are indexed below.
    ASSERT_EQ(context.app_permissions.size(), 6u);
    EXPECT_EQ(context.app_permissions[0].name, "allow-app-command");
    EXPECT_FALSE(context.app_permissions[5].allow);
    EXPECT_EQ(context.build_policy, qm::web::build_content_security_policy());
    EXPECT_EQ(context.assets.table.size(), 3u);
    ASSERT_TRUE(context.default_window_icon);
    EXPECT_EQ(context.default_window_icon->width, 32);
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // The lambda runs on the helper's thread, so pthread_self names that thread and not the
    // test's. It writes to stack by reference, which is read only after the call has returned.
    auto context = qm::web::build_app_context_on_thread([&] {
        pthread_attr_t attr;
        // This reads the attributes of the running thread; pthread_attr_init would give only the
        // defaults. It also initialises attr, hence the destroy below.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return qm::web::build_app_context();
    });
    ASSERT_TRUE(context);
    EXPECT_GE(stack, qm::web::kContextThreadStack);
    EXPECT_EQ(context->identity.product_name, "Quillmere");
}

TEST(ContextThread, AFailedBuildIsReportedForExitCode101) {
    // The exception comes back as an error value with its what() text after a fixed prefix.
    auto context = qm::web::build_app_context_on_thread(
        []() -> qm::web::AppContext { throw std::runtime_error("bad version text"); });
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, qm::web::ContextThreadError::Kind::BuildFailed);
    EXPECT_EQ(context.error().message, "creating the generated application context failed: bad version text");
    EXPECT_EQ(qm::web::kContextBuildFailedExitCode, 101);
}

}  // namespace
