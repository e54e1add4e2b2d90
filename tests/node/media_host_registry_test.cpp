/*
 * Tests how a media host tracks holders and how they are stopped when it closes. Closing hands out
 * the entries that are still alive, and the caller then stops them one by one, learning for each
 * whether it counts as stopped. Holders that arrive after the close are either given back or
 * stopped at once, depending on which method was used. Scripted holders let each test choose the
 * outcome of a stop and count how often it ran.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "node/media_host.hpp"

namespace qm::node {
namespace {

// A holder whose stop answers what the case says, counting its calls.
std::shared_ptr<MediaHolder> scripted_holder(std::function<std::expected<void, media::MediaError>()> answer,
                                             int* stops) {
    // Counts before answering, so a stop that throws is counted too. The slot is left empty, and
    // the counter behind the pointer must outlive the holder.
    return std::make_shared<MediaHolder>([answer = std::move(answer), stops](MediaHolder::Slot&) {
        ++*stops;
        return answer();
    });
}

TEST(MediaHostRegistry, HoldersOfferedToAClosedHostAreHandedBackOrStopped) {
    MediaHost host{std::thread::id()};
    int stops = 0;
    auto kept = scripted_holder([] { return std::expected<void, media::MediaError>(); }, &stops);
    // A null result means the host took the holder; a non-null one is the same holder returned to
    // the caller, who must still stop it.
    EXPECT_EQ(host.add_media_holder(kept), nullptr);
    EXPECT_EQ(host.entry_count(), 1U);

    auto taken = host.close_and_take();
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_EQ(host.entry_count(), 0U);

    auto late = scripted_holder([] { return std::expected<void, media::MediaError>(); }, &stops);
    EXPECT_EQ(host.add_media_holder(late), late);  // handed back unstopped
    EXPECT_EQ(stops, 0);
    // Unlike add_media_holder, this one does not leave a refused holder with the caller: it runs
    // the stop itself and reports Closed.
    auto refused = host.register_media_holder(late);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, media::MediaErrorKind::Closed);
    EXPECT_EQ(stops, 1);  // stopped at once
}

TEST(MediaHostRegistry, TakingKeepsOnlyLiveEntries) {
    MediaHost host{std::thread::id()};
    int stops = 0;
    auto live = scripted_holder([] { return std::expected<void, media::MediaError>(); }, &stops);
    ASSERT_TRUE(host.register_media_holder(live));
    {
        auto gone = scripted_holder([] { return std::expected<void, media::MediaError>(); }, &stops);
        ASSERT_TRUE(host.register_media_holder(gone));
    }
    // The host does not own its holders, so the one that went out of scope is skipped and only the
    // live one is returned.
    EXPECT_EQ(host.close_and_take().size(), 1U);
    EXPECT_TRUE(host.closed());
}

TEST(MediaHostRegistry, WhichStopsCountAsStopped) {
    using Answer = std::function<std::expected<void, media::MediaError>()>;
    struct Case {
        const char* what;
        Answer answer;
        bool stopped;
    };
    // Of these answers only the timeout means not stopped, since the thread may still be running.
    // An empty slot has nothing to stop, and a panicked thread has ended.
    const Case cases[] = {
        {"success", [] { return std::expected<void, media::MediaError>(); }, true},
        {"empty slot",
         [] {
             return std::expected<void, media::MediaError>(std::unexpected(media::MediaError::not_running()));
         },
         true},
        {"thread panicked",
         [] {
             return std::expected<void, media::MediaError>(
                 std::unexpected(media::MediaError::thread_panicked("media-pacer")));
         },
         true},
        {"thread timeout",
         [] {
             return std::expected<void, media::MediaError>(
                 std::unexpected(media::MediaError::thread_timeout("media-pacer")));
         },
         false},
        {"stop threw", []() -> std::expected<void, media::MediaError> { throw std::runtime_error("x"); },
         true},
    };
    for (const auto& c : cases) {
        // A host stays closed after close_and_take and refuses new holders, so every case needs
        // its own.
        MediaHost host{std::thread::id()};
        int stops = 0;
        auto holder = scripted_holder(c.answer, &stops);
        ASSERT_TRUE(host.register_media_holder(holder));
        auto taken = host.close_and_take();
        ASSERT_EQ(taken.size(), 1U);
        EXPECT_EQ(stop_media_holder_entry(taken[0]), c.stopped) << c.what;
        EXPECT_EQ(stops, 1) << c.what;
        EXPECT_FALSE(holder->poisoned()) << c.what;  // the holder's lock still works after a throw
    }
    // A stage or mixer whose stop throws does not count; one that is gone does.
    auto stage = std::make_shared<int>(1);
    // Throws an int, so catching only std::exception would not be enough. The stage is still
    // alive, otherwise the entry would count as gone.
    MediaHost::Entry throwing{MediaObjectKind::Stage, stage, [](std::shared_ptr<void>) -> bool { throw 1; }};
    EXPECT_FALSE(stop_media_holder_entry(throwing));
    // There is no stop function here, so the true can only come from the expired object.
    MediaHost::Entry gone{MediaObjectKind::Stage, std::weak_ptr<void>(), nullptr};
    EXPECT_TRUE(stop_media_holder_entry(gone));
}

}  // namespace
}  // namespace qm::node
