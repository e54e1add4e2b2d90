/*
 * Tests how capture sources are identified, labelled and listed. Source ids go from text to
 * SourceId and back, and raw window titles go through clean_source_label, which bounds them and
 * strips characters that do not belong in a label. The list tests fill a ListingInputs by hand
 * with processes, windows and monitors, then compare what build_source_list returns, so no real
 * desktop is needed. Order matters there: windows are added topmost first, and that order decides
 * ties and which windows the caps drop. The last test calls excluded_processes directly, to reach
 * its limit on the size of a process tree.
 */
#include "media/sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::media {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// The prefix is matched by case, and what follows may be decimal digits alone: no sign, space or
// suffix. The largest number is 2^64 - 1, and one more is refused instead of wrapping to 0. The
// length limit applies to the whole text, so "window:" with its 7 bytes leaves room for 25 digits,
// leading zeros included.
TEST(SourceIdTest, ReadsOnlyTheThreeForms) {
    struct Case {
        std::string_view text;
        std::optional<SourceId> id;
    };
    const Case cases[] = {
        {"synthetic", SourceId::synthetic()},
        {"window:0", SourceId::window(0)},
        {"display:65537", SourceId::display(65537)},
        {"window:18446744073709551615", SourceId::window(18446744073709551615ull)},
        {"window:0000000000000000000000042", SourceId::window(42)},  // 32 bytes
        {"window:00000000000000000000000042", std::nullopt},          // 33 bytes
        {"window:18446744073709551616", std::nullopt},
        {"window:", std::nullopt},
        {"display:", std::nullopt},
        {"window:+1", std::nullopt},
        {"window:-1", std::nullopt},
        {"Window:1", std::nullopt},
        {"SYNTHETIC", std::nullopt},
        {"window:1a", std::nullopt},
        {"window: 1", std::nullopt},
        {"window:1 ", std::nullopt},
        {"synthetic:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_source_id(c.text), c.id) << c.text;
    }
}

// Since parsing accepts leading zeros and writing drops them, "window:0042" would come back as
// "window:42": the text of an id is unique, though several texts can be read as it.
TEST(SourceIdTest, WritesWithoutLeadingZeros) {
    EXPECT_EQ(source_id_text(SourceId::window(42)), "window:42");
    EXPECT_EQ(source_id_text(SourceId::display(0)), "display:0");
    EXPECT_EQ(source_id_text(SourceId::synthetic()), "synthetic");
    // The largest handle has to survive the round trip, which it would not if either direction
    // went through a signed or floating-point type.
    EXPECT_THAT(parse_source_id(source_id_text(SourceId::window(UINT64_MAX))), Optional(SourceId::window(UINT64_MAX)));
}

// An empty optional means that nothing visible was left, which lets a caller choose another name;
// an empty string is never expected.
TEST(CleanSourceLabelTest, Cases) {
    struct Case {
        std::string text;
        std::optional<std::string> cleaned;
    };
    const std::string letters200(200, 'a');
    // The limit is 128 characters and the ellipsis comes on top of it, so 200 letters become 129
    // characters while exactly 128 stay as they are. Runs of white space shrink to one space and
    // vanish at the ends. At most two combining marks stay on a base character, and a new base
    // starts the count again. In the ill-formed row the byte 0x28 after the broken lead byte is a
    // valid "(" by itself and must survive.
    const Case cases[] = {
        {"  My\u00A0\u00A0Game\u200B  ", "My Game"},
        {" \t\u200B\u2060\uFEFF ", std::nullopt},
        {"", std::nullopt},
        {letters200, std::string(128, 'a') + "\u2026"},
        {std::string(128, 'a'), std::string(128, 'a')},
        // 127 letters, a space, a letter: the space counts, so the last letter overflows.
        {std::string(127, 'a') + " b", std::string(127, 'a') + "\u2026"},
        {"e\u0301\u0301\u0301\u0301\u0301", "e\u0301\u0301"},
        {"e\u0301\u0301x\u0301\u0301\u0301", "e\u0301\u0301x\u0301\u0301"},
        // Marks are not reset by removed characters or white space.
        {"e\u0301\u200B\u0301\u0301", "e\u0301\u0301"},
        {"a\tb\nc\u0085d", "a b c d"},
        {"a\x01\x1B\x7F\u009Fb", "ab"},
        {"bi\u202Edi\u2066x", "bidix"},
        {"pri\uE000vate\U000F0000\U0010FFFF", "private"},
        {"non\uFFFE\U0001FFFFchar\uFDD0", "nonchar"},
        // Ill-formed UTF-8 counts as U+FFFD, which is removed.
        {"ok\xC3\x28\xFF\xED\xA0\x80!", "ok(!"},
        {"\xF0\x9F\x8E\xAE Game", "\xF0\x9F\x8E\xAE Game"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_source_label(c.text), c.cleaned) << c.text;
    }
}

// A repeat has 11 bytes and shrinks to 6: the letter, two marks of two bytes and a space. Even if
// marks did not count towards the 128 characters, 64 repeats would give 384 bytes, and the
// ellipsis adds 3.
TEST(CleanSourceLabelTest, HugeInputStaysBounded) {
    std::string huge;
    for (int i = 0; i < 100000; ++i) huge += "x\u0301\u0301\u0301 \u200B";
    auto cleaned = clean_source_label(huge);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_LE(cleaned->size(), 128u * 3 + 3);
    EXPECT_TRUE(cleaned->ends_with("\u2026"));
}

// The table of executables the ordering rules were written against, injected in place of the Linux one.
constexpr std::string_view kTableNames[] = {
    "applicationframehost.exe", "brave.exe", "chrome.exe", "code.exe", "devenv.exe", "discord.exe",
    "discordcanary.exe", "discordptb.exe", "epicgameslauncher.exe", "excel.exe", "explorer.exe", "firefox.exe",
    "ms-teams.exe", "msedge.exe", "notepad.exe", "obs64.exe", "opera.exe", "outlook.exe", "powerpnt.exe",
    "signal.exe", "slack.exe", "spotify.exe", "steam.exe", "steamwebhelper.exe", "systemsettings.exe",
    "taskmgr.exe", "teams.exe", "telegram.exe", "vivaldi.exe", "windowsterminal.exe", "winword.exe", "zoom.exe",
};
// Kept apart from the known applications because the effect differs: a known application is sorted
// late, while a helper is left out if it descends from this process.
constexpr std::string_view kHelperNames[] = {"msedgewebview2.exe"};

constexpr std::uint32_t kSelf = 100;
const Rect kScreen{0, 0, 1920, 1080};

// Holds the inputs of one listing. Every test starts with process 1, this program as its child and
// one primary monitor, so the list ends with one display entry unless the test replaces the
// monitors.
class SourceListTest : public ::testing::Test {
protected:
    SourceListTest() {
        inputs.self_pid = kSelf;
        inputs.known_applications = kTableNames;
        inputs.helper_names = kHelperNames;
        add_process(1, 0, "init");
        add_process(kSelf, 1, "quillmere.exe");
        inputs.monitors.push_back({7, kScreen, true});
    }
    void add_process(std::uint32_t pid, std::uint32_t parent, std::string exe) {
        inputs.processes[pid] = ProcessEntry{pid, parent, std::move(exe)};
    }
    // Adds a window that passes the listing rules: visible, 800 by 600, and smaller than its
    // monitor so that it is not fullscreen. The reference points into the vector, and the next
    // call may move the elements, so use it at once and do not keep it.
    WindowFacts& add_window(std::uint64_t handle, std::uint32_t pid, std::string title,
                            Rect rect = Rect{10, 10, 810, 610}) {
        WindowFacts w;
        w.handle = handle;
        w.visible = true;
        w.pid = pid;
        w.title = std::move(title);
        w.rect = rect;
        w.monitor = kScreen;
        inputs.windows.push_back(std::move(w));
        return inputs.windows.back();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : build_source_list(inputs)) out.push_back(s.name);
        return out;
    }
    ListingInputs inputs;
};

