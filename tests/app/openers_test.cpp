#include "app/openers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace qm::app {
namespace {

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(PageOpener, EachCallRunsOnItsOwnJoinedThreadAndAnswersTheLaunch) {
    struct Case {
        const char* what;
        std::string address;
        std::string handed;  // what the launcher sees
        int behaviour;       // 0 accept, 1 refuse, 2 throw
        bool result;
    };
    const Case cases[] = {
        {"accepted", "https://example.invalid/releases/1.2.0", "https://example.invalid/releases/1.2.0", 0,
         true},
        {"refused", "https://example.invalid/", "https://example.invalid/", 1, false},
        {"throwing", "https://example.invalid/", "https://example.invalid/", 2, false},
        {"embedded NUL", std::string("https://a\0b", 11), "", 0, true},
    };
    for (const auto& c : cases) {
        std::string seen;
        std::string name;
        std::thread::id ran_on;
        PageOpener opener([&](const std::string& address) {
            seen = address;
            name = thread_name();
            ran_on = std::this_thread::get_id();
            if (c.behaviour == 2) throw std::runtime_error("no handler");
            return c.behaviour == 0;
        });
        EXPECT_EQ(opener.open_page(c.address), c.result) << c.what;
        EXPECT_EQ(seen, c.handed) << c.what;
        EXPECT_EQ(name, "open-page") << c.what;
        EXPECT_NE(ran_on, std::this_thread::get_id()) << c.what;
    }
    EXPECT_FALSE(PageOpener(nullptr).open_page("https://example.invalid/"));
}

}  // namespace
}  // namespace qm::app
