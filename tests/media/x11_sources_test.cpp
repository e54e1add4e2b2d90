// The source listing against a real X server: facts read from properties that the test sets itself, the
// list compared with what wmctrl, xprop and xrandr report, and windows and processes that misbehave.
#include "media/linux/x11_sources.hpp"
#include "media/excluded_windows.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/linux/process_table.hpp"
#include "media/support/x_server.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media::linux_backend {
namespace {

using qm::media::testing::run_x_client;
using qm::media::testing::stop_process;
using qm::media::testing::XServer;
using ::testing::Contains;
using ::testing::Not;

// A test's own X client: makes top-level windows and sets the properties a window manager or a program would.
class XClient {
public:
    // One X connection for the object's lifetime. The server destroys a client's windows when its
    // connection closes, so the object must outlive every listing that is meant to see them.
    explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        // The screen record lies inside the setup data that the connection owns, so screen_ is
        // valid only until the destructor disconnects.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~XClient() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // The 0 for only_if_exists makes the server create a name it doesn't know yet, so a property
    // can be set before any other program has used it. Waiting for the reply costs a round trip
    // per call; without a reply the result is XCB_ATOM_NONE.
    xcb_atom_t atom(std::string_view name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    }
    // Only queues the requests: nothing here flushes or checks them, so a caller must reach sync()
    // before another client can be sure to see the window.
    xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, bool map = true) {
        xcb_window_t id = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, 0, nullptr);
        if (map) xcb_map_window(c_, id);
        return id;
    }
    // Format 8 stores the bytes as they are, with the length taken from the view. Nothing
    // validates the text against the named type, which lets tests store broken UTF-8 or Latin-1.
    void set_text(xcb_window_t w, std::string_view property, std::string_view type, std::string_view text) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
    }
    void set_title(xcb_window_t w, std::string_view title) { set_text(w, "_NET_WM_NAME", "UTF8_STRING", title); }
    // With format 32 the length counts values, not bytes. Replace mode means a second call for the
    // same property discards the first value, which tests use to change what a helper has already
    // set.
    void set32(xcb_window_t w, std::string_view property, xcb_atom_t type, std::vector<std::uint32_t> values) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), type, 32,
                            static_cast<std::uint32_t>(values.size()), values.data());
    }
    void set_pid(xcb_window_t w, pid_t pid) { set32(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(pid)}); }
    // The server handles one connection's requests in order, so when the reply to this harmless
    // query arrives, all requests queued before it have taken effect. The listing gets only a
    // display name and can't see what still waits in this client's buffer.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

