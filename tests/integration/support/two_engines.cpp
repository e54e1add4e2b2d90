/*
 * Runs two engines, each on its own X server and sound server, and measures what B shows and plays
 * against what A drew and played. SetUp starts servers first, then the tone and the animation,
 * then the engines, because each stage needs the addresses or the content of the one before. A
 * test calls go_live, hands its link to watch, and only then looks at the stage window, the
 * recordings or the submitted units. The animation's log of drawn numbers is the reference for B's
 * picture, and folder_ holds the files passed to and from sox, xwd and ffmpeg.
 */
#include "integration/support/two_engines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "transport/endpoint/private_network.hpp"  // tests/transport

namespace qm::integration {

using namespace std::chrono_literals;
using media::testing::Animation;
using media::testing::PulseServer;
namespace mt = media::testing;

void TwoEnginesTest::SetUp() {
    QM_REQUIRE_FACILITY("network namespaces", transport::testing::enter_private_network(),
                        "run the suite as root: it makes a network namespace of its own");
    QM_REQUIRE_FACILITY("a PulseAudio server and its tools", PulseServer::tools_present(),
                        qm::testing::package("pulseaudio"));
    QM_REQUIRE_FACILITY("ffmpeg, sox and xwd",
                        mt::have_program("ffmpeg") && mt::have_program("sox") && mt::have_program("xwd"),
                        qm::testing::package("ffmpeg sox x11-apps"));
    // The process id keeps suites that run at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() / ("qm-two-engines-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);

    auto xa = mt::XServer::start({});
    ASSERT_TRUE(xa.has_value()) << xa.error();
    x_a_ = std::move(*xa);
    auto xb = mt::XServer::start({});
    ASSERT_TRUE(xb.has_value()) << xb.error();
    x_b_ = std::move(*xb);
    std::string error;
    sound_a_ = PulseServer::start(error);
    ASSERT_NE(sound_a_, nullptr) << error;
    sound_b_ = PulseServer::start(error);
    ASSERT_NE(sound_b_, nullptr) << error;
    tone_.emplace(sound_a_->play_tone(1000.0, 600.0));
    ASSERT_NE(tone_->pid(), 0);
    // Counted pictures carry the number that CounterGrabber later reads back from B's window, so
    // the counter checks depend on this choice.
    animation_.emplace(x_a_->display(), kWidth, kHeight, Animation::Picture::Counted);
    ASSERT_TRUE(animation_->ok());
    animation_->start();
    // The pointer stays off the window: the capture draws it into the picture, xwd leaves it out.
    {
        xcb_connection_t* c = xcb_connect(x_a_->display().c_str(), nullptr);
        // With no source window the move is unconditional, and with the root as destination the
        // coordinates count from the screen's corner: (1900, 1060) lies outside a 1280x720 window
        // in the top left.
        xcb_warp_pointer(c, XCB_NONE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 0, 0, 1900, 1060);
        // xcb only queues requests, and disconnecting does not send them; without the flush the
        // pointer might never move.
        xcb_flush(c);
        xcb_disconnect(c);
    }

    auto a = Engine::start(61, "Ann", node::MediaEnvironment{x_a_->display(), sound_a_->address()});
    ASSERT_TRUE(a.has_value()) << a.error();
    a_ = std::move(*a);
    auto b = Engine::start(62, "Bo", node::MediaEnvironment{x_b_->display(), sound_b_->address()});
    ASSERT_TRUE(b.has_value()) << b.error();
    b_ = std::move(*b);
}

void TwoEnginesTest::TearDown() {
    // gtest calls TearDown even when an assertion ended SetUp early, so b_ can still be null here.
    // The predicate accepts no event, which makes the wait a 200 ms pause for late events before
    // the printout.
    if (HasFailure() && b_) {
        (void)b_->wait_event([](const node::NodeEvent&) { return false; }, 200ms);
        std::cerr << "B's watch went through:";
        for (const auto& event : b_->events())
            if (const auto* status = std::get_if<node::WatchStatusEvent>(&event))
                std::cerr << " " << status->state.word()
                          << (status->message ? "/" + std::string(status->message->word()) : std::string());
        std::cerr << "\nB's connections:";
        for (const auto& end : b_->connection_ends()) std::cerr << " " << end << ";";
        std::cerr << "\n";
    }
    // Everything that uses a server goes before that server: engines, then animation and tone,
    // then sound and X servers. Resetting a member that was never set does nothing, so a
    // half-finished SetUp unwinds by the same path.
    b_.reset();
    a_.reset();
    animation_.reset();
    tone_.reset();
    sound_b_.reset();
    sound_a_.reset();
    x_b_.reset();
    x_a_.reset();
    if (HasFailure())
        std::cerr << "kept for a look: " << folder_.string() << "\n";
    else
        std::filesystem::remove_all(folder_);
}

std::string TwoEnginesTest::go_live() {
    // EXPECT is used because ASSERT cannot return from a function with a result; a failure here
    // falls through to the empty link, which the caller has to check.
    EXPECT_TRUE(a_->send(node::NodeCommand{node::cmd::GoLive{media::SourceId::window(animation_->window()),
                                                             node::QualityPreset::Smooth}}));
    const auto link = a_->wait_invite(60s);
    EXPECT_TRUE(link.has_value()) << "A never went live";
    return link.value_or("");
}

// Each step waits for the effect of the one before: listed, watching, then enough units on the
// stage. The ASSERTs only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void TwoEnginesTest::watch(const std::string& link, std::size_t units) {
    ASSERT_TRUE(b_->send(node::NodeCommand{node::cmd::AddWatch{proto::ZeroizingText(link)}}));
    ASSERT_TRUE(b_->wait_event(
        [](const node::NodeEvent& e) {
            const auto* status = std::get_if<node::WatchStatusEvent>(&e);
            return status && status->watch_id == "w0";
        },
        30s))
        << "B never listed the watch";
    // ConfirmWatch names the watch by its id, so it is sent only after a status event has shown
    // that "w0" exists.
    ASSERT_TRUE(b_->send(node::NodeCommand{node::cmd::ConfirmWatch{{"w0"}, std::nullopt}}));
    ASSERT_TRUE(b_->wait_event(
        [](const node::NodeEvent& e) {
            const auto* status = std::get_if<node::WatchStatusEvent>(&e);
            return status && status->watch_id == "w0" && status->state.value() == node::WatchState::Watching;
        },
        60s))
        << "B never watched";
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (b_->submitted_count() < units && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(b_->submitted_count(), units) << "frames B's stage got";
}

std::optional<xcb_window_t> TwoEnginesTest::stage_window() {
    return wait_for_window(x_b_->display(), kWidth, kHeight, 30s);
}

// The server is picked through the environment, so one device name serves for A and B alike. The
// fixed 48 kHz rate is what the window length in median_window_level counts on. Stop the returned
// process before measuring its file.
mt::ChildProcess TwoEnginesTest::record_monitor(const PulseServer& server, const std::string& file) {
    return mt::ChildProcess::spawn({"parec", "--device=qm_null.monitor", "--format=float32le", "--rate=48000",
                                    "--channels=2", "--latency-msec=10", "--file-format=wav", file},
                                   {server.env()});
}

namespace {

// The sine's level in a recording: the median RMS (dBFS) of its 50 ms windows where sound plays. A loaded
// machine leaves gaps in B's playout and a loud window where it catches up after one; the level of the sine
// itself is what the median of the sounding windows gives. Nothing when the file cannot be read.
std::optional<double> median_window_level(const std::string& wav) {
    // sox turns the recording into bare mono floats without a header, so the file can be read
    // straight into a float variable.
    const std::string raw = wav + ".f32";
    if (mt::run_command("sox '" + wav + "' -t f32 -c 1 '" + raw + "' 2>&1").status != 0) return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    for (float sample = 0; in.read(reinterpret_cast<char*>(&sample), sizeof sample);) samples.push_back(sample);
    // 48000 / 20 = 2400 samples, which is 50 ms at the recording rate; a six second cut gives 120
    // windows, and a shorter rest at the end is left out.
    constexpr std::size_t kWindow = 48'000 / 20;
    std::vector<double> levels;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        double energy = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) energy += double(samples[i]) * samples[i];
        // The mean square in dB: a sine of amplitude 0.5 has 0.125, about -9 dB. The added 1e-20
        // keeps the logarithm finite, so pure silence gives -200 dB and fails the -40 test below.
        const double level = 10 * std::log10(energy / kWindow + 1e-20);
        if (level > -40) levels.push_back(level);  // a window of silence is a gap, not the sine's level
    }
    // Without a sounding window there is no middle element to index.
    if (levels.empty()) return std::nullopt;
    // Only the middle element has to be in its place, so a full sort is not needed. For an even
    // count this is the upper of the two middle ones: index 60 of 120.
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

}  // namespace

