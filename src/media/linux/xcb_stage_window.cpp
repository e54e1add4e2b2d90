/*
 * Creates the stage window on an X connection of its own and runs its event loop on the calling
 * thread until the window is destroyed or the connection breaks. stage_window_main publishes the
 * window id and a poster in StageShared, reports success or failure to its starter, and enters
 * StageWindow::run. There X events become commands and events on StageShared; handlers that change
 * the StageTable do so inside stage_.write and collect effects, which carry_out performs after the
 * lock is released. Other threads reach the loop through ClientMessagePoster, which has to be
 * stopped before the connection is closed.
 */
#include "media/linux/xcb_stage_window.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "media/excluded_windows.hpp"
#include "media/linux/sigpipe_block.hpp"
#include "media/playback/caption_text.hpp"
#include "media/playback/layout.hpp"
#include "media/playback/present_geometry.hpp"

namespace qm::media {
namespace {

// Used for creating the window and again as the first size given to run(), so the two agree before
// any size event has arrived.
constexpr std::uint16_t kStartWidth = 1280;
constexpr std::uint16_t kStartHeight = 720;
constexpr std::uint32_t kDoubleClickMs = 500;  // the usual desktop double-click time
constexpr int kDoubleClickSlop = 4;            // pixels
constexpr std::uint32_t kEscapeKeysym = 0xff1b;
// keysym() reads a key's first keymap column, which Shift does not change, so the key normally
// gives 0x73 even with Shift held; 0x53 covers a keymap that lists the capital first.
constexpr std::uint32_t kSKeysyms[] = {0x73, 0x53};  // s, S

// Waits for the reply, so each call costs a round trip; it is used at start-up and when the
// full-screen state changes. A failure gives XCB_ATOM_NONE. Passing no error pointer makes xcb
// drop the error itself.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Client messages to the window from any thread, on the window's connection (libxcb locks it itself).
class ClientMessagePoster final : public WindowPoster {
  public:
    ClientMessagePoster(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type)
        : c_(c), window_(window), type_(type) {}
    // True means the message was written to the server, not that the loop has handled it. The
    // mutex is held across the flush, so stop() waits for a post in progress and the connection
    // cannot be closed under it.
    bool post(std::uint32_t message, std::uint64_t parameter) override {
        const SigpipeBlock no_sigpipe;  // any thread posts; a server gone must not end the process
        std::lock_guard lock(mutex_);
        if (!c_) return false;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window_;
        event.type = type_;
        event.data.data32[0] = message;
        // A client message carries 32-bit items, so the upper half of the parameter is dropped:
        // 0x100000005 arrives as 5.
        event.data.data32[1] = static_cast<std::uint32_t>(parameter);
        // With an empty event mask the server delivers the event to the client that created the
        // window, which is this same connection, so it comes out of xcb_wait_for_event in run().
        xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        // The loop may be blocked waiting for events and would not send the request, so the
        // posting thread flushes it.
        return xcb_flush(c_) > 0;
    }
    // Once this returns, later posts give false and leave the connection alone. Threads may still
    // hold the poster through its shared pointer, which is why it is disarmed instead of relied on
    // to be gone.
    void stop() {
        std::lock_guard lock(mutex_);
        c_ = nullptr;
    }

  private:
    std::mutex mutex_;
    // Null after stop(); read and written under mutex_. The connection is borrowed from
    // stage_window_main.
    xcb_connection_t* c_;
    xcb_window_t window_;
    xcb_atom_t type_;
};

// Filled by position in stage_window_main, so the order here must match the order of the intern
// calls there; swapped atoms would still compile.
struct Atoms {
    xcb_atom_t protocols, delete_window, net_wm_name, utf8, stage_message, net_wm_state, fullscreen, wm_pid,
        user_time;
};

// Who the window belongs to, and that it is shown without taking the focus: the class "QuillmereStage",
// this process with its host (the pair by which a window manager or a source listing knows the program),
// and a user time of 0, which asks the window manager not to focus the window when it is mapped.
void set_identity(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms) {
    // sizeof counts both terminators, 10 + 15 = 25 bytes, as WM_CLASS needs two strings that each
    // end in NUL. strlen would stop after the first.
    static constexpr char kClass[] = "quillmere\0QuillmereStage";  // instance, then class, each ended by NUL
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    // The zeroed array and the length of one less than its size leave a terminator in place even
    // if the host name is cut short. Without a host name the property is left out.
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(std::strlen(host.data())), host.data());
    }
    const auto pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    const std::uint32_t never = 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.user_time, XCB_ATOM_CARDINAL, 32, 1, &never);
}

