/*
 * Connects to an X server, reads its monitors and viewable windows, and turns them into the list
 * of sources that can be captured. gather_x11_facts sends requests in batches and then collects
 * the replies: atoms and stacking order first, then the map state of the windows, then the
 * remaining properties of the visible ones. The small wrappers at the top own the C replies and
 * make a failed query read as a missing value, so a window's facts degrade one by one.
 * list_x11_capture_sources owns the connection, adds the process table and own process id, and
 * hands everything to build_source_list.
 */
#include "media/linux/x11_sources.hpp"

#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "media/excluded_windows.hpp"
#include "media/linux/process_table.hpp"

namespace qm::media::linux_backend {
namespace {

// xcb allocates replies and errors with malloc, so they go back through free, not delete.
struct FreeReply {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// xcb_connect returns an object even when connecting failed, and that object too has to be
// released with xcb_disconnect; the deleter covers both outcomes.
struct Disconnect {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

// Replies whose error is not wanted: the error is freed and the reply reads as missing.
template <class T>
Reply<T> take(T* reply, xcb_generic_error_t*& error) {  // by reference: read after the reply call
    // Owns the error until the function returns. Clearing the caller's pointer lets one variable
    // serve a whole loop of replies without an old error being freed twice.
    std::unique_ptr<xcb_generic_error_t, FreeReply> dropped(error);
    error = nullptr;
    return Reply<T>(reply);
}

// Positions in kAtomNames and in Atoms, so the three must keep the same order: kWmPid is 5 and the
// sixth name is _NET_WM_PID. A name left out would still compile, as the array fills up with empty
// strings. kAtomCount stays last because it sizes both arrays.
enum AtomIndex : std::size_t {
    kClientListStacking, kActiveWindow, kCurrentDesktop, kWmName, kUtf8String, kWmPid, kWmState, kNetWmState,
    kStateHidden, kStateAbove, kWindowType, kTypeDesktop, kTypeUtility, kTypeToolbar, kTypeMenu, kTypeDropdown,
    kTypePopup, kTypeTooltip, kTypeNotification, kTypeDock, kTypeSplash, kWmDesktop, kAtomCount
};

constexpr std::array<std::string_view, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_CURRENT_DESKTOP", "_NET_WM_NAME", "UTF8_STRING",
    "_NET_WM_PID", "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_DESKTOP",
};

using Atoms = std::array<xcb_atom_t, kAtomCount>;

// The first loop sends the requests and the second collects the answers, so 22 names cost about
// one round trip instead of 22. An unknown name is created by the server, which leaves
// XCB_ATOM_NONE for a request that failed.
Atoms intern_atoms(xcb_connection_t* c) {
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
    }
    Atoms atoms{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        xcb_generic_error_t* error = nullptr;
        auto reply = take(xcb_intern_atom_reply(c, cookies[i], &error), error);
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    return atoms;
}

// The longest title read, in 4-byte units: 512 UTF-16 units take at most 1536 bytes of UTF-8.
constexpr std::uint32_t kTitleLongs = 384;

// ICCCM WM_STATE values: 1 normal, 3 iconic.
constexpr std::uint32_t kIconicState = 3;

// Reads from the start of the property without deleting it; longs counts 4-byte units whatever the
// property's format. If the stored type differs from the one asked for, the server answers with
// the real type and no data, so present() holds while the value accessors come back empty.
xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                              std::uint32_t longs) {
    return xcb_get_property(c, 0, w, property, type, 0, longs);
}

// Owns one property reply. The span and string_view handed out point into that reply, so a caller
// that keeps one must keep the Property in a named variable as well; first32() returns a copy and
// can be used on a temporary.
struct Property {
    Reply<xcb_get_property_reply_t> reply;

