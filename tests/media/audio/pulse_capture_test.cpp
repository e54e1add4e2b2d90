// Capture from a real PulseAudio server (a private one with a null sink): the whole mix, the device's own
// format, one program's sound, and what happens when the sink or the server goes away. What we capture is
// written to an Ogg file and checked with opusinfo, opusdec and sox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/audio/audio_capture.hpp"
#include "media/audio/support/ogg_opus_writer.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/audio/support/tools.hpp"
#include "media/linux/process_tree.hpp"
#include "media/linux/pulse_capture.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::PulseServer;
using Kind = AudioCaptureEvent::Kind;

class PulseCapture : public ::testing::Test {
  protected:
    // Call this first in a test: it sets server_ and puts the server's address in options_, from
    // which the later openers and environments are built. The default sink options serve tests
    // that don't care about the device format.
    void start_server(const testing::NullSinkOptions& sink = {}) {
        QM_REQUIRE_FACILITY("a PulseAudio server and its tools", PulseServer::tools_present(),
                            qm::testing::package("pulseaudio"));
        QM_REQUIRE_FACILITY("opusinfo and opusdec", testing::have_program("opusdec"),
                            qm::testing::package("opus-tools"));
        std::string error;
        server_ = PulseServer::start(error, sink);
        ASSERT_NE(server_, nullptr) << error;
        options_.server = server_->address();
    }

    AudioCaptureEnvironment environment() {
        // Built anew from options_ on each call, so a change to options_ counts for the next start
        // without further steps.
        auto env = make_pulse_audio_environment(options_);
        env.raise_priority = false;
        return env;
    }

    std::expected<AudioCaptureOutputs, MediaError> start(AudioCaptureMode mode, std::uint32_t pid = 0) {
        // The current time is handed over as the epoch, so packet times count from about the
        // moment of this call.
        return start_audio_capture(slot_, mode, pid, std::chrono::steady_clock::now(), environment());
    }

    // Collects `count` packets (10 ms each), or fewer when `limit` passes first.
    static std::vector<AudioPacket> collect(AudioCaptureOutputs& out, std::size_t count,
                                            std::chrono::seconds limit = 5s) {
        std::vector<AudioPacket> got;
        // The limit covers the whole collection, not each packet. Waiting in 50 ms slices lets the
        // loop notice the deadline even when no packet comes, and the caller must check how many
        // it got.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (auto p = out.packets.recv_for(50ms)) got.push_back(std::move(*p));
        }
        return got;
    }

    // Waits (at most 5 s) for the first packet that holds sound, then collects `count` packets from there.
    // A null sink starts feeding a newly joined monitor only after a moment, and the capture fills the
    // time before with silence.
    static std::vector<AudioPacket> collect_sound(AudioCaptureOutputs& out, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = out.packets.recv_for(50ms);
            // Skips both a wait that timed out and a packet small enough to be silence.
            if (!p || p->opus.size() <= kSilentPacketBytes) continue;
            std::vector<AudioPacket> got{std::move(*p)};
            // The packet with the first sound counts as one, hence count - 1. This call has its
            // own 5 s limit, so the whole wait can take about 10 s.
            auto rest = collect(out, count - 1);
            got.insert(got.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
            return got;
        }
        return {};
    }
    // The limit lies well between those 3 bytes and the roughly 120 bytes that 10 ms takes on
    // average at 96 kbit/s.
    static constexpr std::size_t kSilentPacketBytes = 10;  // digital silence encodes in 3 bytes

    // The dominant frequency of what the packets hold, decoded by opusdec; the Ogg file is checked by
    // opusinfo on the way.
    double decoded_frequency(const std::vector<AudioPacket>& packets, std::size_t skip = 20) {
        // The file lies in the server's folder, so server_ must still be running when this is
        // called. A second call in the same test writes to the same name.
        const std::string file = server_->folder() + "/captured.opus";
        {
            testing::OggOpusWriter writer(file);
            // Leaves out the first `skip` packets. With that many packets or fewer, nothing is
            // written and there is no sound to measure.
            for (std::size_t i = skip; i < packets.size(); ++i)
                writer.write_packet(packets[i].opus.bytes(), 480);
        }
        const auto info = testing::run_command("opusinfo '" + file + "'");
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_THAT(info.output, ::testing::HasSubstr("Channels: 2"));
        EXPECT_THAT(info.output,
                    ::testing::HasSubstr("Packet duration:   10.0ms (max),   10.0ms (avg),   10.0ms (min)"));
        const auto decoded = testing::run_command("opusdec --quiet '" + file + "' '" + file + ".wav'");
        EXPECT_EQ(decoded.status, 0) << decoded.output;
        return testing::rough_frequency(file + ".wav");
    }

    // Null until start_server. It is declared first and so destroyed last, after the slot that may
    // still hold a capture from this server.
    std::unique_ptr<PulseServer> server_;
    PulseOptions options_;
    // Holds the running capture and its drop counter. It is used again when a test starts several
    // captures, each after the one before has been stopped or refused.
    AudioCaptureSlot slot_;
};