// What a handler collects under the stage lock and carries out, in this order, once the lock is released.
struct PublishLayoutEffect {};
// Asks carry_out for set_fullscreen, which waits for the server and therefore must not run while
// the stage lock is held.
struct FullscreenEffect {
    bool on;
};
using WindowEffect = std::variant<StageEvent, FullscreenEffect, PublishLayoutEffect>;
using Effects = std::vector<WindowEffect>;

class StageWindow {
  public:
    StageWindow(xcb_connection_t* c, xcb_screen_t* screen, xcb_window_t window, const Atoms& atoms,
                StageShared& stage)
        : c_(c), screen_(screen), window_(window), atoms_(atoms), stage_(stage) {
        load_keymap();
    }

    // The loop: returns when the window is destroyed or the server went. The size it was made with is
    // the presenter's first.
    void run(std::uint32_t width, std::uint32_t height) {
        // The size is stored before the command goes out, so a first ConfigureNotify with the same
        // size does not send it again.
        width_ = width;
        height_ = height;
        stage_.send_command(ResizeCommand{width, height});
        for (;;) {
            // The event is allocated by xcb and freed right after handle(), so a handler must copy
            // what it wants to keep, as last_press_ does.
            xcb_generic_event_t* event = xcb_wait_for_event(c_);
            if (!event) return;  // the connection broke
            const bool go_on = handle(event);
            std::free(event);
            if (!go_on) return;
        }
    }
    // Tells stage_window_main why run() returned: true after the orderly end, false when the
    // connection broke.
    bool destroyed() const { return destroyed_; }

  private:
    bool handle(xcb_generic_event_t* event) {
        // The top bit marks an event sent with xcb_send_event, as posted messages and close
        // requests are: 33 arrives as 161. Without the mask no client message would match its
        // case.
        switch (event->response_type & 0x7F) {
            case XCB_CONFIGURE_NOTIFY: {
                auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (e->window != window_) return true;
                // The clamped values are compared and stored, so a window that was just moved or
                // restacked sends no ResizeCommand, nor does a change that clamps to the size
                // already known.
                const std::uint32_t w = clamp_client_dimension(e->width);
                const std::uint32_t h = clamp_client_dimension(e->height);
                if (w != width_ || h != height_) {
                    width_ = w;
                    height_ = h;
                    stage_.send_command(ResizeCommand{w, h});
                }
                return true;
            }
            case XCB_CLIENT_MESSAGE: {
                auto* e = reinterpret_cast<xcb_client_message_event_t*>(event);
                // A close request ends the stage and hides the window but does not destroy it. The
                // loop goes on until the presenter's end message arrives, which is what destroys
                // the window.
                if (e->type == atoms_.protocols && e->data.data32[0] == atoms_.delete_window) {
                    stage_.close_stage(std::nullopt);
                    xcb_unmap_window(c_, window_);
                    xcb_flush(c_);
                    return true;
                }
                if (e->type != atoms_.stage_message) return true;
                if (e->data.data32[0] == kTitleRefreshMessage) {
                    refresh_title();
                    return true;
                }
                // The message counts when presenter_finished is already set, so a sender has to
                // store the flag before posting; otherwise the message has no effect. A nonzero
                // second item closes the stage with an error before the window goes.
                if (e->data.data32[0] == kPresenterEndedMessage && stage_.presenter_finished.load()) {
                    if (e->data.data32[1] != 0)
                        stage_.close_stage(MediaError::thread_panicked("media-present"));
                    xcb_destroy_window(c_, window_);
                    xcb_flush(c_);
                    // Keeps stage_window_main from closing the stage and destroying the window a
                    // second time.
                    destroyed_ = true;
                    return false;
                }
                return true;
            }
            case XCB_BUTTON_PRESS: {
                auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
                // Button 1 is the primary button. The wheel arrives as button presses too, usually
                // 4 and 5, and must not count as clicks.
                if (e->detail != 1) return true;
                // Server time is an unsigned 32-bit millisecond count, and the subtraction stays
                // right when it wraps: from 0xFFFFFF00 to 0x64 is 356 ms, which is within the
                // limit. Presses at 1000 and 1600 ms are two single clicks.
                const bool second = last_press_ && e->time - last_press_->time <= kDoubleClickMs &&
                                    std::abs(e->event_x - last_press_->x) <= kDoubleClickSlop &&
                                    std::abs(e->event_y - last_press_->y) <= kDoubleClickSlop;
                if (second) {
                    last_press_.reset();  // a third press starts anew
                    solo_toggle(e->event_x, e->event_y);
                } else {
                    // The first press acts at once instead of waiting for a possible second. A
                    // double click therefore focuses the tile first and then toggles its solo
                    // view.
                    last_press_ = Press{e->time, e->event_x, e->event_y};
                    focus_click(e->event_x, e->event_y);
                }
                return true;
            }
            case XCB_KEY_PRESS: {
                auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
                // A held key repeats as a release and a press at the same instant.
                const bool repeat = released_at_[e->detail] == e->time && e->time != 0;
                key_press(e->detail, e->state, repeat);
                return true;
            }
            case XCB_KEY_RELEASE: {
                auto* e = reinterpret_cast<xcb_key_release_event_t*>(event);
                // Remembered by keycode for the repeat test on the next press. A press with a
                // later time is a new stroke, even of the same key.
                released_at_[e->detail] = e->time;
                return true;
            }
            default:
                return true;
        }
    }

