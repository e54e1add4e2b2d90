// The invite clipboard on a real GTK loop under a private X server, read from outside by xclip; the removal's
// two minutes pass on a virtual clock.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "app/shell/invite_clipboard.hpp"
#include "media/support/x_server.hpp"

#include <gdk/gdkx.h>  // after the others: Xlib's macros clash with GoogleTest's names

namespace qm::app::shell {
namespace {

using namespace std::chrono_literals;
using media::testing::run_x_client;
using media::testing::XServer;

constexpr const char* kLink = "https://quillmere.app/j#k7Hq2-example";

// GTK on a thread of its own, as the application's main loop would run it.
class GtkLoop {
  public:
    explicit GtkLoop(const std::string& display) {
        g_setenv("DISPLAY", display.c_str(), TRUE);
        g_setenv("NO_AT_BRIDGE", "1", TRUE);  // no accessibility bus: nothing here reads it
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value(false);
                return;
            }
            loop_ = g_main_loop_new(nullptr, FALSE);
            ready.set_value(true);
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
        });
        ok_ = started.get();
    }
    ~GtkLoop() {
        if (ok_) post([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }
    bool ok() const { return ok_; }
    // Each post adds one idle call that runs the oldest queued work. The queue's mutex is what hands the work
    // over: GLib's own wake-up is invisible to ThreadSanitizer when the loop is not waiting in poll. The idle
    // source is added under the mutex too, so that the loop's freeing it after the call (which takes the
    // mutex first) is seen to follow its making here.
    bool post(std::move_only_function<void()> work) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(work));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& self = *static_cast<GtkLoop*>(data);
                std::move_only_function<void()> next;
                {
                    std::lock_guard lock(self.mutex_);
                    next = std::move(self.queued_.front());
                    self.queued_.pop_front();
                }
                next();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        return true;
    }

  private:
    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> queued_;
    std::thread thread_;
    GMainLoop* loop_{nullptr};
    bool ok_{false};
};

class InviteClipboardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto started = XServer::start();
        ASSERT_TRUE(started) << started.error();
        x_ = started->release();
        loop_ = new GtkLoop(x_->display());
        ASSERT_TRUE(loop_->ok());
    }
    static void TearDownTestSuite() {
        delete loop_;
        delete x_;
    }
    void SetUp() override {
        ASSERT_TRUE(x_ && loop_ && loop_->ok());
        // The suite's tests share one X server (GTK opens its display once a process), and a copy another
        // program made in an earlier test is served until its pastes run out: each test starts with the
        // clipboard owned by nobody.
        for (int i = 0; i < 10 && read("UTF8_STRING"); ++i) {
        }
        ASSERT_EQ(read("UTF8_STRING"), std::nullopt) << "an earlier test's copy still owns the clipboard";
        clock_ = std::make_shared<rt::VirtualClock>();
        // The GTK loop gets up to 5 s to take each call: a loaded machine under the sanitizers has kept it
        // from a freshly started loop for longer than the shipped 100 ms.
        clipboard_ =
            GtkInviteClipboard::create(post_to_loop, clock_, {.post_wait = 100ms, .post_attempts = 50});
    }
    static bool post_to_loop(std::move_only_function<void()> work) { return loop_->post(std::move(work)); }
    // The clipboard's content for `target`, or nothing when no program offers it.
    static std::optional<std::string> read(const std::string& target) {
        auto out = run_x_client(*x_, {"xclip", "-selection", "clipboard", "-t", target, "-o"});
        if (!out) return std::nullopt;
        return *out;
    }
    // Runs `work` on the loop and waits for its answer.
    template <class Work>
    static auto on_loop(Work work) {
        std::promise<decltype(work())> answer;
        auto future = answer.get_future();
        loop_->post([&] {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                answer.set_value();
            } else {
                answer.set_value(work());
            }
        });
        return future.get();
    }
    // Whether the X server names a window that is not this program's the clipboard's owner; asked on the
    // loop. The question is a round trip that dispatches no event.
    static bool owned_elsewhere() {
        GdkDisplay* display = gdk_display_get_default();
        const Window owner = XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                                                gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD"));
        if (owner == 0) return false;  // none
        GdkWindow* known = gdk_x11_window_lookup_for_display(display, owner);
        return known == nullptr || gdk_window_get_window_type(known) == GDK_WINDOW_FOREIGN;
    }
    // Waits until the X server names an owner of the clipboard that is not this program (a program that
    // copies, such as xclip, may send its claim after it returned to its caller), then until the loop has had
    // the turns to take in that it lost the clipboard, as it has long done when a user copies elsewhere.
    static bool wait_for_another_owner() {
        for (int i = 0; i < 600 && !on_loop(owned_elsewhere); ++i) std::this_thread::sleep_for(100ms);
        if (!on_loop(owned_elsewhere)) return false;
        for (int turn = 0; turn < 20; ++turn) on_loop([] {});  // the news is dispatched one event a turn
        return true;
    }
    // Moves the virtual clock past the removal's two minutes and waits for the removal thread to act.
    void pass_two_minutes() {
        clock_->advance(120s);
        for (int i = 0; i < 500 && clipboard_->pending_generation() != 0; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);  // its clear, posted to the loop, has run by then
    }

    static inline XServer* x_ = nullptr;
    static inline GtkLoop* loop_ = nullptr;
    std::shared_ptr<rt::VirtualClock> clock_;
    std::shared_ptr<GtkInviteClipboard> clipboard_;
};