// Each case changes one ordinary window and asks whether it is still listed. A window that does
// not take activation meets stricter rules: at least 640 by 360, a visible title of its own, no
// owner, and not both topmost and layered. A process missing from the table is no reason to drop a
// window, but it leaves a blank title without an executable name to fall back on.
TEST_F(SourceListTest, WindowRules) {
    add_process(200, 1, "game.exe");
    struct Case {
        const char* what;
        void (*change)(WindowFacts&);
        bool listed;
    };
    const Case cases[] = {
        {"plain", [](WindowFacts&) {}, true},
        {"not visible", [](WindowFacts& w) { w.visible = false; }, false},
        {"minimised", [](WindowFacts& w) { w.minimised = true; }, false},
        {"click-through", [](WindowFacts& w) { w.click_through = true; }, false},
        {"tool window", [](WindowFacts& w) { w.tool_window = true; }, false},
        {"desktop", [](WindowFacts& w) { w.desktop = true; }, false},
        {"63 wide", [](WindowFacts& w) { w.rect = Rect{0, 0, 63, 500}; }, false},
        {"64 by 64", [](WindowFacts& w) { w.rect = Rect{0, 0, 64, 64}; }, true},
        {"empty rectangle (failed query)", [](WindowFacts& w) { w.rect = Rect{}; }, false},
        {"cloaked", [](WindowFacts& w) { w.cloaked = true; }, false},
        {"no process", [](WindowFacts& w) { w.pid = 0; }, false},
        {"no-activate, large, titled", [](WindowFacts& w) { w.no_activate = true; w.rect = Rect{0, 0, 640, 360}; }, true},
        {"no-activate, too small", [](WindowFacts& w) { w.no_activate = true; w.rect = Rect{0, 0, 639, 360}; }, false},
        {"no-activate, owned", [](WindowFacts& w) { w.no_activate = true; w.rect = Rect{0, 0, 800, 600}; w.has_owner = true; }, false},
        {"no-activate, topmost and layered",
         [](WindowFacts& w) { w.no_activate = true; w.rect = Rect{0, 0, 800, 600}; w.topmost = w.layered = true; }, false},
        {"no-activate, topmost only", [](WindowFacts& w) { w.no_activate = true; w.rect = Rect{0, 0, 800, 600}; w.topmost = true; }, true},
        {"no-activate, blank title", [](WindowFacts& w) { w.no_activate = true; w.rect = Rect{0, 0, 800, 600}; w.title = " \u200B "; }, false},
        {"blank title falls back to the executable", [](WindowFacts& w) { w.title = " \u200B\u3000"; }, true},
        {"blank title, process unknown", [](WindowFacts& w) { w.title = ""; w.pid = 999; }, false},
        {"titled, process unknown", [](WindowFacts& w) { w.pid = 999; }, true},
    };
    for (const auto& c : cases) {
        // The window of the previous case must go, or the size check below would count it too.
        inputs.windows.clear();
        c.change(add_window(1, 200, "Game"));
        const auto list = build_source_list(inputs);
        const bool listed = list.size() == 2;  // the window and the display
        EXPECT_EQ(listed, c.listed) << c.what;
    }
}

