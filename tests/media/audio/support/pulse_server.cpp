/*
 * Runs a throwaway PulseAudio daemon inside a fresh temporary folder and drives it with
 * command-line tools. start makes the folders, spawns the daemon, polls it with pactl until it
 * answers, and only then starts the recording that paces the null sink. Every tool finds the
 * server through the PULSE_SERVER entry built from address_. Teardown goes the other way:
 * recorder, daemon, folder.
 */
#include "media/audio/support/pulse_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qm::media::testing {

bool PulseServer::tools_present() {
    return have_program("pulseaudio") && have_program("pactl") && have_program("paplay") && have_program("sox");
}

std::string PulseServer::null_sink_arguments(const NullSinkOptions& o) {
    return "sink_name=" + o.name + " format=" + o.format + " rate=" + std::to_string(o.rate) +
           " channels=" + std::to_string(o.channels);
}

std::unique_ptr<PulseServer> PulseServer::start(std::string& error, const NullSinkOptions& sink) {
    // Held by unique_ptr from the beginning, so a failing return below also runs the destructor,
    // which stops whatever was started.
    std::unique_ptr<PulseServer> server(new PulseServer());
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/qm-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error = "cannot make a folder for the sound server";
        return nullptr;
    }
    server->folder_ = pattern;
    const std::string runtime = server->folder_ + "/run";
    const std::string home = server->folder_ + "/home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    server->address_ = "unix:" + runtime + "/native";

    const std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                          "XDG_CONFIG_HOME=" + home + "/config", "XDG_STATE_HOME=" + home + "/state",
                                          "PULSE_STATE_PATH=" + home + "/state", "PULSE_RUNTIME_PATH=" + runtime};
    // -n: no default script (no sound cards, no D-Bus modules); modules only through the socket's clients.
    server->daemon_ = ChildProcess::spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "--realtime=no",
         "--high-priority=no", "--disallow-exit", "--log-target=stderr",
         "--load=module-native-protocol-unix socket=" + runtime + "/native auth-anonymous=1",
         "--load=module-null-sink " + null_sink_arguments(sink)},
        env, server->folder_ + "/server.log");
    if (server->daemon_.pid() == 0) {
        error = "cannot start pulseaudio";
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A successful pactl shows that the socket accepts clients, which a live process alone would
    // not. The loop also ends early when the daemon has exited, instead of using up the 5 s.
    while (server->pactl("info").status != 0) {
        if (!server->daemon_.running() || std::chrono::steady_clock::now() >= deadline) {
            error = "pulseaudio did not answer within 5 s; its log is in " + server->folder_ + "/server.log";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Needs the daemon to be answering, as it connects to the sink's monitor at once. No log path
    // is given, so the raw samples go to /dev/null.
    server->pacer_ = ChildProcess::spawn({"parec", "--latency-msec=10", "-d", sink.name + ".monitor", "--raw"},
                                         {server->env()});
    return server;
}

PulseServer::~PulseServer() {
    // The recorder is a client of the daemon and goes first; the folder goes last because the
    // daemon keeps its socket and log there.
    pacer_.stop();
    daemon_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void PulseServer::kill() {
    // The check matters: kill with process id 0 would signal the test's own process group.
    if (daemon_.pid() != 0) ::kill(daemon_.pid(), SIGKILL);
    daemon_.stop(std::chrono::milliseconds(0));  // reaps it
    pacer_.stop(std::chrono::milliseconds(0));
}

CommandResult PulseServer::pactl(const std::string& args) const {
    // The assignment in front of the command applies to this one pactl run. args is parsed by the
    // shell, so callers must quote anything special in it.
    return run_command(env() + " pactl " + args);
}

int PulseServer::load_null_sink(const NullSinkOptions& options) const {
    const auto loaded = pactl("load-module module-null-sink " + null_sink_arguments(options));
    if (loaded.status != 0) return -1;
    pactl("set-default-sink " + options.name);
    // pactl prints the new module's index on a line of its own; atoi reads "7\n" as 7.
    return std::atoi(loaded.output.c_str());
}

std::string PulseServer::tone_file(double frequency, double seconds) const {
    // The name holds both values as std::to_string prints them, for example
    // tone-440.000000-30.000000.wav, so a repeated request reuses the file instead of running sox
    // again.
    const std::string path =
        folder_ + "/tone-" + std::to_string(frequency) + "-" + std::to_string(seconds) + ".wav";
    if (!std::filesystem::exists(path)) {
        run_command("sox -n -r 48000 -c 2 -b 16 '" + path + "' synth " + std::to_string(seconds) + " sine " +
                    std::to_string(frequency) + " vol 0.5");
    }
    return path;
}

ChildProcess PulseServer::play_tone(double frequency, double seconds, bool through_shell) const {
    const std::string file = tone_file(frequency, seconds);
    const std::vector<std::string> env = {this->env()};
    if (through_shell) {
        // The shell waits for paplay, so paplay is its child rather than its replacement.
        return ChildProcess::spawn({"sh", "-c", "paplay '" + file + "'; exit 0"}, env);
    }
    return ChildProcess::spawn({"paplay", file}, env);
}

}  // namespace qm::media::testing
