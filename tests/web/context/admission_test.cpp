/*
 * Pins down the gate between a page and the application's commands. admit_call takes a call name,
 * a window label and an optional page URL, and gives either a value or a refusal text, while
 * is_app_origin_url judges a URL alone. The first two tests vary one input at a time and keep the
 * others right, so the exact refusal text shows which check spoke.
 */
#include "web/context/admission.hpp"

#include <gtest/gtest.h>

namespace {

using qm::web::admit_call;
using qm::web::is_app_origin_url;

const std::optional<std::string> kAppPage = std::string("qmapp://app/index.html");

TEST(Admission, EachOfTheNineCallsIsAdmittedOnlyForMainOnTheAppOrigin) {
    for (std::string_view call : qm::web::kMainCalls) {
        EXPECT_TRUE(admit_call(call, "main", kAppPage).has_value()) << call;
        // Labels match exactly: a change of case, a suffix, a leading space or an empty label is
        // refused, and the text repeats the label as given.
        for (std::string_view label : {"Main", "main2", "", "player", " main"}) {
            auto refused = admit_call(call, label, kAppPage);
            ASSERT_FALSE(refused) << call << " from " << label;
            EXPECT_EQ(refused.error(),
                      "command " + std::string(call) + " is not allowed from window " + std::string(label));
        }
        // The second URL has the right host and differs only in its scheme.
        for (const char* url :
             {"https://example.com/index.html", "http://app/index.html", "file:///index.html"}) {
            auto refused = admit_call(call, "main", std::string(url));
            ASSERT_FALSE(refused) << call << " from " << url;
            EXPECT_EQ(refused.error(), "command " + std::string(call) + " is not allowed from this page");
        }
        // An unknown page URL is a refusal too, even from the right window.
        EXPECT_FALSE(admit_call(call, "main", std::nullopt)) << call;
    }
}

TEST(Admission, CallsOutsideTheCapabilityAreRefusedByName) {
    // Window and page are right here, so only the name can be at fault. Upper case and a trailing
    // space are not folded away.
    for (const char* name :
         {"emit", "window_maximize", "window_set_size", "window_set_position", "window_hide", "window_show",
          "webview_create", "window_create", "APP_COMMAND", "app_command ", ""}) {
        auto refused = admit_call(name, "main", kAppPage);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "command " + std::string(name) + " is not allowed");
    }
}

TEST(Admission, AppOriginReadsSchemeAndHostOnly) {
    struct Case {
        const char* url;
        bool app;
    };
    // Case is ignored in scheme and host, and path, query and fragment play no part. A port, even
    // an empty one, or user info makes another origin. With three slashes the host is empty and
    // app is only a path.
    const Case cases[] = {
        {"qmapp://app/", true},
        {"qmapp://app/index.html?x=1#y", true},
        {"qmapp://app", true},
        {"QMAPP://APP/index.html", true},
        {"qmapp://app?q", true},
        {"qmapp://app:443/", false},
        {"qmapp://app:/", false},
        {"qmapp://user@app/", false},
        {"qmapp://user:pw@app/", false},
        {"qmapp://app.evil/", false},
        {"qmapp://ap/", false},
        {"qmapp://apps/", false},
        {"qmapp:///app/", false},
        {"qmapp:app/", false},
        {"https://app/", false},
        {"qmappx://app/", false},
        {"", false},
        {"app", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_app_origin_url(c.url), c.app) << c.url;
}

}  // namespace