    bool present() const { return reply && reply->type != XCB_ATOM_NONE; }
    // xcb gives the value length in bytes, hence the division: 12 bytes are three values. Another
    // format is refused, as its items are not 32 bits wide.
    std::span<const std::uint32_t> values32() const {
        if (!present() || reply->format != 32) return {};
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        return {data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
    }
    std::optional<std::uint32_t> first32() const {
        auto v = values32();
        if (v.empty()) return std::nullopt;
        return v.front();
    }
    std::string_view bytes() const {
        if (!present() || reply->format != 8) return {};
        return {static_cast<const char*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
    }
    // An atom that could not be interned is XCB_ATOM_NONE; without this check it would match a
    // zero stored in the list.
    bool has_atom(xcb_atom_t atom) const {
        if (atom == XCB_ATOM_NONE) return false;
        auto v = values32();
        return std::find(v.begin(), v.end(), atom) != v.end();
    }
};

Property get(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    return Property{take(xcb_get_property_reply(c, cookie, &error), error)};
}

// Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough for the upper
// half: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
    }
    return out;
}

// Requests of one window, sent together.
struct WindowRequests {
    // Cookies of requests already sent. Their replies are collected once, by the loop in
    // gather_x11_facts that reads them at the same index as the window. input_shape is empty when
    // the server has no SHAPE extension.
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t net_name, name, pid, wm_state, net_state, type, hints, transient, desktop;
    std::optional<xcb_shape_get_rectangles_cookie_t> input_shape;
};

// Rectangles that do not meet give a zero extent instead of a negative one: right edge 100 against
// left edge 200 yields left 200, right 200. Otherwise two negative extents would multiply to a
// positive area in monitor_of.
Rect intersection(const Rect& a, const Rect& b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

// Picks the monitor with the largest overlap. With 300 of 1000 columns on the first monitor and
// 700 on the second, at height 500, 150000 loses to 350000. Starting at 0 with a strict comparison
// gives nothing for a window off the monitors, and the earlier monitor on a tie. The product is
// taken in 64 bits so that large extents cannot overflow it.
std::optional<Rect> monitor_of(const Rect& window, const std::vector<MonitorFacts>& monitors) {
    std::optional<Rect> best;
    std::int64_t best_area = 0;
    for (const auto& m : monitors) {
        const Rect overlap = intersection(window, m.rect);
        const std::int64_t area = std::int64_t{overlap.width()} * overlap.height();
        if (area > best_area) {
            best_area = area;
            best = m.rect;
        }
    }
    return best;
}

// The extension is checked before its request is sent. The extension data belongs to the
// connection and must not be freed, unlike the replies. The last argument of the request restricts
// the answer to active monitors.
std::expected<std::vector<MonitorFacts>, MediaError> gather_monitors(xcb_connection_t* c, xcb_window_t root) {
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) return std::unexpected(MediaError::hresult("EnumDisplayMonitors", hresult::kFail));
    xcb_generic_error_t* error = nullptr;
    auto reply = take(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), &error), error);
    if (!reply) return std::unexpected(MediaError::hresult("EnumDisplayMonitors", hresult::kFail));
    std::vector<MonitorFacts> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0 && monitors.size() < kMaxMonitors;
         xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        // Right and bottom are exclusive edges: x 1920 with width 1920 gives right 3840. The
        // 16-bit fields widen to int before the sum, so it cannot wrap.
        monitors.push_back(MonitorFacts{m->name, Rect{m->x, m->y, m->x + m->width, m->y + m->height}, m->primary != 0});
    }
    // An empty list counts as a failure, so callers that get a value have at least one monitor.
    if (monitors.empty()) return std::unexpected(MediaError::hresult("EnumDisplayMonitors", hresult::kFail));
    return monitors;
}

}  // namespace