TEST_F(InviteClipboardTest, OffersTheLinkMarkedAndSecretAndTakesItAwayAfterTwoMinutes) {
    ASSERT_TRUE(clipboard_->copy_invite(kLink));
    auto targets = read("TARGETS");
    ASSERT_TRUE(targets);
    for (const char* target :
         {"UTF8_STRING", "text/plain;charset=utf-8", "Quillmere.Invite", "x-kde-passwordManagerHint"})
        EXPECT_NE(targets->find(target), std::string::npos) << target << " in " << *targets;
    EXPECT_EQ(read("UTF8_STRING"), kLink);  // no NUL
    EXPECT_EQ(read("text/plain;charset=utf-8"), kLink);
    EXPECT_EQ(read("Quillmere.Invite"), std::string(1, '\x01'));
    EXPECT_EQ(read("x-kde-passwordManagerHint"), "secret");

    clock_->advance(119s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read("UTF8_STRING"), kLink);
    clock_->advance(1s);
    for (int i = 0; i < 500 && read("UTF8_STRING"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read("UTF8_STRING"), std::nullopt);
}

TEST_F(InviteClipboardTest, AnotherProgramsCopyStaysAndAStopClearsAPendingCopyAtOnce) {
    ASSERT_TRUE(clipboard_->copy_invite(kLink));
    ASSERT_TRUE(run_x_client(*x_, {"sh", "-c", "echo x | xclip -selection clipboard -l 2 >/dev/null 2>&1"}));
    ASSERT_TRUE(wait_for_another_owner());
    pass_two_minutes();
    EXPECT_EQ(read("UTF8_STRING"), "x\n");

    // A later copy owns the removal: the first copy's timer leaves it alone.
    ASSERT_TRUE(clipboard_->copy_invite("https://quillmere.app/j#first"));
    clock_->advance(30s);
    ASSERT_TRUE(clipboard_->copy_invite(kLink));
    clock_->advance(90s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read("UTF8_STRING"), kLink);

    clipboard_->clear_copied_invite(false, 0, 1);  // the engine stop
    EXPECT_EQ(clipboard_->pending_generation(), 0u);
    EXPECT_EQ(read("UTF8_STRING"), std::nullopt);
    clock_->advance(30s);  // the second timer then finds nothing to do
}

// A user's copy elsewhere a moment before the two minutes end: the other program's claim has reached the X
// server, but the loop runs the removal before it has read that it lost the clipboard. The loop is held at
// the removal's clear until the server names the other owner, then the clear runs in the same turn, so the
// news is still unread. The other program's copy stays.
TEST_F(InviteClipboardTest, ACopyElsewhereThatTheLoopHasNotHeardOfYetStaysThroughTheRemoval) {
    auto hold_next = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::promise<void>>();
    auto reached = held->get_future();
    const auto post = [hold_next, held](std::move_only_function<void()> work) {
        if (!hold_next->exchange(false)) return loop_->post(std::move(work));
        return loop_->post([held, work = std::move(work)]() mutable {
            held->set_value();
            for (int i = 0; i < 600 && !owned_elsewhere(); ++i) std::this_thread::sleep_for(100ms);
            work();
        });
    };
    // The held clear is taken only once the other program has copied: its caller waits up to two minutes.
    clipboard_ = GtkInviteClipboard::create(post, clock_, {.post_wait = 100ms, .post_attempts = 1200});
    ASSERT_TRUE(clipboard_->copy_invite(kLink));
    std::this_thread::sleep_for(20ms);  // the other program's claim comes at a later server time
    hold_next->store(true);
    clock_->advance(120s);
    ASSERT_EQ(reached.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(run_x_client(*x_, {"sh", "-c", "echo x | xclip -selection clipboard -l 2 >/dev/null 2>&1"}));
    for (int i = 0; i < 1200 && clipboard_->pending_generation() != 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clipboard_->pending_generation(), 0u);
    on_loop([] {});  // the held turn, and the clear in it, are over
    EXPECT_TRUE(on_loop(owned_elsewhere));
    EXPECT_EQ(read("UTF8_STRING"), "x\n");
}

// Another program claims the clipboard between our reading the server's time and our claim (a stamp older
// than its claim stands for that), so the server refuses ours: the copy fails, the other program's copy stays
// and this process does not own the clipboard, with or without an earlier copy of its own.
TEST_F(InviteClipboardTest, AClaimRefusedForAnotherProgramsLaterCopyFailsAndLeavesItsCopy) {
    auto late = GtkInviteClipboard::create(
        post_to_loop, clock_,
        {.post_wait = 100ms, .post_attempts = 50, .claim_stamp = [](std::uint32_t) { return 1u; }});
    for (const bool earlier_copy : {false, true}) {
        SCOPED_TRACE(earlier_copy ? "after a copy of ours" : "with no copy of ours");
        if (earlier_copy) {
            ASSERT_TRUE(clipboard_->copy_invite(kLink));
        }
        ASSERT_TRUE(
            run_x_client(*x_, {"sh", "-c", "echo x | xclip -selection clipboard -l 3 >/dev/null 2>&1"}));
        ASSERT_TRUE(wait_for_another_owner());
        auto copied = late->copy_invite("https://quillmere.app/j#late");
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), bridge::ClipboardError::WriteFailed);
        EXPECT_EQ(late->pending_generation(), 0u);
        EXPECT_TRUE(on_loop(owned_elsewhere));
        EXPECT_EQ(read("UTF8_STRING"), "x\n");
        for (int i = 0; i < 10 && read("UTF8_STRING"); ++i) {
        }
    }
    pass_two_minutes();  // the earlier copy's removal leaves the clipboard alone
    EXPECT_EQ(read("UTF8_STRING"), std::nullopt);
}

TEST_F(InviteClipboardTest, ALoopStalledPastTheTriesIsInUseAndTheLateCopyDoesNothing) {
    clipboard_ = GtkInviteClipboard::create(post_to_loop, clock_);  // the shipped 10 tries of 10 ms
    // The loop stays stalled until the copy has given up, however long a loaded machine's ten short sleeps
    // take (a fixed 150 ms stall was outlasted by them).
    std::promise<void> gave_up;
    loop_->post([done = gave_up.get_future().share()] { done.wait_for(5s); });
    auto copied = clipboard_->copy_invite(kLink);
    gave_up.set_value();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), bridge::ClipboardError::InUse);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read("UTF8_STRING"), std::nullopt);
    EXPECT_EQ(clipboard_->pending_generation(), 0u);
}

}  // namespace
}  // namespace qm::app::shell