    // The keymap is one flat array with a fixed number of entries per keycode. With codes from 8
    // and 7 entries each, code 38 starts at 30 * 7 = 210. The first entry, without modifiers, is
    // returned; 0 means no symbol, an unknown code or a keymap that was not loaded.
    std::uint32_t keysym(std::uint8_t keycode) const {
        if (keycode < min_keycode_ || keysyms_per_code_ == 0) return 0;
        const std::size_t at =
            std::size_t{static_cast<std::uint8_t>(keycode - min_keycode_)} * keysyms_per_code_;
        return at < keymap_.size() ? keymap_[at] : 0;
    }

    void key_press(std::uint8_t keycode, std::uint16_t state, bool repeat) {
        const std::uint32_t sym = keysym(keycode);
        // Escape leaves the solo view and does nothing outside it. Repeats need no filter, since
        // the second one finds no solo view and collects no effects.
        if (sym == kEscapeKeysym) {
            Effects effects;
            stage_.write([&](StageTable& t) {
                if (!t.closed && t.solo.kind != SoloKind::None) leave_solo(t, effects);
            });
            carry_out(effects);
            return;
        }
        const bool s = std::find(std::begin(kSKeysyms), std::end(kSKeysyms), sym) != std::end(kSKeysyms);
        const bool ctrl = (state & XCB_MOD_MASK_CONTROL) != 0, shift = (state & XCB_MOD_MASK_SHIFT) != 0,
                   alt = (state & XCB_MOD_MASK_1) != 0;
        // The shortcut is Ctrl+Shift+S without Alt. Modifiers outside this test, such as Caps
        // Lock, do not matter. Repeats are refused because a held key would switch the statistics
        // on and off.
        if (!s || repeat || !ctrl || !shift || alt) return;
        bool visible = stage_.stats_visible.load();
        // A failed exchange reloads visible, so the loop needs no body and retries with the
        // current value. When it ends, !visible is what this thread stored, and the command below
        // sends that value. A separate load and store could lose a toggle made by another thread
        // in between.
        while (!stage_.stats_visible.compare_exchange_weak(visible, !visible)) {
        }
        stage_.send_command(SetStatsVisibleCommand{!visible});
    }

    // Maps a point in window pixels to a tile, using the current layout under the read lock and
    // the last known clamped size. Gives nothing where no tile is hit.
    std::optional<TileId> hit(std::int16_t x, std::int16_t y) const {
        return stage_.read([&](const StageTable& t) {
            return hit_test(t.layout, static_cast<float>(width_), static_cast<float>(height_), x, y);
        });
    }

    void focus_click(std::int16_t x, std::int16_t y) {
        const auto tile = hit(x, y);
        Effects effects;
        stage_.write([&](StageTable& t) {
            // A click beside the tiles gives an empty value, which clears the focus. Clicking the
            // tile that is already focused sends no event.
            if (t.closed || t.focused == tile) return;
            t.focused = tile;
            effects.emplace_back(StageEvent{FocusChangedEvent{tile}});
        });
        carry_out(effects);
    }