// The connection stays the caller's. The screen number is the one xcb_connect reported; a number
// past the server's screens ends in the EnumWindows error.
std::expected<X11Facts, MediaError> gather_x11_facts(xcb_connection_t* c, int screen_number) {
    auto screen_it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screen_it.rem > 0; ++i) xcb_screen_next(&screen_it);
    if (screen_it.rem == 0) return std::unexpected(MediaError::hresult("EnumWindows", hresult::kFail));
    const xcb_window_t root = screen_it.data->root;
    const Atoms atoms = intern_atoms(c);
    const bool have_shape = [&] {
        const auto* shape = xcb_get_extension_data(c, &xcb_shape_id);
        return shape && shape->present;
    }();

    // The stacking order: the window manager's list, else the root's children; both are bottom to top.
    auto stacking = ask(c, root, atoms[kClientListStacking], XCB_ATOM_WINDOW, 1u << 16);
    auto active = ask(c, root, atoms[kActiveWindow], XCB_ATOM_WINDOW, 1);
    auto current_desktop = ask(c, root, atoms[kCurrentDesktop], XCB_ATOM_CARDINAL, 1);
    // Asked for together with the properties, although the window manager's list usually wins, so
    // that the fallback costs no further round trip.
    auto tree = xcb_query_tree(c, root);
    std::vector<xcb_window_t> order;
    Property stacking_list = get(c, stacking);
    xcb_generic_error_t* error = nullptr;
    auto tree_reply = take(xcb_query_tree_reply(c, tree, &error), error);
    // An absent, mistyped or empty list falls through to the root's children. Reversing turns
    // bottom to top into topmost first: A, B, C becomes C, B, A. The later loops keep this order,
    // so it is also the order of facts.windows.
    if (stacking_list.values32().size() > 0) {
        auto v = stacking_list.values32();
        order.assign(v.rbegin(), v.rend());
    } else if (tree_reply) {
        const xcb_window_t* children = xcb_query_tree_children(tree_reply.get());
        const int count = xcb_query_tree_children_length(tree_reply.get());
        order.assign(std::make_reverse_iterator(children + count), std::make_reverse_iterator(children));
    } else {
        return std::unexpected(MediaError::hresult("EnumWindows", hresult::kFail));
    }
    const std::optional<std::uint32_t> foreground = get(c, active).first32();
    const std::optional<std::uint32_t> desktop_now = get(c, current_desktop).first32();

    auto monitors = gather_monitors(c, root);
    if (!monitors) return std::unexpected(monitors.error());

    // Visibility first, so that only the first 4096 visible windows are asked the rest.
    std::vector<xcb_get_window_attributes_cookie_t> attribute_cookies;
    attribute_cookies.reserve(order.size());
    for (xcb_window_t w : order) attribute_cookies.push_back(xcb_get_window_attributes(c, w));
    std::vector<xcb_window_t> visible;
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto attributes = take(xcb_get_window_attributes_reply(c, attribute_cookies[i], &error), error);
        // Past the limit the loop still runs on without adding windows: replies left uncollected
        // would pile up in the connection.
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && visible.size() < kMaxWindows) {
            visible.push_back(order[i]);
        }
    }

    // Runs parallel to visible: requests[i] belongs to visible[i], so both must be filled in the
    // same order.
    std::vector<WindowRequests> requests;
    requests.reserve(visible.size());
    for (xcb_window_t w : visible) {
        WindowRequests r{};
        r.geometry = xcb_get_geometry(c, w);
        r.origin = xcb_translate_coordinates(c, w, root, 0, 0);
        r.net_name = ask(c, w, atoms[kWmName], atoms[kUtf8String], kTitleLongs);
        // Accepts any type because clients store this name as STRING or as UTF8_STRING; the
        // reading loop chooses the decoding by the type that came back.
        r.name = ask(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleLongs);
        r.pid = ask(c, w, atoms[kWmPid], XCB_ATOM_CARDINAL, 1);
        r.wm_state = ask(c, w, atoms[kWmState], atoms[kWmState], 1);
        r.net_state = ask(c, w, atoms[kNetWmState], XCB_ATOM_ATOM, 64);
        r.type = ask(c, w, atoms[kWindowType], XCB_ATOM_ATOM, 64);
        r.hints = ask(c, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 9);
        r.transient = ask(c, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
        r.desktop = ask(c, w, atoms[kWmDesktop], XCB_ATOM_CARDINAL, 1);
        if (have_shape) r.input_shape = xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_INPUT);
        requests.push_back(r);
    }

    constexpr std::array kToolTypes = {kTypeUtility, kTypeToolbar, kTypeMenu, kTypeDropdown, kTypePopup,
                                       kTypeTooltip, kTypeNotification, kTypeDock, kTypeSplash};
    X11Facts facts;
    facts.windows.reserve(visible.size());
    for (std::size_t i = 0; i < visible.size(); ++i) {
        WindowRequests& r = requests[i];
        WindowFacts w;
        w.handle = visible[i];
        w.visible = true;
        auto geometry = take(xcb_get_geometry_reply(c, r.geometry, &error), error);
        auto origin = take(xcb_translate_coordinates_reply(c, r.origin, &error), error);
        // The size comes from the geometry and the position from translating the window's corner
        // 0,0 to the root. The geometry's own x and y are relative to the parent, which under a
        // window manager is often a frame. If either query failed, the rectangle keeps its
        // default.
        if (geometry && origin) {
            w.rect = Rect{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width, origin->dst_y + geometry->height};
            w.layered = geometry->depth == 32;
        }
        Property net_name = get(c, r.net_name);
        Property name = get(c, r.name);
        // _NET_WM_NAME wins when it has text. A WM_NAME marked UTF8_STRING is copied as it is,
        // since converting it would encode its non-ASCII bytes twice; what remains is read as
        // Latin-1.
        if (!net_name.bytes().empty()) {
            w.title.assign(net_name.bytes());
        } else if (name.present() && name.reply->type == atoms[kUtf8String]) {
            w.title.assign(name.bytes());
        } else {
            w.title = latin1_to_utf8(name.bytes());
        }
        w.pid = get(c, r.pid).first32().value_or(0);
        Property wm_state = get(c, r.wm_state);
        Property net_state = get(c, r.net_state);
        w.minimised = wm_state.first32() == kIconicState || net_state.has_atom(atoms[kStateHidden]);
        w.topmost = net_state.has_atom(atoms[kStateAbove]);
        Property type = get(c, r.type);
        w.desktop = type.has_atom(atoms[kTypeDesktop]);
        w.tool_window = std::any_of(kToolTypes.begin(), kToolTypes.end(), [&](AtomIndex t) { return type.has_atom(atoms[t]); });
        // Flags 1 with input 0 mark the window as no-activate; flags 0 with input 0 do not,
        // because the input field is then unset. Fewer than two values also leave it false.
        Property hints = get(c, r.hints);
        const auto hint_values = hints.values32();
        // flags (bit 0: the input field is set), then input.
        w.no_activate = hint_values.size() >= 2 && (hint_values[0] & 1u) != 0 && hint_values[1] == 0;
        Property transient = get(c, r.transient);
        w.has_owner = transient.first32().value_or(XCB_WINDOW_NONE) != XCB_WINDOW_NONE;
        const auto on_desktop = get(c, r.desktop).first32();
        // Needs both desktop numbers: a window on desktop 2 while 0 is current is cloaked, one
        // without the property is not. 0xFFFFFFFF is the value for a window shown on all desktops.
        w.cloaked = desktop_now && on_desktop && *on_desktop != 0xFFFFFFFFu && *on_desktop != *desktop_now;
        if (r.input_shape) {
            auto shape = take(xcb_shape_get_rectangles_reply(c, *r.input_shape, &error), error);
            // A window without a special input shape reports its own rectangle, so zero rectangles
            // means that input passes through. A failed query leaves the window clickable.
            w.click_through = shape && xcb_shape_get_rectangles_rectangles_length(shape.get()) == 0;
        }
        w.foreground = foreground && *foreground == visible[i];
        w.monitor = monitor_of(w.rect, *monitors);
        facts.windows.push_back(std::move(w));
    }
    // Moved out after the loop, since monitor_of reads the monitors for each window.
    facts.monitors = std::move(*monitors);
    return facts;
}

