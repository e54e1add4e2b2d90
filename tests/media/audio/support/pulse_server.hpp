#pragma once
// A private PulseAudio server for one test: its own runtime, state and configuration folders, one unix
// socket, no sound card and no D-Bus; a null sink stands in for the output device. Works as root (CI runs
// as root): the server is started as a per-user daemon with the root warning only.
//
//   auto server = PulseServer::start();          // null sink "qm_null" at 48 kHz float stereo
//   server->pactl("unload-module module-null-sink");
//   auto player = server->play_tone(440.0);     // paplay of a sox-made sine; its pid is the player's
//
// A null sink renders as far ahead as the latency its clients ask for allows: with nobody asking, it fills
// its monitor in blocks of up to two seconds, and a monitor stream that joins later waits that long for its
// first data. So the fixture keeps a 10 ms recording of the monitor open (parec) for as long as the first
// sink lives, as a real device with a short hardware buffer would behave.
//
// The server stops (and the folders go) when the object is dropped.

#include <memory>
#include <string>
#include <vector>

#include "media/audio/support/child_process.hpp"
#include "media/audio/support/tools.hpp"

namespace qm::media::testing {

struct NullSinkOptions {
    std::string name{"qm_null"};
    std::string format{"float32le"};
    unsigned rate{48'000};
    unsigned channels{2};
};

class PulseServer {
  public:
    // Starts the server and waits (at most 5 s) until it answers. Null with `error` set when it cannot.
    static std::unique_ptr<PulseServer> start(std::string& error, const NullSinkOptions& sink = {});
    ~PulseServer();

    // "unix:/…/native": the server address for our client (and PULSE_SERVER for the tools).
    const std::string& address() const noexcept { return address_; }
    const std::string& folder() const noexcept { return folder_; }
    // The environment entry that points a tool at this server.
    std::string env() const { return "PULSE_SERVER=" + address_; }

    // Runs `pactl <args>` against this server.
    CommandResult pactl(const std::string& args) const;
    // module-null-sink arguments for `options`.
    static std::string null_sink_arguments(const NullSinkOptions& options);
    // Loads a null sink and makes it the default; its module index, or -1.
    int load_null_sink(const NullSinkOptions& options) const;

    // Plays a sine of `frequency` Hz on the default sink for `seconds` through paplay, started directly
    // (the returned process is paplay itself) or, with `through_shell`, as the child of a shell whose pid
    // is returned (so that the player lies in the shell's process tree).
    ChildProcess play_tone(double frequency, double seconds = 30.0, bool through_shell = false) const;

    // The server's process, for a test that stops and continues it (SIGSTOP, SIGCONT).
    pid_t pid() const noexcept { return daemon_.pid(); }

    // Kills the server at once (SIGKILL), as a crash would: its clients' connections break. The folders
    // stay until the object is dropped.
    void kill();

    // Whether pulseaudio, pactl, paplay and sox are installed.
    static bool tools_present();

  private:
    PulseServer() = default;
    std::string tone_file(double frequency, double seconds) const;

    std::string folder_;
    std::string address_;
    ChildProcess daemon_;
    ChildProcess pacer_;  // the 10 ms monitor recording
};

}  // namespace qm::media::testing
