#pragma once
// The media host: a thread, `media-host`, that holds the media platform for the engine's run, and the
// registry (node::MediaHost) of the media holders alive and the media calls in progress.
//
// Guarantees:
// - One host exists per process at a time: `start_media_host` refuses a second (AlreadyRunning) until the
//   first is released, whatever its stop's result.
// - The start waits until `ready_limit` (5 s) for the thread's ready report; an error text or no report is
//   StartFailed, and the process-wide mark is cleared again.
// - `stop_media_host` closes the registry, lets running calls finish, stops each holder still alive on its
//   own `media-host-close` thread, stops the host thread and takes a census of the threads named "media-";
//   it never waits past its limit (1 s, 50 ms more for the host thread) and answers DidNotStop when anything
//   did not end in time. Lines go to standard error with "Quillmere media: ".
// - Releasing a host without a stop closes the registry, signals the thread and does not wait for it.
// On Linux there is no apartment or platform library to hold: the thread starts nothing unless the options
// give it a platform start (the tests do).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "node/media_host.hpp"

namespace qm::app {

struct MediaHostError {
    enum class Kind : std::uint8_t { StartFailed, DidNotStop, AlreadyRunning };
    Kind kind;
    std::string detail;  // StartFailed's text
    // "media could not start: <detail>", "media threads did not stop in time", "a media host is already
    // running"
    std::string text() const;
};

struct MediaHostOptions {
    std::thread::id ui_thread{std::this_thread::get_id()};
    // Run on `media-host` before it reports ready: an error text, or none. The stop runs after the stop
    // signal.
    std::function<std::optional<std::string>()> platform_start;
    std::function<void()> platform_stop;
    std::chrono::milliseconds ready_limit{5000};
    std::chrono::milliseconds stop_limit{1000};
};

class MediaHost {
  public:
    struct Thread;  // the host thread's shared parts; defined in media_host.cpp

    MediaHost(MediaHost&&) noexcept;
    MediaHost& operator=(MediaHost&&) = delete;
    ~MediaHost();  // the release

    const node::MediaHostHandle& registry() const noexcept { return registry_; }

  private:
    friend std::expected<MediaHost, MediaHostError> start_media_host(MediaHostOptions options);
    friend std::expected<void, MediaHostError> stop_media_host(MediaHost host);
    MediaHost() = default;
    void release();

    node::MediaHostHandle registry_;
    std::shared_ptr<Thread> thread_;
    std::chrono::milliseconds stop_limit_{1000};
    bool owns_mark_{false};
};

// Errors: AlreadyRunning; StartFailed ("spawn media-host: ...", "media-host did not start in time", or the
// thread's own text).
std::expected<MediaHost, MediaHostError> start_media_host(MediaHostOptions options = {});

// Errors: DidNotStop.
std::expected<void, MediaHostError> stop_media_host(MediaHost host);

// Full names of the live threads whose name starts with "media-"; none when the process's thread list
// cannot be read.
std::optional<std::vector<std::string>> media_thread_census();

}  // namespace qm::app