std::expected<std::vector<CaptureSource>, MediaError> list_x11_capture_sources(const std::string& display) {
    int screen = 0;
    std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen));
    // Tested on a live object, not for null: xcb reports a failed connect through the connection's
    // error state.
    if (xcb_connection_has_error(c.get())) return std::unexpected(MediaError::not_supported("X display unavailable"));
    auto facts = gather_x11_facts(c.get(), screen);
    if (!facts) return std::unexpected(facts.error());
    // A connection that breaks midway makes the remaining queries read as missing facts, not as
    // errors. This second check keeps such a partial listing from being returned as a good one.
    if (xcb_connection_has_error(c.get())) return std::unexpected(MediaError::hresult("EnumWindows", hresult::kFail));
    ListingInputs inputs;
    inputs.windows = std::move(facts->windows);
    // Windows kept out of our captures are not offered as sources either.
    std::erase_if(inputs.windows, [](const WindowFacts& w) { return is_window_excluded(static_cast<std::uint32_t>(w.handle)); });
    inputs.monitors = std::move(facts->monitors);
    inputs.processes = read_process_table();
    // Lets build_source_list recognise windows of this process by comparing against the pids
    // gathered from the windows and the process table.
    inputs.self_pid = static_cast<std::uint32_t>(::getpid());
    return build_source_list(inputs);
}

}  // namespace qm::media::linux_backend

namespace qm::media {

std::expected<std::vector<CaptureSource>, MediaError> list_capture_sources() {
    return linux_backend::list_x11_capture_sources();
}

}  // namespace qm::media