// A process whose executable has a chosen file name (a copy of sleep), to own windows and be found in /proc.
class NamedProcess {
public:
    // Copies sleep under the chosen name, forks and runs the copy. The 60 second argument bounds
    // how long the child lives even if the destructor never runs.
    NamedProcess(const std::filesystem::path& dir, const std::string& exe_name) {
        std::filesystem::create_directories(dir);
        path_ = dir / exe_name;
        std::filesystem::copy_file("/bin/sleep", path_, std::filesystem::copy_options::overwrite_existing);
        pid_ = ::fork();
        // The child does nothing but exec. If that fails it leaves through _exit, so it doesn't
        // run the exit handlers or flush the buffers it inherited from the test process.
        if (pid_ == 0) {
            ::execl(path_.c_str(), exe_name.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until the new image runs, so /proc shows its executable and not ours.
        for (int i = 0; i < 500; ++i) {
            // The error_code overload turns a failed read into an empty path, which simply leads
            // to another round. The loop waits about a second at least (500 times 2 ms) and then
            // goes on without reporting an error.
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == path_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~NamedProcess() { stop_process(pid_, 200); }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path path_;
    pid_t pid_{-1};
};

// Builds the path only; the caller creates the directory. The process id keeps two test runs
// apart: with /tmp and pid 4242, "rules" gives /tmp/qm-sources-4242/rules.
std::filesystem::path scratch_dir(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("qm-sources-" + std::to_string(::getpid())) / name;
}

// The result points into the caller's list and is valid only as long as that list is unchanged. A
// null result means the window was not listed, which many tests expect.
const CaptureSource* find_window(const std::vector<CaptureSource>& list, xcb_window_t w) {
    for (const auto& s : list) {
        if (s.source == SourceId::window(w)) return &s;
    }
    return nullptr;
}

TEST(X11SourcesTest, ReadsEachRuleFromRealProperties) {
    QM_START_X_SERVER(x, {.width = 1920, .height = 1080});
    XClient client(x->display());
    ASSERT_TRUE(client.ok());
    NamedProcess owner(scratch_dir("rules"), "game");
    const pid_t pid = owner.pid();
    // No window manager is requested here, so the test itself sets the current desktop. Desktop 0
    // is what makes the window placed on desktop 1 below count as being elsewhere.
    client.set32(client.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {0});

    std::map<xcb_window_t, std::pair<std::string, bool>> expected;  // window -> (what, listed)
    // Makes a window that would be listed as it stands and records the expectation. The caller
    // then changes one thing through the returned id, so a wrong result points at one rule. The
    // text serves as title, expected name and failure message.
    auto make = [&](const std::string& what, bool listed, std::uint16_t w = 400, std::uint16_t h = 300) {
        xcb_window_t id = client.window(10, 10, w, h);
        client.set_title(id, what);
        client.set_pid(id, pid);
        expected[id] = {what, listed};
        return id;
    };
    make("plain", true);
    // Only the width differs from the plain window: 63 instead of 400, at the same height of 300.
    // One short side is enough to be left out.
    make("small", false, 63, 300);
    client.set32(make("utility", false), "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {client.atom("_NET_WM_WINDOW_TYPE_UTILITY")});
    client.set32(make("desktop", false), "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {client.atom("_NET_WM_WINDOW_TYPE_DESKTOP")});
    // WM_STATE is both the property and its type. The value 3 is IconicState and the 0 says there
    // is no icon window.
    client.set32(make("iconic", false), "WM_STATE", client.atom("WM_STATE"), {3, 0});
    client.set32(make("hidden", false), "_NET_WM_STATE", XCB_ATOM_ATOM, {client.atom("_NET_WM_STATE_HIDDEN")});
    client.set32(make("other desktop", false), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {1});
    // 0xFFFFFFFF is the EWMH value for a window shown on all desktops, so it must not be compared
    // with the current desktop as if it were an ordinary number.
    client.set32(make("all desktops", true), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0xFFFFFFFF});
    // WM_HINTS: flags = InputHint, input = False.
    client.set32(make("no input, small", false), "WM_HINTS", XCB_ATOM_WM_HINTS, {1, 0, 0, 0, 0, 0, 0, 0, 0});
    // The same hints as on the 400x300 window above, but at 800x600 the window is listed: refusing
    // input rules out only the smaller one.
    client.set32(make("no input, large", true, 800, 600), "WM_HINTS", XCB_ATOM_WM_HINTS, {1, 0, 0, 0, 0, 0, 0, 0, 0});
    {
        // Matches the large listed window in size and hints, so WM_TRANSIENT_FOR alone accounts
        // for its being left out. Naming the root as the owner is enough.
        xcb_window_t owned = make("no input, owned", false, 800, 600);
        client.set32(owned, "WM_HINTS", XCB_ATOM_WM_HINTS, {1, 0, 0, 0, 0, 0, 0, 0, 0});
        client.set32(owned, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {static_cast<std::uint32_t>(client.root())});
    }
    // Setting the input shape to zero rectangles leaves no area that takes the pointer, so clicks
    // go to whatever lies beneath while the window stays visible.
    xcb_shape_rectangles(client.connection(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         make("click-through", false), 0, 0, 0, nullptr);
    {
        xcb_window_t own = make("own window", false);
        // Overwrites the pid that make() stored, so the window now claims to belong to the test
        // process, which is the process doing the listing.
        client.set_pid(own, ::getpid());
        xcb_window_t nobody = make("no pid", false);
        xcb_delete_property(client.connection(), nobody, client.atom("_NET_WM_PID"));
        xcb_window_t unmapped = make("unmapped", false);
        xcb_unmap_window(client.connection(), unmapped);
    }
    {
        // An old-style title: WM_NAME in Latin-1.
        xcb_window_t latin = client.window(10, 10, 400, 300);
        // This window bypasses make(), which would set _NET_WM_NAME as well. With only WM_NAME
        // present, the Latin-1 byte E9 has to come out as the two UTF-8 bytes C3 A9.
        client.set_pid(latin, pid);
        client.set_text(latin, "WM_NAME", "STRING", "caf\xE9");
        expected[latin] = {"caf\u00E9", true};
    }
    client.sync();

    auto listed = list_x11_capture_sources(x->display());
    ASSERT_THAT(listed, qm::testing::HoldsValue());
    // Checks only the windows made here, in both directions: a listed window must be found and an
    // unlisted one must not. Name and pid are compared just for those found, all of which carry
    // the owner's pid.
    for (const auto& [window, want] : expected) {
        const CaptureSource* found = find_window(*listed, window);
        EXPECT_EQ(found != nullptr, want.second) << want.first;
        if (found) {
            EXPECT_EQ(found->name, want.first);
            EXPECT_EQ(found->pid, static_cast<std::uint32_t>(pid));
        }
    }
}

TEST(X11SourcesTest, AnExcludedWindowIsNotOffered) {
    QM_START_X_SERVER(x, {.width = 1920, .height = 1080});
    XClient client(x->display());
    ASSERT_TRUE(client.ok());
    NamedProcess owner(scratch_dir("excluded"), "game");
    xcb_window_t offered = client.window(10, 10, 400, 300);
    xcb_window_t kept_out = client.window(500, 10, 400, 300);
    // Both windows get the same size, title and pid, so the exclusion is the only thing that can
    // tell them apart in the result.
    for (xcb_window_t w : {offered, kept_out}) {
        client.set_title(w, "a game");
        client.set_pid(w, owner.pid());
    }
    client.sync();
    // The exclusion is undone right after the listing and before the assertions. A failed ASSERT
    // returns from the test, and the id would otherwise stay excluded for later tests in this
    // process.
    exclude_window(kept_out);
    auto listed = list_x11_capture_sources(x->display());
    include_window(kept_out);
    ASSERT_THAT(listed, qm::testing::HoldsValue());
    EXPECT_NE(find_window(*listed, offered), nullptr);
    EXPECT_EQ(find_window(*listed, kept_out), nullptr);
}

// wmctrl -lpG: "0x00a00003  0 12345  10   10   400  300  host title"
struct WmctrlEntry {
    std::uint32_t pid;
    std::string title;
};
// Keys the entries by window id so they can be looked up by a source's value. The sample line
// above gives key 0xa00003 with pid 12345 and the title "title".
std::map<std::uint64_t, WmctrlEntry> parse_wmctrl(const std::string& text) {
    std::map<std::uint64_t, WmctrlEntry> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, desktop, host;
        std::uint32_t pid = 0;
        int gx, gy, gw, gh;
        // The title may contain spaces, so only the eight columns before it are read as words. A
        // line that lacks one of them is skipped.
        if (!(fields >> id >> desktop >> pid >> gx >> gy >> gw >> gh >> host)) continue;
        std::string title;
        std::getline(fields, title);
        // Removes just the one space that separates host and title; any further leading spaces
        // belong to the title and are kept.
        if (!title.empty() && title.front() == ' ') title.erase(0, 1);
        out[std::stoull(id, nullptr, 16)] = {pid, title};
    }
    return out;
}

TEST(X11SourcesTest, WindowsMatchWmctrlAndFollowTheStackingOrder) {
    QM_START_X_SERVER(x, {.window_manager = true});
    XClient client(x->display());
    ASSERT_TRUE(client.ok());
    NamedProcess game(scratch_dir("order"), "game");
    NamedProcess browser(scratch_dir("order"), "firefox");  // a known application: sorts last
    std::vector<xcb_window_t> made;
    // The browser is made between the two games and is neither the oldest nor the newest window,
    // so its last place in the list can't come from creation or stacking order alone.
    for (auto [title, pid] : {std::pair{"Game one", game.pid()}, std::pair{"Browser", browser.pid()},
                              std::pair{"Game two", game.pid()}}) {
        xcb_window_t w = client.window(100, 100, 640, 480);
        client.set_title(w, title);
        client.set_pid(w, pid);
        made.push_back(w);
        client.sync();
    }
    // Wait until the window manager has taken all three into its lists and focused the last one, so that
    // the listing and the tools below see the same desktop.
    const xcb_atom_t stacking = client.atom("_NET_CLIENT_LIST_STACKING");
    const xcb_atom_t active = client.atom("_NET_ACTIVE_WINDOW");
    // Reads a window-list property from the root. The length 64 counts 32-bit units, so at most 64
    // ids come back, and an absent property gives an empty vector.
    auto root_window_ids = [&](xcb_atom_t property) {
        std::vector<std::uint32_t> ids;
        auto* r = xcb_get_property_reply(
            client.connection(), xcb_get_property(client.connection(), 0, client.root(), property, XCB_ATOM_WINDOW, 0, 64), nullptr);
        if (r) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
            // The reply's length is in bytes: 12 bytes are three ids.
            ids.assign(v, v + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return ids;
    };
    // Polls for about five seconds at least, then goes on regardless; a desktop that never settled
    // shows up as a failure in the comparisons below.
    for (int i = 0; i < 1000; ++i) {
        const auto focused = root_window_ids(active);
        if (root_window_ids(stacking).size() >= 3 && focused.size() == 1 && focused[0] == made.back()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto listed = list_x11_capture_sources(x->display());
    ASSERT_THAT(listed, qm::testing::HoldsValue());
    auto wmctrl = run_x_client(*x, {"wmctrl", "-lpG"});
    ASSERT_TRUE(wmctrl.has_value()) << wmctrl.error();
    const auto managed = parse_wmctrl(*wmctrl);

    std::vector<std::string> window_names;
    for (const auto& s : *listed) {
        if (s.kind != SourceKind::Window) continue;
        window_names.push_back(s.name);
        auto it = managed.find(s.source.value);
        // This has to be an ASSERT, since the lines after it dereference the iterator.
        ASSERT_NE(it, managed.end()) << s.name << " is not a window wmctrl knows";
        EXPECT_EQ(it->second.pid, s.pid);
        EXPECT_EQ(it->second.title, s.name);
    }
    for (xcb_window_t w : made) EXPECT_NE(find_window(*listed, w), nullptr) << *wmctrl;
    // The order the tools report: the stacking list reversed (topmost first), the active window first and
    // the known application last.
    auto root = run_x_client(*x, {"xprop", "-root", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW"});
    ASSERT_TRUE(root.has_value());
    // Takes the text between '#' and the end of the property's line and splits it at commas;
    // stoull skips the space before each id. Searching for the name with "(WINDOW)" matches only a
    // property that is set with that type, and otherwise the result is empty.
    auto ids_of = [&](std::string_view property) {
        std::vector<std::uint64_t> ids;
        const auto at = root->find(std::string(property) + "(WINDOW)");
        if (at == std::string::npos) return ids;
        std::istringstream in(root->substr(root->find('#', at) + 1, root->find('\n', at) - root->find('#', at) - 1));
        for (std::string id; std::getline(in, id, ',');) ids.push_back(std::stoull(id, nullptr, 16));
        return ids;
    };
    const auto stacking_ids = ids_of("_NET_CLIENT_LIST_STACKING");
    const auto active_ids = ids_of("_NET_ACTIVE_WINDOW");
    std::vector<std::pair<std::uint64_t, std::string>> expected;
    // The property runs from bottom to top, so walking it backwards puts the topmost window first.
    // Ids that wmctrl doesn't report are passed over.
    for (auto it = stacking_ids.rbegin(); it != stacking_ids.rend(); ++it) {
        if (managed.contains(*it)) expected.emplace_back(*it, managed.at(*it).title);
    }
    // False sorts before true, so the key puts the active window first and Browser last, and the
    // stable sort keeps stacking order among equals. With Game two active on top of Browser and
    // Game one, the keys are (false, false), (true, true) and (true, false), giving Game two, Game
    // one, Browser.
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
        auto key = [&](const auto& e) {
            const bool active = !active_ids.empty() && active_ids.front() == e.first;
            return std::pair(!active, e.second == "Browser");
        };
        return key(a) < key(b);
    });
    std::vector<std::string> expected_names;
    for (const auto& e : expected) expected_names.push_back(e.second);
    EXPECT_EQ(window_names, expected_names) << *root;
    // Holds because the wait above ended with Game two focused. An active Browser would come
    // first, as being active outranks being a known application.
    EXPECT_EQ(window_names.back(), "Browser");
}

TEST(X11SourcesTest, DisplaysMatchXrandrMonitors) {
    QM_START_X_SERVER(x, {.width = 1920, .height = 1080});
    // The geometry is width in pixels/millimetres, then height likewise, then the offset. The two
    // monitors split the 1920 pixel screen at x = 960, and "none" ties them to no output.
    ASSERT_TRUE(
        run_x_client(*x, {"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "none"}).has_value());
    ASSERT_TRUE(
        run_x_client(*x, {"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"}).has_value());
    auto monitors = run_x_client(*x, {"xrandr", "--listmonitors"});
    ASSERT_TRUE(monitors.has_value());

    auto listed = list_x11_capture_sources(x->display());
    ASSERT_THAT(listed, qm::testing::HoldsValue());
    // Multisets, because both halves have the same size: a plain set would merge them and hide a
    // missing monitor.
    std::multiset<std::string> ours, theirs;
    std::size_t our_primaries = 0;
    for (const auto& s : *listed) {
        if (s.kind != SourceKind::Display) continue;
        // The size stands between the opening bracket and the next comma or closing bracket, so
        // "(960×1080, primary)" and "(960×1080)" both give "960×1080".
        const auto open = s.name.find('(');
        ours.insert(s.name.substr(open + 1, s.name.find_first_of(",)", open) - open - 1));
        our_primaries += s.name.ends_with(", primary)");
    }
    // " 0: +*screen 1920/508x1080/286+0+0  screen": a '*' marks the primary.
    std::size_t their_primaries = 0;
    std::istringstream lines(*monitors);
    for (std::string text; std::getline(lines, text);) {
        std::istringstream fields(text);
        std::string index, name, geometry;
        // The heading, such as "Monitors: 2", also begins with a word ending in a colon, but it
        // has no third word and so fails the extraction.
        if (!(fields >> index >> name >> geometry) || !index.ends_with(':')) continue;
        // For "1920/508x1080/286+0+0" the x is at index 8. The width runs to the first slash and
        // the height from index 9 to the next slash, giving "1920×1080" in the form our own names
        // use.
        const auto x_at = geometry.find('x');
        theirs.insert(geometry.substr(0, geometry.find('/')) + "\u00D7" +
                      geometry.substr(x_at + 1, geometry.find('/', x_at) - x_at - 1));
        their_primaries += name.find('*') != std::string::npos;
    }
    EXPECT_EQ(ours, theirs) << *monitors;
    EXPECT_EQ(our_primaries, their_primaries) << *monitors;
    // At least two, not exactly two, so the check doesn't depend on which other monitors the
    // server reports.
    EXPECT_GE(ours.count("960\u00D71080"), 2u);
}

TEST(X11SourcesTest, HostileTitlesGiveACleanList) {
    QM_START_X_SERVER(x);
    XClient client(x->display());
    NamedProcess owner(scratch_dir("titles"), "game");
    const std::string huge(200000, 'A');
    // In turn: control characters, invalid UTF-8, extreme length, invisible direction and
    // zero-width characters, and a title with nothing visible in it. Each has its expected name
    // below.
    const std::vector<std::string> titles = {
        std::string("ctl\x01\x1b[31m\x7fred\n"), std::string("bad \xC3\x28\xFF\xFE utf8"), huge,
        std::string("\u202Eevil\u202C\u200B"), std::string(" \u200B "),
    };
    for (const auto& t : titles) {
        xcb_window_t w = client.window(0, 0, 300, 200);
        client.set_title(w, t);
        client.set_pid(w, owner.pid());
    }
    client.sync();
    auto listed = list_x11_capture_sources(x->display());
    ASSERT_THAT(listed, qm::testing::HoldsValue());
    std::set<std::string> names;
    for (const auto& s : *listed) {
        if (s.kind == SourceKind::Window) names.insert(s.name);
    }
    // The control bytes, DEL and the newline go, but the printable rest of the escape sequence,
    // "[31m", stays.
    EXPECT_THAT(names, Contains("ctl[31mred"));
    // C3 opens a two-byte sequence that 28 can't continue, so C3 is dropped and 28 survives as
    // "(". FF and FE never occur in UTF-8.
    EXPECT_THAT(names, Contains("bad ( utf8"));
    // The 200000 letters are cut to 128, with an ellipsis added after them, so the name is 129
    // characters long.
    EXPECT_THAT(names, Contains(std::string(128, 'A') + "\u2026"));
    EXPECT_THAT(names, Contains("evil"));
    EXPECT_THAT(names, Contains("game"));  // the blank title falls back to the executable
}

TEST(X11SourcesTest, WindowsThatVanishWhileListedLeaveACleanList) {
    QM_START_X_SERVER(x);
    XClient maker(x->display());
    NamedProcess owner(scratch_dir("vanish"), "game");
    std::vector<xcb_window_t> windows;
    // Enough windows for the removal to overlap the listings: 300 windows at 200 microseconds or
    // more apart take at least 60 ms.
    for (int i = 0; i < 300; ++i) {
        xcb_window_t w = maker.window(0, 0, 300, 200);
        maker.set_title(w, "w" + std::to_string(i));
        maker.set_pid(w, owner.pid());
        windows.push_back(w);
    }
    maker.sync();
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
        for (xcb_window_t w : windows) {
            xcb_destroy_window(maker.connection(), w);
            // Sends each destroy request at once. Left in the buffer, they would reach the server
            // in batches and the windows would not vanish one by one during a listing.
            xcb_flush(maker.connection());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The round trip comes before the flag, so once done is true the server has already
        // destroyed every window.
        maker.sync();
        done = true;
    });
    int listings = 0;
    // The second condition guarantees one listing even if the destroyer finishes before the loop
    // starts.
    while (!done || listings == 0) {
        auto listed = list_x11_capture_sources(x->display());
        ASSERT_THAT(listed, qm::testing::HoldsValue());
        // A window that disappears between being found and being read must be dropped, not left as
        // an entry without a name.
        for (const auto& s : *listed) EXPECT_FALSE(s.name.empty());
        ++listings;
    }
    destroyer.join();
    auto after = list_x11_capture_sources(x->display());
    ASSERT_THAT(after, qm::testing::HoldsValue());
    for (xcb_window_t w : windows) EXPECT_EQ(find_window(*after, w), nullptr);
}

TEST(X11SourcesTest, OnlyOurOwnWebViewHelpersAreExcluded) {
    QM_START_X_SERVER(x);
    XClient client(x->display());
    NamedProcess helper(scratch_dir("ours"), "WebKitWebProcess");  // our child
    // A helper that is not ours: started through setsid -f, so that its parent is not this process.
    const auto foreign_path = scratch_dir("foreign") / "WebKitWebProcess";
    std::filesystem::create_directories(foreign_path.parent_path());
    std::filesystem::copy_file("/bin/sleep", foreign_path, std::filesystem::copy_options::overwrite_existing);
    // With -f, setsid forks and returns without waiting for the program, so the exit status says
    // nothing about the new pid. That is why the process table is searched next.
    ASSERT_EQ(qm::testing::debian_system("setsid -f " + foreign_path.string() + " 30"), 0);
    pid_t foreign = 0;
    for (int i = 0; i < 500 && foreign == 0; ++i) {
        for (const auto& [pid, entry] : read_process_table()) {
            std::error_code ec;
            // Compares the full path because the helper above has the same file name; only the
            // directory tells the two processes apart.
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == foreign_path) foreign = pid;
        }
        if (foreign == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(foreign, 0);
    xcb_window_t ours = client.window(0, 0, 300, 200);
    client.set_title(ours, "ours");
    client.set_pid(ours, helper.pid());
    xcb_window_t theirs = client.window(0, 0, 300, 200);
    client.set_title(theirs, "theirs");
    client.set_pid(theirs, foreign);
    client.sync();
    // The listing needs the foreign process alive, and the kill comes before the assertions so
    // that a failed one doesn't leave it running.
    auto listed = list_x11_capture_sources(x->display());
    ::kill(foreign, SIGTERM);
    ASSERT_THAT(listed, qm::testing::HoldsValue());
    // Both executables are called WebKitWebProcess, so the name can't decide: the child of this
    // process is left out and the unrelated one is listed.
    EXPECT_EQ(find_window(*listed, ours), nullptr);
    EXPECT_NE(find_window(*listed, theirs), nullptr);
}

TEST(X11SourcesTest, NoDisplayIsNotSupported) {
    // A display that can't be opened must give an error value, which callers can tell apart from
    // an empty list.
    EXPECT_THAT(list_x11_capture_sources(":4093"),
                qm::testing::HoldsError(MediaError::not_supported("X display unavailable")));
}

TEST(ProcessTableTest, ReadsIdsParentsAndExecutableNames) {
    // The kernel writes the name in brackets in /proc/<pid>/stat, so the line contains "(odd)
    // (name x)". A reader that stopped at the first closing bracket would get "odd" and misread
    // the parent that follows.
    NamedProcess odd(scratch_dir("proc"), "odd) (name x");
    const auto table = read_process_table();
    const auto self = table.find(static_cast<std::uint32_t>(::getpid()));
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->second.parent, static_cast<std::uint32_t>(::getppid()));
    // This is the file name of the test program itself, so renaming that target means changing
    // this line.
    EXPECT_EQ(self->second.exe, "qm_media_tests");
    const auto child = table.find(static_cast<std::uint32_t>(odd.pid()));
    ASSERT_NE(child, table.end());
    EXPECT_EQ(child->second.exe, "odd) (name x");
    EXPECT_EQ(child->second.parent, static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessTableTest, EntriesThatVanishOrAreMalformedAreLeftOut) {
    // A /proc stand-in: one good entry, one whose stat is garbage, one with no stat, and a non-number.
    const auto root = scratch_dir("fake-proc");
    std::filesystem::create_directories(root / "10");
    std::filesystem::create_directories(root / "11");
    std::filesystem::create_directories(root / "12");
    std::filesystem::create_directories(root / "self");
    // The fields are the pid, the name in brackets, the state and the parent, so the parent here
    // is 1.
    std::ofstream(root / "10" / "stat") << "10 (bash) S 1 10 10 0";
    std::ofstream(root / "11" / "stat") << "garbage";
    const auto table = read_process_table(root.string());
    // A size of one shows that 11, 12 and "self" were each skipped without spoiling the good
    // entry.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(10).exe, "bash");  // no exe link: the short name
    EXPECT_EQ(table.at(10).parent, 1u);
    // A root that doesn't exist gives an empty table, not an exception.
    EXPECT_TRUE(read_process_table((root / "missing").string()).empty());
}

}  // namespace
}  // namespace qm::media::linux_backend