TEST_F(SourceListTest, BlankTitleIsNamedAfterTheExecutable) {
    add_process(200, 1, "game.exe");
    add_window(1, 200, "\u200B");
    EXPECT_THAT(names(), ElementsAre("game.exe", "Display 1 (1920\u00D71080, primary)"));
}

TEST_F(SourceListTest, LongTitlesAreReadAsA512UnitBufferHoldsThem) {
    add_process(200, 1, "game.exe");
    // 600 characters outside the BMP: 1200 UTF-16 units, of which the buffer holds 255 characters; the label
    // keeps 128 of them.
    std::string title;
    // This character takes two UTF-16 units. With one unit of the 512 kept for the terminator, 255
    // pairs fill 510, and the single unit left cannot hold half a pair.
    for (int i = 0; i < 600; ++i) title += "\U0001F3AE";
    add_window(1, 200, title);
    const auto list = build_source_list(inputs);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].name.ends_with("\u2026"));
}

// Fullscreen windows come first, then the foreground window, then the rest; known applications go
// behind unknown ones among the fullscreen windows and again among the rest. So "Game" passes
// "Browser" although it lies below it, and "Editor" ends last although it is topmost.
TEST_F(SourceListTest, OrderFullscreenThenForegroundThenKnownLast) {
    add_process(201, 1, "notepad.exe");
    add_process(202, 1, "chrome.exe");
    add_process(203, 1, "game.exe");
    add_process(204, 1, "tool.exe");
    add_process(205, 1, "other.exe");
    add_window(1, 201, "Editor");                // topmost, known, not fullscreen
    add_window(2, 205, "Other");                 // not known, not fullscreen
    add_window(3, 204, "Focused").foreground = true;
    add_window(4, 202, "Browser", kScreen);      // fullscreen, known
    // Reaches 5 pixels past each edge of the monitor: covering it is enough, an exact match is not
    // needed.
    add_window(5, 203, "Game", Rect{-5, -5, 1925, 1085});  // fullscreen, not known
    EXPECT_THAT(names(), ElementsAre("Game", "Browser", "Focused", "Other", "Editor",
                                     "Display 1 (1920\u00D71080, primary)"));
}

// The two lower windows have the size of a screen and would move ahead of "Above" if they counted
// as fullscreen. Without a monitor there is nothing to cover, and an empty one would be covered by
// nearly any window, so the order stays as added.
TEST_F(SourceListTest, FullscreenNeedsAMonitorThatIsNotEmpty) {
    add_process(201, 1, "a.exe");
    add_process(202, 1, "b.exe");
    add_window(1, 201, "Above");
    add_window(2, 202, "No monitor", kScreen).monitor.reset();
    add_window(3, 202, "Empty monitor", kScreen).monitor = Rect{};
    EXPECT_THAT(names(), ElementsAre("Above", "No monitor", "Empty monitor", "Display 1 (1920\u00D71080, primary)"));
}