TwoEnginesTest::Measured TwoEnginesTest::measure(const std::string& file) {
    const std::string cut = file + ".cut.wav";
    // The first second is dropped and six are kept. All later figures come from this cut, so level
    // and frequency describe the same stretch.
    const auto trimmed = mt::run_command("sox '" + file + "' '" + cut + "' trim 1 6 remix 1 2>&1");
    EXPECT_EQ(trimmed.status, 0) << trimmed.output;
    Measured measured;
    measured.level = median_window_level(cut);
    measured.loudest_window = mt::number_after(mt::run_command("sox '" + cut + "' -n stats 2>&1").output, "RMS Pk dB");
    std::istringstream spectrum(mt::run_command("sox '" + cut + "' -n stat -freq 2>&1").output);
    double best = -1;
    for (std::string line; std::getline(spectrum, line);) {
        double frequency = 0, power = 0;
        char rest = 0;
        // Spectrum lines hold exactly two numbers. The trailing %c catches anything after them and
        // makes the count 3, and a line that starts with a word gives 0, so sox's other statistics
        // are passed over. If no line fits, the frequency stays -1.
        if (std::sscanf(line.c_str(), "%lf %lf %c", &frequency, &power, &rest) == 2 && power > best) {
            best = power;
            measured.frequency = frequency;
        }
    }
    return measured;
}