TEST_F(PulseCapture, TheWholeMixInFloatStereo) {
    start_server();
    auto player = server_->play_tone(440.0);
    ASSERT_NE(player.pid(), 0);
    // Opens a stream directly, without the encoder, because the format can't be seen in the
    // packets. The stream is closed again before the real capture starts.
    auto opened = open_capture_stream(*make_pulse_stream_opener(options_), AudioCaptureMode::SystemMix, 0,
                                      **ManualResetEvent::create());
    ASSERT_THAT(opened, HoldsValue());
    EXPECT_EQ(opened->stream->format(), (AudioStreamFormat{48'000, 2, SampleKind::Float32}));
    opened->stream.reset();

    auto out = start(AudioCaptureMode::SystemMix);
    ASSERT_THAT(out, HoldsValue());
    auto packets = collect_sound(*out, 150);
    ASSERT_EQ(packets.size(), 150u);
    // The numbers must follow each other without a gap, which holds only while this test reads
    // fast enough for the channel never to fill.
    for (std::size_t i = 1; i < packets.size(); ++i) ASSERT_EQ(packets[i].seq, packets[i - 1].seq + 1);
    // Packet times lie on the epoch's timeline and advance by 10 ms.
    EXPECT_LT(packets.back().pts_us, 10'000'000u);
    // From packet 50 to packet 149 there are 99 steps of 10 ms, or 990'000 us. The 100 ms of
    // tolerance leaves room for uneven delivery by the server.
    EXPECT_NEAR(static_cast<double>(packets[149].pts_us - packets[50].pts_us), 990'000.0, 100'000.0);
    EXPECT_NEAR(decoded_frequency(packets, 0), 440.0, 15.0);
    EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
}

TEST_F(PulseCapture, TheDevicesOwnFormatIsResampled) {
    start_server({.name = "qm_null", .format = "s16le", .rate = 44'100, .channels = 2});
    // Makes the opener take the sink's own format instead of asking for 48 kHz float stereo, so
    // the capture has to convert.
    options_.force_mix_format_fallback = true;
    auto opened = open_capture_stream(*make_pulse_stream_opener(options_), AudioCaptureMode::SystemMix, 0,
                                      **ManualResetEvent::create());
    ASSERT_THAT(opened, HoldsValue());
    EXPECT_EQ(opened->stream->format(), (AudioStreamFormat{44'100, 2, SampleKind::Int16}));
    opened->stream.reset();

    auto player = server_->play_tone(1'000.0);
    auto out = start(AudioCaptureMode::SystemMix);
    ASSERT_THAT(out, HoldsValue());
    auto packets = collect_sound(*out, 150);
    ASSERT_EQ(packets.size(), 150u);
    // The pitch shows that the rate was converted: 44'100 Hz samples passed on as 48 kHz would
    // turn 1'000 Hz into about 1'088 Hz, far outside the tolerance.
    EXPECT_NEAR(decoded_frequency(packets, 0), 1'000.0, 25.0);
    EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
}

TEST_F(PulseCapture, TheDevicesOwnFormatIsTakenOnlyWhen16BitOrFloat) {
    struct Case {
        const char* format;
        unsigned channels;
        std::optional<AudioStreamFormat> accepted;  // nothing: refused
    };
    // The rate of 32'000 is neither the 48'000 of the normal stream nor the 44'100 of the test
    // above, so a match must come from the sink. Among the refused, s16be has 16 bits but the
    // wrong byte order.
    const std::vector<Case> cases = {
        {"float32le", 6, AudioStreamFormat{32'000, 6, SampleKind::Float32}},
        {"s16le", 1, AudioStreamFormat{32'000, 1, SampleKind::Int16}},
        {"s24le", 2, std::nullopt},
        {"u8", 2, std::nullopt},
        {"s32le", 2, std::nullopt},
        {"s16be", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        start_server({.name = "qm_null", .format = c.format, .rate = 32'000, .channels = c.channels});
        options_.force_mix_format_fallback = true;
        auto opened = open_capture_stream(*make_pulse_stream_opener(options_), AudioCaptureMode::SystemMix, 0,
                                          **ManualResetEvent::create());
        if (c.accepted) {
            ASSERT_THAT(opened, HoldsValue());
            EXPECT_EQ(opened->stream->format(), *c.accepted);
        } else {
            // The refusal is checked twice, at the opener and through the full start, which must
            // pass on the same error and leave the slot empty.
            EXPECT_THAT(opened, HoldsError(MediaError::not_supported("audio device mix format")));
            EXPECT_THAT(start(AudioCaptureMode::SystemMix),
                        HoldsError(MediaError::not_supported("audio device mix format")));
            EXPECT_FALSE(slot_.capture.has_value());
        }
        // Ends this server before the next round starts one with another sink format.
        server_.reset();
    }
}

// A socket that takes connections and never answers, like a hung sound server.
class SilentServer {
  public:
    // Listens but never accepts. On Linux the kernel completes a connection to a Unix socket while
    // the backlog has room, so a client connects and then waits for an answer that doesn't come.
    // The backlog of 8 is enough for the three connections the test makes.
    SilentServer() {
        char pattern[] = "/tmp/qm-silent-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        // Zeroed first, so the path copied below, at most one byte short of the field, always ends
        // in a zero byte.
        address.sun_family = AF_UNIX;
        const std::string path = folder_ + "/native";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        // The local socket address hides the member of the same name, hence `this->`.
        this->address = "unix:" + path;
    }
    ~SilentServer() {
        ::close(fd_);
        // Closing a Unix socket leaves its file behind, so the folder is removed with everything
        // in it.
        std::filesystem::remove_all(folder_);
    }
    std::string address;

  private:
    std::string folder_;
    int fd_{-1};
};

TEST(PulseOpening, AServerThatNeverAnswersGivesUpAtTheDeadlineOrAtTheStop) {
    SilentServer silent;
    PulseOptions options;
    options.server = silent.address;
    options.open_limit = 300ms;
    auto stop = std::move(*ManualResetEvent::create());
    // The stop event is not set during these rounds, so only the 300 ms limit can end the wait.
    for (auto mode : {AudioCaptureMode::SystemMix, AudioCaptureMode::ProcessTree}) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_THAT(make_pulse_stream_opener(options)->open(mode, 1, *stop),
                    HoldsError(MediaError::audio_device_unavailable()));
        // A lower bound, because a refused connection would give the same error at once; this
        // shows that the opener really waited.
        EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    }
    // With a limit of 5 s, a return within 1 s can only come from the stop event.
    options.open_limit = 5s;
    std::thread setter([&] {
        std::this_thread::sleep_for(100ms);
        stop->set();
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THAT(make_pulse_stream_opener(options)->open(AudioCaptureMode::ProcessTree, 1, *stop),
                HoldsError(MediaError::audio_device_unavailable()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // about 20 ms after the stop, not 5 s
    // The checks above are EXPECTs, so this line is reached even when one fails. Destroying a
    // std::thread that was not joined would end the whole test program.
    setter.join();
}

TEST_F(PulseCapture, NoDefaultSinkMeansNoDevice) {
    start_server();
    // The server keeps running and answers, but it has no sink left to capture from.
    ASSERT_EQ(server_->pactl("unload-module module-null-sink").status, 0);
    EXPECT_THAT(start(AudioCaptureMode::SystemMix), HoldsError(MediaError::audio_device_unavailable()));
}

TEST_F(PulseCapture, OneProgramsTreeAndNotTheOthers) {
    start_server();
    // Played through a shell, so the program that makes the sound is a child of the process id
    // given to the capture. Matching that id alone would find nothing.
    auto shell = server_->play_tone(440.0, 30.0, /*through_shell=*/true);
    auto other = server_->play_tone(1'000.0);
    ASSERT_NE(shell.pid(), 0);
    // The sink input of the shell's paplay carries paplay's own process id, a child of the shell.
    std::this_thread::sleep_for(300ms);
    const auto tree = process_tree(static_cast<std::uint32_t>(shell.pid()));
    // The shell and its paplay. The last id in the tree is taken for the child in the check below.
    ASSERT_EQ(tree.size(), 2u);
    const auto inputs = server_->pactl("list sink-inputs");
    EXPECT_THAT(inputs.output,
                ::testing::HasSubstr("application.process.id = \"" + std::to_string(*tree.rbegin()) + "\""));
    // Makes sure that the other program is playing too; otherwise leaving it out would prove
    // nothing.
    EXPECT_THAT(inputs.output,
                ::testing::HasSubstr("application.process.id = \"" + std::to_string(other.pid()) + "\""));

    auto out = start(AudioCaptureMode::ProcessTree, static_cast<std::uint32_t>(shell.pid()));
    ASSERT_THAT(out, HoldsValue());
    auto packets = collect_sound(*out, 150);
    ASSERT_EQ(packets.size(), 150u);
    // If the other program were captured instead, 1'000 Hz would come out here.
    EXPECT_NEAR(decoded_frequency(packets, 0), 440.0, 15.0);
    EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
}

TEST_F(PulseCapture, AProgramThatStartsLaterIsFollowedAndOneThatEndsLeavesSilence) {
    start_server();
    // A tree root that starts its player only once told to, after the capture sent its first packet: the
    // capture finds the player's sink input when it comes.
    const std::string tone = server_->folder() + "/late.wav";
    const std::string go = server_->folder() + "/go";
    ASSERT_EQ(
        testing::run_command("sox -n -r 48000 -c 2 -b 16 '" + tone + "' synth 2 sine 660 vol 0.5").status, 0);
    // Opening a FIFO for reading blocks until a writer opens it, so the shell waits there without
    // polling and the test decides when the tone starts.
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // The closing sleep keeps the root process alive after paplay ends, so the silence that
    // follows comes from a tree that still exists but plays nothing.
    auto root = testing::ChildProcess::spawn(
        {"sh", "-c", "read go < '" + go + "'; paplay '" + tone + "'; sleep 30"}, {server_->env()});
    auto out = start(AudioCaptureMode::ProcessTree, static_cast<std::uint32_t>(root.pid()));
    ASSERT_THAT(out, HoldsValue());
    // Silence first (filled in while nothing plays), then the tone, then silence again once paplay is gone.
    auto first = collect(*out, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_LE(first[0].opus.size(), kSilentPacketBytes);
    // The temporary stream writes the line and closes the FIFO at the end of this statement, which
    // lets the shell go on to paplay.
    std::ofstream(go) << "go\n";
    // One second out of a tone of two, so the sound is still playing when the loop below begins to
    // look for its end.
    auto sound = collect_sound(*out, 100);
    ASSERT_EQ(sound.size(), 100u);
    // Everything is read before the tone is decoded: the channel holds 80 ms, less than the decoding tools
    // take on a loaded machine, and the packets must come without a gap.
    std::uint32_t last_seq = sound.back().seq;
    bool silent_again = false;
    // About one second of tone is left, so 4 s gives ample time for the silence to come.
    for (const auto deadline = std::chrono::steady_clock::now() + 4s;
         !silent_again && std::chrono::steady_clock::now() < deadline;) {
        auto p = out->packets.recv_for(50ms);
        if (!p) continue;
        ASSERT_EQ(p->seq, last_seq + 1);  // read all along: nothing dropped
        last_seq = p->seq;
        silent_again = p->opus.size() <= kSilentPacketBytes;
    }
    EXPECT_TRUE(silent_again);
    EXPECT_THAT(out->events.try_recv(), HoldsError(rt::RtError::Empty));  // no failure, no resume
    EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
    EXPECT_NEAR(decoded_frequency(sound, 0), 660.0, 15.0);
}

TEST_F(PulseCapture, SinkInputsThatComeAndGoQuicklyDoNotDisturbTheCapture) {
    start_server();
    const std::string blip = server_->folder() + "/blip.wav";
    // Each file lasts only 20 ms, so a sink input can be gone again before the capture has dealt
    // with its arrival.
    ASSERT_EQ(testing::run_command("sox -n -r 48000 -c 2 -b 16 '" + blip + "' synth 0.02 sine 300").status,
              0);
    // Ten rounds with one player in the background and one in the foreground give 20 short sink
    // inputs, some of them overlapping.
    auto root = testing::ChildProcess::spawn(
        {"sh", "-c",
         "for i in 1 2 3 4 5 6 7 8 9 10; do paplay '" + blip + "' & paplay '" + blip + "'; done; sleep 30"},
        {server_->env()});
    auto out = start(AudioCaptureMode::ProcessTree, static_cast<std::uint32_t>(root.pid()));
    ASSERT_THAT(out, HoldsValue());
    auto packets = collect(*out, 120);
    // All 120 packets, 1.2 s, must come within the 5 s limit although there is hardly any sound:
    // silence fills the time between the blips.
    EXPECT_EQ(packets.size(), 120u);
    EXPECT_THAT(out->events.try_recv(), HoldsError(rt::RtError::Empty));
    EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
}

TEST_F(PulseCapture, AnUnloadedSinkLoadedAgainResumesTheCapture) {
    start_server();
    auto out = start(AudioCaptureMode::SystemMix);
    ASSERT_THAT(out, HoldsValue());
    auto before = collect(*out, 20);
    ASSERT_EQ(before.size(), 20u);
    ASSERT_EQ(server_->pactl("unload-module module-null-sink").status, 0);
    // Long enough for the capture to lose its stream, yet well below the 2.4 s for which, as the
    // next test checks, it keeps trying before it gives up.
    std::this_thread::sleep_for(700ms);
    ASSERT_GE(server_->load_null_sink({}), 0);

    auto resumed = out->events.recv_for(3s);
    ASSERT_THAT(resumed, HoldsValue());
    EXPECT_EQ(resumed->kind, Kind::Resumed);
    auto after = collect(*out, 60);
    ASSERT_FALSE(after.empty());
    // The numbering goes on across the reopened stream. While the test was not reading, the filler caught
    // up on the time the sink was away and the full channel dropped packets: each gap is a counted drop.
    std::uint64_t gaps = after.front().seq - before.back().seq - 1;
    for (std::size_t i = 1; i < after.size(); ++i) {
        ASSERT_GT(after[i].seq, after[i - 1].seq);
        gaps += after[i].seq - after[i - 1].seq - 1;
    }
    EXPECT_GT(after.front().seq, before.back().seq);
    // At most, not equal: the counter may also hold drops that lie after the last packet collected
    // here.
    EXPECT_LE(gaps, slot_.dropped_packets->load());
    EXPECT_THAT(out->events.try_recv(), HoldsError(rt::RtError::Empty));  // one Resumed only
    EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
}

TEST_F(PulseCapture, ASinkThatNeverComesBackEndsTheCapture) {
    start_server();
    auto out = start(AudioCaptureMode::SystemMix);
    ASSERT_THAT(out, HoldsValue());
    ASSERT_EQ(collect(*out, 10).size(), 10u);
    // Taken before the unload, so the time measured below can't come out shorter than the real
    // one.
    const auto unloaded_at = std::chrono::steady_clock::now();
    ASSERT_EQ(server_->pactl("unload-module module-null-sink").status, 0);
    std::optional<AudioCaptureEvent> failed;
    // Takes just the first event. If none comes within 5 s, `failed` stays empty and the ASSERT
    // reports it.
    while (auto event = out->events.recv_for(5s)) {
        failed = *event;
        break;
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, Kind::Failed);
    EXPECT_EQ(failed->error, MediaError::audio_device_unavailable());
    // The failure may not come at once: the capture must first have given the sink time to return.
    EXPECT_GE(std::chrono::steady_clock::now() - unloaded_at, 2'400ms);
    // Failed is followed by Ended, and both carry the same error, so a reader that looks at the
    // last event alone still learns the reason.
    auto ended = out->events.recv_for(1s);
    ASSERT_THAT(ended, HoldsValue());
    EXPECT_EQ(ended->kind, Kind::Ended);
    EXPECT_EQ(ended->error, MediaError::audio_device_unavailable());
    // A capture that has ended by itself must still be stopped, and stopping it is no error.
    EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
}

TEST_F(PulseCapture, AServerThatDiesEndsTheCaptureWithoutHanging) {
    for (auto mode : {AudioCaptureMode::SystemMix, AudioCaptureMode::ProcessTree}) {
        SCOPED_TRACE(static_cast<int>(mode));
        start_server();
        auto player = server_->play_tone(440.0);
        // The player's id is passed in both rounds, though only the ProcessTree round is about one
        // program.
        auto out = start(mode, static_cast<std::uint32_t>(player.pid()));
        ASSERT_THAT(out, HoldsValue());
        ASSERT_EQ(collect(*out, 10).size(), 10u);
        server_.reset();  // SIGTERM to the server, its folders removed
        // The limited wait turns a hang into a test failure instead of a test that never returns.
        auto failed = out->events.recv_for(5s);
        ASSERT_THAT(failed, HoldsValue());
        EXPECT_EQ(failed->kind, Kind::Failed);
        EXPECT_EQ(failed->error, MediaError::audio_device_unavailable());
        // Must return although the server it would talk to is gone. It also frees the slot for the
        // second round.
        EXPECT_THAT(stop_audio_capture(slot_), HoldsValue());
    }
}

TEST_F(PulseCapture, CapabilityComesFromTheServer) {
    start_server();
    EXPECT_EQ(pulse_capture_capability(options_), kProcessAudioCapability);
    PulseOptions nowhere;
    // The folder exists but the socket doesn't, so the connection fails. The capability is then
    // negative, which sets it apart from what a working server gives.
    nowhere.server = "unix:" + server_->folder() + "/no-such-socket";
    EXPECT_LT(pulse_capture_capability(nowhere), 0);
}

}  // namespace
}  // namespace qm::media