    // Runs inside the caller's stage_.write and just collects effects. The two halves are
    // independent: when the solo layout equalled the normal one, no layout was saved, and leaving
    // ends the full screen without a layout change.
    static void leave_solo(StageTable& t, Effects& effects) {
        if (t.saved_layout) {
            t.layout = std::move(*t.saved_layout);
            t.saved_layout.reset();
            effects.emplace_back(PublishLayoutEffect{});
            effects.emplace_back(StageEvent{LayoutChangedEvent{t.layout}});
        }
        // Takes the old state out while resetting it, because the effects below need to know what
        // was left. A solo state of another kind than Tile ends the full screen without a tile
        // event.
        const SoloState previous = std::exchange(t.solo, SoloState{});
        if (previous.kind != SoloKind::None) effects.emplace_back(FullscreenEffect{false});
        if (previous.kind == SoloKind::Tile)
            effects.emplace_back(StageEvent{StageTileEvent{previous.tile, TileSolo{false}}});
    }

    void solo_toggle(std::int16_t x, std::int16_t y) {
        const auto tile = hit(x, y);
        // A double click beside the tiles changes nothing, even during a solo view.
        if (!tile) return;
        Effects effects;
        stage_.write([&](StageTable& t) {
            if (t.closed) return;
            // In a solo view the toggle goes back, whichever tile was hit. Entering again from
            // here would overwrite saved_layout with the solo layout and lose the normal one.
            if (t.saved_layout || t.solo.kind != SoloKind::None) {
                leave_solo(t, effects);
                return;
            }
            // If no solo layout can be made, or it equals the present one, the layout stays and
            // nothing is saved; the tile still becomes solo and the window goes full screen.
            auto solo = solo_layout(t.layout, *tile);
            if (solo && *solo != t.layout) {
                // The normal layout is saved before it is replaced, and *solo is copied into the
                // table before the event below takes it by move.
                t.saved_layout = t.layout;
                t.layout = *solo;
                effects.emplace_back(PublishLayoutEffect{});
                effects.emplace_back(StageEvent{LayoutChangedEvent{std::move(*solo)}});
            }
            t.solo = SoloState{SoloKind::Tile, *tile};
            effects.emplace_back(FullscreenEffect{true});
            effects.emplace_back(StageEvent{StageTileEvent{*tile, TileSolo{true}}});
        });
        carry_out(effects);
    }

