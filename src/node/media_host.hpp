#pragma once
// The engine's handle on the application's media host, and the gate every media call that makes media
// objects passes.
//
// Guarantees:
// - The handle records the UI thread's identity when it is made; `enter_media_host` refuses a call made on
//   that thread (NotSupported "media objects on the UI thread") without touching the lock, and refuses every
//   call once the host is closed (Closed). Thread identities are compared, never names.
// - The count of media calls in progress saturates at its maximum and never goes below zero; a refused call
//   changes nothing. A MediaCallGuard lowers the count exactly once, when it goes.
// - Registered objects are kept as weak references, so the host never keeps a player or pipeline alive;
//   entries whose object is gone are pruned whenever a new one is added. Closed hosts take no entries.
// - A media holder offered to a closed host with `add_media_holder` is handed back, neither kept nor stopped;
//   `register_media_holder` stops such a holder at once and answers Closed.
// - `close_and_take` is the stop's first step: it closes the host and takes the entries whose object still
//   lives; `stop_media_holder_entry` stops one of them.
// The lock is held only for these counter, flag and list updates, never while an entry is stopped.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/error.hpp"
#include "node/media_holder.hpp"

namespace qm::node {

// What a registry entry holds.
enum class MediaObjectKind : std::uint8_t { Stage = 0, Mixer = 1, Holder = 3 };

class MediaHost {
  public:
    // `ui_thread`: the identity of the application's UI thread.
    explicit MediaHost(std::thread::id ui_thread) : ui_thread_(ui_thread) {}

    std::thread::id ui_thread() const noexcept { return ui_thread_; }

    // The host stops taking media calls and entries (calls already inside run to their end).
    void close();
    bool closed() const;
    std::uint64_t calls_in_progress() const;

    // An entry and the stop that the host's own stop runs on it: the stop of a player stage or mixer (none:
    // counts as stopped at once), or the holder's stop for Holder entries.
    struct Entry {
        MediaObjectKind kind;
        std::weak_ptr<void> object;
        std::function<bool(std::shared_ptr<void>)> stop;  // true: counts as stopped
    };

    // Errors: Closed (the entry is released at once).
    std::expected<void, media::MediaError> register_object(
        MediaObjectKind kind, std::weak_ptr<void> object,
        std::function<bool(std::shared_ptr<void>)> stop = {});
    // Nothing when kept; the holder itself when the host is closed.
    std::shared_ptr<MediaHolder> add_media_holder(std::shared_ptr<MediaHolder> holder);
    // Errors: Closed (after the holder was stopped).
    std::expected<void, media::MediaError> register_media_holder(std::shared_ptr<MediaHolder> holder);
    // Closes the host and takes its entries whose object still lives.
    std::vector<Entry> close_and_take();
    // The live entries of `kind`.
    std::vector<std::shared_ptr<void>> live_objects(MediaObjectKind kind) const;
    std::size_t entry_count() const;

  private:
    friend class MediaCallGuard;
    friend std::expected<class MediaCallGuard, media::MediaError> enter_media_host(
        std::shared_ptr<MediaHost> host);

    const std::thread::id ui_thread_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t calls_{0};
    bool closed_{false};
};

using MediaHostHandle = std::shared_ptr<MediaHost>;

// Held while a media call is inside the host; dropping it is leave_media_host.
class MediaCallGuard {
  public:
    MediaCallGuard(MediaCallGuard&& other) noexcept : host_(std::move(other.host_)) {}
    MediaCallGuard& operator=(MediaCallGuard&&) = delete;
    ~MediaCallGuard() { leave(); }
    void leave() noexcept;

  private:
    friend std::expected<MediaCallGuard, media::MediaError> enter_media_host(std::shared_ptr<MediaHost> host);
    explicit MediaCallGuard(MediaHostHandle host) : host_(std::move(host)) {}
    MediaHostHandle host_;
};

// Errors: NotSupported "media objects on the UI thread"; Closed.
std::expected<MediaCallGuard, media::MediaError> enter_media_host(MediaHostHandle host);

// Stops one entry and says whether it counts as stopped: a gone object or a stage or mixer whose stop
// returned does; a holder does unless its stop answered ThreadTimeout (a stop that threw counts as stopped,
// its exception dropped); an exception from a stage's or mixer's stop counts as not stopped.
bool stop_media_holder_entry(const MediaHost::Entry& entry);

}  // namespace qm::node