void TwoEnginesTest::expect_counters_rise(xcb_window_t stage, std::size_t count) {
    CounterGrabber grabber(x_b_->display(), stage, kWidth, kHeight);
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (grabber.seen().size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    const auto seen = grabber.seen();
    ASSERT_GE(seen.size(), count) << "shots " << grabber.shots();
    // A's log is read after B's list was copied; read earlier, it could lack numbers that B showed
    // in the meantime.
    const auto drawn = animation_->drawn();
    std::size_t at = 0;  // where in A's log the last number B showed stands
    // One forward walk checks both lists, as `at` never goes back. With 1 2 3 4 5 drawn, showing 1
    // 3 4 passes, since B may skip frames; showing 1 4 3 runs past the end looking for 3 and
    // fails. A repeated number passes too, because a match does not move `at` on.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        while (at < drawn.size() && drawn[at].number != seen[i].number) ++at;
        if (at == drawn.size()) {
            std::string around;
            // From four entries before the bad one to three after it; the test on i keeps the
            // unsigned subtraction from wrapping near the start.
            for (std::size_t k = i >= 4 ? i - 4 : 0; k < std::min(seen.size(), i + 4); ++k)
                around += " " + std::to_string(seen[k].number);
            FAIL() << "B showed " << seen[i].number << " (shown " << i
                   << ") after a later number, or one A never drew; shown around it:" << around;
        }
        EXPECT_LT(drawn[at].at, seen[i].at) << seen[i].number << " shown before it was drawn";
    }
}