    // In the order collected: the engine hears of the solo view only once the window has changed for it.
    void carry_out(Effects& effects) {
        // Call this after stage_.write has returned. The events are moved out of the list, so it
        // is spent afterwards.
        for (auto& effect : effects) {
            std::visit(
                [this](auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, StageEvent>) {
                        stage_.send_event(std::move(e));
                    } else if constexpr (std::is_same_v<E, FullscreenEffect>) {
                        set_fullscreen(e.on);
                    } else {
                        // Makes a new kind of effect fail to compile here until it gets a branch
                        // of its own.
                        static_assert(std::is_same_v<E, PublishLayoutEffect>);
                        stage_.publish_layout();
                    }
                },
                effect);
        }
    }

    // Under EWMH a running window manager names a window of its own in this root property, so one
    // 32-bit value, 4 bytes, means present. It is asked at each full-screen change because a
    // window manager can start or stop while the window lives.
    bool window_manager_present() {
        const xcb_atom_t check = intern(c_, "_NET_SUPPORTING_WM_CHECK");
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, screen_->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool present = reply && xcb_get_property_value_length(reply) >= 4;
        std::free(reply);
        return present;
    }

    void set_fullscreen(bool on) {
        if (on == fullscreen_) return;
        if (window_manager_present()) {
            // A mapped window asks for a state change by a message to the root with these two
            // event masks, which is how it reaches the window manager. The new size then comes
            // back as a ConfigureNotify like any other.
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window_;
            event.type = atoms_.net_wm_state;
            event.data.data32[0] = on ? 1 : 0;  // add, remove
            event.data.data32[1] = atoms_.fullscreen;
            event.data.data32[3] = 1;  // a normal application
            xcb_send_event(c_, 0, screen_->root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&event));
        } else if (on) {
            auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr);
            // Without the old geometry there would be no way back, so the change is given up and
            // fullscreen_ stays false; a later toggle can try again.
            if (!geometry) return;
            saved_ = Geometry{geometry->x, geometry->y, geometry->width, geometry->height};
            std::free(geometry);
            const std::uint32_t redirect = 1;
            xcb_unmap_window(c_, window_);
            xcb_change_window_attributes(c_, window_, XCB_CW_OVERRIDE_REDIRECT, &redirect);
            // The values must follow the order of the mask's bits: x, y, width, height, stacking.
            // The window covers the whole X screen from its corner.
            const std::uint32_t values[] = {0, 0, screen_->width_in_pixels, screen_->height_in_pixels,
                                            XCB_STACK_MODE_ABOVE};
            xcb_configure_window(c_, window_,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                     XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                                 values);
            xcb_map_window(c_, window_);
        } else if (saved_) {
            // Undoes the manual change in the same order: hide, hand control back, restore the
            // geometry, show.
            const std::uint32_t redirect = 0;
            xcb_unmap_window(c_, window_);
            xcb_change_window_attributes(c_, window_, XCB_CW_OVERRIDE_REDIRECT, &redirect);
            // The signed position is sign-extended into the 32-bit value, so a negative one
            // survives: -10 is sent as 0xFFFFFFF6 and read back as -10.
            const std::uint32_t values[] = {static_cast<std::uint32_t>(saved_->x),
                                            static_cast<std::uint32_t>(saved_->y), saved_->w, saved_->h};
            xcb_configure_window(c_, window_,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                     XCB_CONFIG_WINDOW_HEIGHT,
                                 values);
            xcb_map_window(c_, window_);
        }
        // Holds the state last asked for; the test at the top compares against it, so asking twice
        // for the same state sends nothing.
        fullscreen_ = on;
        // A round trip: the server has carried the change out (or handed it to the window manager) before
        // the next effect goes.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    void refresh_title() {
        // The title is built under the read lock and written to the server after it is released.
        // The pointer into the layout is used inside the lambda, while the lock still holds the
        // table still.
        const std::string title = stage_.read([](const StageTable& t) -> std::string {
            const LayoutEntry* only = nullptr;
            int visible = 0;
            for (const auto& entry : t.layout) {
                if (!entry.visible) continue;
                if (++visible == 1) only = &entry;
            }
            // A tile gives the window its name when it is the single visible one; with none or
            // several, with a closed stage or with an unknown tile, the general title is used.
            if (visible != 1 || t.closed) return stage_title(std::nullopt);
            auto found = t.tiles.find(only->tile);
            if (found == t.tiles.end()) return stage_title(std::nullopt);
            return stage_title(TitleTile{found->second.description.name, found->second.description.short_id});
        });
        set_title(c_, window_, atoms_, title);
    }

  public:
    // Static because stage_window_main sets the first title before a StageWindow exists. Both the
    // EWMH and the older property are written, the older one marked as UTF-8 so that readers do
    // not decode it as Latin-1.
    static void set_title(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms,
                          const std::string& title) {
        const auto length = static_cast<std::uint32_t>(title.size());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.net_wm_name, atoms.utf8, 8, length,
                            title.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, atoms.utf8, 8, length,
                            title.data());
        // Sends the title now, since the loop may next block waiting for events.
        xcb_flush(c);
    }

  private:
    void load_keymap() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        min_keycode_ = setup->min_keycode;
        // Keycodes lie between 8 and 255, at most 248 of them, so the count fits the one-byte
        // field of the request.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
        // Without a keymap keysyms_per_code_ stays 0 and keysym() returns 0: the keyboard
        // shortcuts do nothing, while the mouse and the rest of the window work.
        if (!reply) return;
        keysyms_per_code_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        // Copied, because the symbols lie inside the reply that is freed next.
        keymap_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
    }

    struct Press {
        xcb_timestamp_t time;
        std::int16_t x, y;
    };
    struct Geometry {
        std::int16_t x, y;
        std::uint16_t w, h;
    };

    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_window_t window_;
    Atoms atoms_;
    StageShared& stage_;
    std::uint32_t width_{0};
    std::uint32_t height_{0};
    // The press a second one is compared with; empty at the start and after a double click.
    std::optional<Press> last_press_;
    bool fullscreen_{false};
    // Position and size from before a full-screen change made without a window manager; empty
    // until the first such change.
    std::optional<Geometry> saved_;
    bool destroyed_{false};
    // Server time of the last release, with one slot for each possible one-byte keycode. Zero
    // means not released yet, which is why the repeat test excludes time 0.
    std::array<xcb_timestamp_t, 256> released_at_{};
    std::uint8_t min_keycode_{8};
    std::uint8_t keysyms_per_code_{0};
    std::vector<xcb_keysym_t> keymap_;
};

}  // namespace