TEST_F(SourceListTest, DisplaysNumberThePrimaryFirst) {
    // The primary is second here and must still become number 1, while the others keep their
    // order. The third rectangle is inverted, with a width of -5 and a height of -80, and must
    // show as 0 by 0 instead of negative or wrapped numbers.
    inputs.monitors = {{11, Rect{0, 0, 1920, 1080}, false}, {12, Rect{1920, 0, 4480, 1440}, true},
                       {13, Rect{0, 1080, -5, 1000}, false}};
    const auto list = build_source_list(inputs);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (CaptureSource{SourceId::display(12), "Display 1 (2560\u00D71440, primary)", SourceKind::Display, 0}));
    EXPECT_EQ(list[1], (CaptureSource{SourceId::display(11), "Display 2 (1920\u00D71080)", SourceKind::Display, 0}));
    EXPECT_EQ(list[2].name, "Display 3 (0\u00D70)");
}

// At most 16 windows of one process are listed, and 256 window numbers are given out overall. The
// titles and executables give no window precedence, so the list order is the order of adding.
TEST_F(SourceListTest, CapsPerProcessAndOverall) {
    add_process(200, 1, "busy.exe");
    for (std::uint64_t i = 0; i < 20; ++i) add_window(1000 + i, 200, "busy " + std::to_string(i));
    for (std::uint32_t p = 0; p < 30; ++p) {
        add_process(300 + p, 1, "app" + std::to_string(p) + ".exe");
        for (std::uint64_t i = 0; i < 10; ++i) add_window(10000 + p * 100 + i, 300 + p, "w");
    }
    const auto list = build_source_list(inputs);
    std::size_t busy = 0, windows = 0;
    for (const auto& s : list) {
        if (s.kind != SourceKind::Window) continue;
        ++windows;
        if (s.pid == 200) {
            // The running count doubles as the expected title number, so a gap or a swap among the
            // kept windows fails here.
            EXPECT_EQ(s.name, "busy " + std::to_string(busy));  // the first 16 in list order
            ++busy;
        }
    }
    EXPECT_EQ(busy, 16u);
    // 20 + 300 windows in list order; the overall count includes the 4 dropped ones, so 256 numbers are
    // spent on 252 kept windows.
    EXPECT_EQ(windows, 252u);
    // The window cap must not push out the displays, which come after the windows.
    EXPECT_EQ(list.back().kind, SourceKind::Display);
}

// Exclusion needs both a helper's name, compared without regard to case, and descent from this
// process. One of the two is not enough, as "Child" and "Foreign web view" show.
TEST_F(SourceListTest, ExcludesOwnWindowsAndOwnWebViewHelpersOnly) {
    add_process(201, kSelf, "msedgewebview2.exe");    // our helper: excluded
    add_process(202, 201, "MSEdgeWebView2.exe");      // its child, also a helper of ours: excluded
    add_process(203, kSelf, "child.exe");             // another descendant: kept
    add_process(204, 1, "msedgewebview2.exe");        // someone else's web view: kept
    add_process(205, 205, "loop.exe");                // its own parent: not a child of anyone
    add_window(1, kSelf, "Main window");
    add_window(2, 201, "Helper");
    add_window(3, 202, "Helper child");
    add_window(4, 203, "Child");
    add_window(5, 204, "Foreign web view");
    add_window(6, 205, "Loop");
    EXPECT_THAT(names(), ElementsAre("Child", "Foreign web view", "Loop", "Display 1 (1920\u00D71080, primary)"));
}

// The limit counts this process too: pids 1 to 256 are itself and 255 descendants, so 257 is the
// first one left in. A bound like this keeps the walk finite whatever the table holds.
TEST(ExcludedProcessesTest, OwnTreeStopsAt256Processes) {
    ProcessTable table;
    table[1] = {1, 0, "self"};
    // A chain of 300 descendants, all helpers: only those within the first 256 of the tree are excluded.
    for (std::uint32_t pid = 2; pid <= 301; ++pid) table[pid] = {pid, pid - 1, "helper"};
    // Upper case on purpose, while the table has lower case, so a match also shows that case is
    // ignored.
    constexpr std::string_view helper[] = {"HELPER"};
    const auto excluded = excluded_processes(table, 1, helper);
    EXPECT_EQ(excluded.size(), 256u);
    EXPECT_TRUE(excluded.contains(256));
    EXPECT_FALSE(excluded.contains(257));
}

}  // namespace
}  // namespace qm::media