double TwoEnginesTest::compare(const std::string& filter, const std::string& label) {
    // Drops the top 64 rows, leaving 1280x656 from row 64 down.
    const std::string crop = "crop=" + std::to_string(kWidth) + ":" + std::to_string(kHeight - 64) + ":0:64";
    // Input 0 is B's window and input 1 is A's whole screen, so A's picture is first cut to the
    // window's corner. ffmpeg writes its figures to stderr, hence the redirection.
    const auto run = mt::run_command("ffmpeg -hide_banner -nostats -i '" + path("b.xwd") + "' -i '" + path("a.xwd") +
                                     "' -lavfi '[0]format=rgb24," + crop + "[b];[1]format=rgb24,crop=" +
                                     std::to_string(kWidth) + ":" + std::to_string(kHeight) + ":0:0,scale=" +
                                     std::to_string(kWidth) + ":" + std::to_string(kHeight) + "," + crop +
                                     "[a];[b][a]" + filter + "' -f null - 2>&1");
    const auto figure = mt::number_after(run.output, label);
    if (run.status != 0 || !figure) {
        ADD_FAILURE() << run.output;
        // -1 lies below both limits in expect_halted_frame_matches, so a failed comparison cannot
        // pass for a match.
        return -1;
    }
    return *figure;
}

void TwoEnginesTest::expect_halted_frame_matches(xcb_window_t stage) {
    animation_->hold(true);
    // The pause lets a frame that was under way when the hold was set reach the log before its
    // last number is read.
    std::this_thread::sleep_for(300ms);
    const std::uint32_t halted = animation_->drawn().back().number;
    {
        CounterGrabber grabber(x_b_->display(), stage, kWidth, kHeight);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while ((grabber.seen().empty() || grabber.seen().back().number != halted) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(grabber.seen().empty());
        ASSERT_EQ(grabber.seen().back().number, halted) << "B's window never showed the halted frame";
    }
    std::this_thread::sleep_for(500ms);
    // A's screen, whose top left corner the window covers: what the server shows of it.
    const auto shot_a =
        mt::run_command("xwd -display " + x_a_->display() + " -root -silent -out '" + path("a.xwd") + "'");
    ASSERT_EQ(shot_a.status, 0) << shot_a.output;
    // B's window is shot again (a few times at most) when it does not match: a shot now and then found it
    // black for a moment.
    double ssim = -1, psnr = -1;
    int shots = 0;
    // The starting values of -1 force a first shot. Only B's window is shot again: A's picture is
    // held, so a.xwd stays valid. Both limits must be met by the same shot.
    while (shots < 10 && (ssim < 0.95 || psnr < 32.0)) {
        if (shots++ > 0) std::this_thread::sleep_for(300ms);
        const auto shot_b = mt::run_command("xwd -display " + x_b_->display() + " -id " + std::to_string(stage) +
                                            " -silent -out '" + path("b.xwd") + "'");
        ASSERT_EQ(shot_b.status, 0) << shot_b.output;
        ssim = compare("ssim", "All:");
        psnr = compare("psnr", "average:");
    }
    if (shots > 1) std::cerr << "B's window matched at shot " << shots << "\n";
    EXPECT_GE(ssim, 0.95);
    EXPECT_GE(psnr, 32.0);
    animation_->hold(false);
}

void TwoEnginesTest::expect_units_decode() {
    const auto units = b_->submitted();
    ASSERT_FALSE(units.empty());
    {
        // The inner block closes the stream, so that all bytes are in the file before ffmpeg opens
        // it.
        std::ofstream out(path("b.h264"), std::ios::binary);
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (i > 0) {
                ASSERT_GT(units[i].number, units[i - 1].number) << "units went to the stage out of order";
                // Frames after a gap may be predicted from the missing one, so writing stops
                // there: units 5 6 7 9 give a file of 5 6 7.
                if (units[i].number != units[i - 1].number + 1) break;
            }
            out.write(reinterpret_cast<const char*>(units[i].payload.data()),
                      static_cast<std::streamsize>(units[i].payload.size()));
        }
    }
    const auto decoded = mt::run_command("ffmpeg -v error -i '" + path("b.h264") + "' -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    // At this log level ffmpeg prints errors alone. It can conceal damage and still exit with 0,
    // so the output has to be empty as well.
    EXPECT_EQ(decoded.output, "");
}

}  // namespace qm::integration