// Runs the window's whole life on the calling thread. One report is sent on each path: an error
// for a failed connection or window creation, otherwise the window id. The SIGPIPE block lasts as
// long as the function, so a server that goes away shows up as a connection error.
void stage_window_main(WindowThreadContext context, std::string display) {
    const SigpipeBlock no_sigpipe;
    StageShared& stage = *context.stage;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (const int error = xcb_connection_has_error(c); error != 0) {
        // A failed connection is still an object that has to be released; its error code has been
        // copied before that.
        xcb_disconnect(c);
        (void)context.report.try_send(
            std::unexpected(MediaError::hresult("xcb_connect", static_cast<std::uint32_t>(error))));
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;
    const Atoms atoms{intern(c, "WM_PROTOCOLS"),
                      intern(c, "WM_DELETE_WINDOW"),
                      intern(c, "_NET_WM_NAME"),
                      intern(c, "UTF8_STRING"),
                      intern(c, "_QUILLMERE_STAGE_MESSAGE"),
                      intern(c, "_NET_WM_STATE"),
                      intern(c, "_NET_WM_STATE_FULLSCREEN"),
                      intern(c, "_NET_WM_PID"),
                      intern(c, "_NET_WM_USER_TIME")};

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
    // Given in the order of the mask's bits, background before events. Structure events bring the
    // size changes; client messages need no mask bit.
    const std::uint32_t values[] = {screen->black_pixel,
                                    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    // Waits for the server's verdict, so a refusal is known here and can be reported. Unchecked,
    // it would turn up later in the event loop as an error.
    auto created = xcb_request_check(
        c, xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kStartWidth,
                                     kStartHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                                     mask, values));
    if (created) {
        const std::uint32_t code = created->error_code;
        std::free(created);
        xcb_disconnect(c);
        (void)context.report.try_send(std::unexpected(MediaError::hresult("xcb_create_window", code)));
        return;
    }
    // Kept out of our own captures before it is first shown, and until it is gone.
    const WindowExclusion excluded(window);
    // Announces that the window handles close requests. Without it a window manager would usually
    // break the connection instead of sending the message that handle() answers.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.protocols, XCB_ATOM_ATOM, 32, 1,
                        &atoms.delete_window);
    // Identity and title are set before the window is mapped, so a window manager finds them when
    // it first handles the window.
    set_identity(c, window, atoms);
    StageWindow::set_title(c, window, atoms, "Quillmere");
    xcb_map_window(c, window);
    xcb_flush(c);

    auto poster = std::make_shared<ClientMessagePoster>(c, window, atoms.stage_message);
    // The poster and the window id are in place before success is reported, so whoever receives
    // the report can post to the window at once.
    stage.set_window_poster(poster);
    stage.window.store(window);
    (void)context.report.try_send(std::uint64_t{window});

    StageWindow handler(c, screen, window, atoms, stage);
    handler.run(kStartWidth, kStartHeight);

    // Must come before xcb_disconnect: another thread may still hold the poster, and this cuts it
    // off from the connection. Clearing the shared pointer then drops the stage's own reference.
    poster->stop();
    stage.set_window_poster(nullptr);
    // Reached when the loop ended without the presenter's end message. The stage is closed here
    // because no handler did so for this end, and the window is destroyed just where the
    // connection can still carry the request.
    if (!handler.destroyed()) {
        stage.close_stage(std::nullopt);
        if (xcb_connection_has_error(c) == 0) xcb_destroy_window(c, window);
    }
    // Cleared before the connection closes, so that the published id does not outlast the window.
    stage.window.store(0);
    xcb_disconnect(c);
}

}  // namespace qm::media
