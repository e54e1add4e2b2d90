/*
 * Runs setup against the recording shell and scripted services, then checks the order of its
 * steps, the state it leaves and what the engine is given. Setup leaves the engine start to a
 * thread kept in ExitState, so the tests that need its outcome take that thread out under its
 * mutex and join it before they look at the calls or the engine slot. Media hosts are real and one
 * per process, so a test that starts one also has to see it stopped. The remaining cases feed
 * tables to the functions that choose the audio mode, the engine's arguments and the platform
 * facts.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/bridge/engine_start.hpp"
#include "app/bridge/engine_stop.hpp"
#include "app/startup_reply.hpp"
#include "bridge/fake_app.hpp"
#include "p2p/fake.hpp"
#include "portable/app_stores.hpp"
#include "proto/signer.hpp"
#include "recording_shell.hpp"
#include "support/debian_tools.hpp"
#include "transport/endpoint/relay/default_relays.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShell;

// The service callbacks capture this rig by address, so it must stay in place and outlive both
// setup and the engine start thread.
struct SetupRig {
    RecordingShell shell;
    std::vector<std::string> steps;  // the services' calls, interleaved with the shell's through `calls`
    std::shared_ptr<AppState> state;
    std::shared_ptr<ExitState> exit_state = std::make_shared<ExitState>();

    // With media_starts false the host's start is refused and setup takes the path without an
    // engine. With true a real host runs, and the test must make sure it is stopped.
    SetupServices services(bool media_starts) {
        SetupServices s;
        s.facts = [this] {
            shell.calls.push_back("facts");
            return PlatformFacts{.ok = true, .per_app_audio = true, .build_equiv = kGameAudioBuild};
        };
        s.start_media = [this, media_starts]() -> std::expected<MediaHost, MediaHostError> {
            shell.calls.push_back("media host");
            if (!media_starts)
                return std::unexpected(MediaHostError{MediaHostError::Kind::StartFailed, "no platform"});
            MediaHostOptions options;
            options.ui_thread = std::thread::id();
            return start_media_host(options);
        };
        s.reinstall_crash_filter = [this] {
            shell.calls.push_back("crash filter");
            return false;
        };
        s.register_state = [this](std::shared_ptr<AppState> value) {
            shell.calls.push_back("register state");
            state = std::move(value);
        };
        s.register_shared = [this](std::shared_ptr<InstanceShared>) {
            shell.calls.push_back("register shared");
        };
        // The engine start thread can call this, and it appends to the same unlocked list as the
        // shell, so a test joins that thread before reading the list.
        s.engine_state_changed = [this](EngineState value) {
            shell.calls.push_back(std::string("engine ") + engine_state_name(value));
        };
        return s;
    }

    // Stores and shared records are new on each call, but the exit state is the rig's own, so a
    // test can still reach the thread and the slot after setup has consumed the input. No identity
    // is set; a test that needs one adds it.
    SetupInput input() {
        auto stores = std::make_shared<portable::AppStores>();
        stores->data.settings.name = "Viewer </script>";
        stores->data.settings.audio_mode = portable::settings::AudioMode::AllPcAudio;
        stores->data.settings_unsaved = false;  // a saved choice
        return SetupInput{.stores = stores,
                          .data_folder = "/data",
                          .startup_notices = {"newIdentity"},
                          .shared = std::make_shared<InstanceShared>(),
                          .exit_state = exit_state};
    }
};

#if defined(__has_feature)
// Wrapped because a compiler without __has_feature would reject its use in the #if below, even
// behind a defined() check on the same line.
#define QM_HAS_FEATURE(x) __has_feature(x)
#else
#define QM_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QM_HAS_FEATURE(address_sanitizer) || \
    QM_HAS_FEATURE(thread_sanitizer)
constexpr bool kSanitized = true;  // the sanitizers reserve address space far beyond any limit set here
#else
constexpr bool kSanitized = false;
#endif

// Leaves the process 2 MiB of address space beyond what it maps now: small allocations still succeed, a
// thread's 8 MiB stack does not.
bool leave_no_room_for_a_thread_stack() {
    // The first number in statm is the process's mapped size in pages. For 10,000 pages of 4,096
    // bytes the limit becomes 40,960,000 + 2,097,152 = 43,057,152 bytes.
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(statm >> pages)) return false;
    const rlim_t limit = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    // The hard limit is lowered as well, and an ordinary process cannot raise it again, so call
    // this only in a process that is about to end.
    const rlimit value{limit, limit};
    return ::setrlimit(RLIMIT_AS, &value) == 0;
}

// A smoke-test thread that cannot start is its line on standard error, and setup goes on to the window.
TEST(Setup, ASmokeThreadThatCannotStartIsItsLine) {
    if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
    // This style runs the test binary again for the child, so the child does not inherit threads
    // or locks from tests that ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rig, input and services are built before the limit is set, so only setup itself runs
    // short of space. Exit code 90 means the limit could not be set, 91 that setup failed or did
    // not show the window exactly once. Since _exit flushes no streams, standard error is flushed
    // by hand first.
    EXPECT_EXIT(
        {
            SetupRig rig;
            auto input = rig.input();
            input.smoke_test = true;
            auto services = rig.services(false);
            if (!leave_no_room_for_a_thread_stack()) ::_exit(90);
            const bool done = setup(rig.shell, std::move(input), std::move(services)).has_value();
            const bool shown = std::count(rig.shell.calls.begin(), rig.shell.calls.end(), "show main") == 1;
            std::fflush(stderr);
            ::_exit(done && shown ? 0 : 91);
        },
        ::testing::ExitedWithCode(0), "smoke: driver thread failed to start: [^\\n]+\\n");
}

TEST(Setup, StepsInOrderAndTheEngineStartLast) {
    SetupRig rig;
    ASSERT_TRUE(setup(rig.shell, rig.input(), rig.services(true)));
    std::optional<sys::NamedThread> start;
    {
        std::lock_guard lock(rig.exit_state->engine_start_mutex);
        // The swap takes the thread out and leaves the slot in ExitState empty, so the join below
        // runs without holding the mutex.
        start.swap(rig.exit_state->engine_start_thread);
    }
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(start->join());
    EXPECT_EQ(rig.shell.calls, (std::vector<std::string>{"facts", "media host", "crash filter",
                                                         "register state", "register shared", "build main",
                                                         "handle main", "show main", "engine unavailable"}))
        << "never \"starting\": the page assumes it";
    // The engine start left the media host for the orderly stop, which stops it.
    std::optional<EngineStopParts> parts;
    // Taken only after the join, when the start thread has finished with the slot.
    parts.swap(rig.exit_state->engine_slot);
    ASSERT_TRUE(parts && parts->media_host);
    ASSERT_TRUE(stop_media_host(std::move(*parts->media_host)));
    // The host made here is a temporary, destroyed at the end of the statement, so the next test
    // can start its own.
    EXPECT_TRUE(start_media_host(MediaHostOptions{.ui_thread = std::thread::id()}));  // the host was released

    // Game audio is supported, so a stored whole-PC choice starts as game only; the name arrives verbatim.
    EXPECT_EQ(rig.state->startup_audio_mode, portable::settings::AudioMode::GameOnly);
    // The mode in the reply is the start-up one, although input() stored AllPcAudio. The volume is
    // the default, since input() sets none.
    EXPECT_EQ(
        build_startup_reply(*rig.state),
        R"({"name":"Viewer </script>","gameAudioSupported":true,"audioMode":"gameOnly","gameVolume":100,)"
        R"("notices":["newIdentity"],"engine":"unavailable"})");
}

// The exit path took the slot before the engine start gave up: nothing changed, so the page is told nothing.
TEST(Setup, AnEngineStartThatFindsTheSlotTakenSendsNoState) {
    SetupRig rig;
    auto services = rig.services(true);
    // Taking the handle inside this callback puts the exit path first without any timing, because
    // setup registers the state before it begins the engine start.
    services.register_state = [&rig](std::shared_ptr<AppState> value) {
        rig.shell.calls.push_back("register state");
        (void)take_engine_handle(value->engine);
        rig.state = std::move(value);
    };
    ASSERT_TRUE(setup(rig.shell, rig.input(), std::move(services)));
    std::optional<sys::NamedThread> start;
    {
        std::lock_guard lock(rig.exit_state->engine_start_mutex);
        start.swap(rig.exit_state->engine_start_thread);
    }
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(start->join());
    EXPECT_EQ(std::count(rig.shell.calls.begin(), rig.shell.calls.end(), "engine unavailable"), 0);
    EXPECT_EQ(rig.state->engine.current(), EngineState::Unavailable) << "stopped reads as unavailable";
    // Even when the start finds the slot taken, the media host is passed on for the stop, so it
    // has to be stopped here as well.
    std::optional<EngineStopParts> parts;
    parts.swap(rig.exit_state->engine_slot);
    ASSERT_TRUE(parts && parts->media_host);
    ASSERT_TRUE(stop_media_host(std::move(*parts->media_host)));
}

TEST(Setup, AFailedMediaHostStillOpensTheWindowWithoutEngineStart) {
    SetupRig rig;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(rig.shell, rig.input(), rig.services(false)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillmere: media could not start: no platform\n");
    // Compared with the full sequence, "crash filter" is missing: that step follows only a media
    // host that did start.
    EXPECT_EQ(rig.shell.calls,
              (std::vector<std::string>{"facts", "media host", "register state", "register shared",
                                        "build main", "handle main", "show main"}))
        << "the slot starts unavailable: no event before the page exists";
    EXPECT_EQ(rig.state->engine.current(), EngineState::Unavailable);
    EXPECT_FALSE(rig.exit_state->engine_start_thread.has_value());
}

TEST(Setup, TheBackOfficeIsMadeBeforeTheSharedRecordsAndHandedToTheHost) {
    SetupRig rig;
    auto input = rig.input();
    auto stores = input.stores;
    input.identity.emplace();
    // Only the public key is filled in. The fingerprint expected below is worked out from the same
    // bytes, so it depends on nothing else in the identity.
    input.identity->public_key.bytes.fill(3);
    auto services = rig.services(false);
    services.install_log = [&rig] {
        rig.shell.calls.push_back("install log");
        return nullptr;
    };
    std::optional<BackOffice> office;
    // The office is kept in a local so that its fingerprint, updater and folder can be checked
    // after setup has returned.
    services.register_host = [&](BackOffice made) {
        rig.shell.calls.push_back("register host");
        office = std::move(made);
    };
    ASSERT_TRUE(setup(rig.shell, std::move(input), std::move(services)));
    EXPECT_EQ(rig.shell.calls, (std::vector<std::string>{"facts", "media host", "install log",
                                                         "register host", "register state", "register shared",
                                                         "build main", "handle main", "show main"}));
    ASSERT_TRUE(office && office->updater);
    proto::PeerId key;
    key.bytes.fill(3);
    EXPECT_EQ(office->fingerprint, proto::short_id_text(proto::key_fingerprint(key)));
    EXPECT_EQ(office->updater->update_folder, std::filesystem::path("/data/update"));
    std::lock_guard lock(stores->mutex);
    EXPECT_TRUE(stores->data.late.has_value()) << "the late stores are installed";
}

// python3's reading of the key fingerprint rule: SHA-256 over the label with its NUL and the public key of
// the seed, the first eight bytes big-endian less their low 4 bits, as 12 Crockford digits in groups of four.
std::string python_short_id_of_seed(const std::string& seed_hex) {
    // Dropping 4 of the 64 bits leaves 60, which is exactly twelve digits of five bits: the first
    // digit is v >> 55, the last v >> 0, each masked with 31. Working it out in another language
    // keeps the test from merely repeating the C++ code. The seed is placed in the command without
    // quotes, so it must be plain hex digits.
    const std::string command =
        "python3 -c \"import sys, hashlib\n"
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
        "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
        "key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1])).public_key()\n"
        "raw = key.public_bytes(Encoding.Raw, PublicFormat.Raw)\n"
        "v = int.from_bytes(hashlib.sha256(b'quillmere/fingerprint/1\\0' + raw).digest()[:8], 'big') >> 4\n"
        "d = ''.join('0123456789ABCDEFGHJKMNPQRSTVWXYZ'[v >> (55 - 5 * k) & 31] for k in range(12))\n"
        "print(d[:4] + '-' + d[4:8] + '-' + d[8:])\" " +
        seed_hex;
    // Stays empty when the pipe cannot be opened or python3 prints nothing to it. The caller tells
    // this by the length: a good answer has 14 characters, twelve digits and two hyphens.
    std::string out;
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Setup, TheFingerprintIsTheShortIdOfTheIdentityKeptInTheDataFolder) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // the path is made from it only after the call.
    char pattern[] = "/tmp/qm-setup-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const portable::DataFolder data{folder, std::nullopt, portable::DataFolderKind::ExeFolder,
                                    portable::AppDataReason::None};
    const portable::IdentityContext context{
        {folder / "keys", ::geteuid(), "00112233445566778899aabbccddeeff"}};
    ASSERT_TRUE(portable::load_stores(data, context));   // made and sealed
    auto loaded = portable::load_stores(data, context);  // read back, as a later start does
    ASSERT_TRUE(loaded);
    // Taken before the identity is moved into the input below. The seed is the only thing python3
    // gets, so it has to derive the public key by itself.
    const std::string seed_hex = proto::key_to_hex(loaded->identity.seed.span());

    SetupRig rig;
    auto input = rig.input();
    input.identity = std::move(loaded->identity);
    auto services = rig.services(false);
    std::optional<BackOffice> office;
    services.register_host = [&](BackOffice made) { office = std::move(made); };
    ::testing::internal::CaptureStderr();
    // Output is captured and dropped here because the refused media host prints its line.
    ASSERT_TRUE(setup(rig.shell, std::move(input), std::move(services)));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(office);
    const std::string expected = python_short_id_of_seed(seed_hex);
    ASSERT_EQ(expected.size(), 14u) << "python3 with its cryptography module computes the text";
    EXPECT_EQ(office->fingerprint, expected);
    std::filesystem::remove_all(folder);
}

TEST(Setup, AWindowThatCannotBeBuiltFailsAndStopsTheMediaHost) {
    SetupRig rig;
    rig.shell.build_error = "no web view";
    // The host is started before the window is built, so this failure has a running host to give
    // up. If setup kept it, the start at the end of the test would be refused as a second one.
    auto done = setup(rig.shell, rig.input(), rig.services(true));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no web view");
    EXPECT_FALSE(rig.exit_state->engine_start_thread.has_value());
    EXPECT_TRUE(start_media_host(MediaHostOptions{.ui_thread = std::thread::id()}));
}

TEST(EngineStartArgs, DisplayNameRelaysPeersAndBuildFromTheStores) {
    // The keys differ in their first byte only, which fixes their order: low comes before high.
    proto::PeerId low{}, high{};
    low.bytes[0] = 1;
    high.bytes[0] = 9;
    portable::Identity identity;
    identity.public_key.bytes[0] = 7;
    struct Case {
        std::optional<std::string> name;
        std::vector<std::string> relays;
        std::string display_name;
        std::vector<std::string> relays_used;
    };
    // An empty stored list means the built-in relays. A stored list replaces them entirely, as the
    // second row shows with its single address.
    const std::vector<std::string> built_in = transport::default_relay_urls();
    for (const Case& c : {
             Case{"Ada", {}, "Ada", built_in},
             Case{std::nullopt, {"https://r.example/"}, "Viewer", {"https://r.example/"}},
             Case{"\x01\u200b \t", {}, "Viewer", built_in},  // the cleaning leaves nothing: refused
             Case{"  Bob\x07  ", {}, "Bob", built_in},
         }) {
        portable::StoreData data;
        data.settings.name = c.name;
        data.settings.relay_urls = c.relays;
        data.settings.game_volume = 40;
        // Both lists go in with the high key first and hold the same two keys. The results must
        // come out in key order, low before high, and peer_keys must hold each key once.
        data.block_list = {high, low};
        data.known_streamers = {{high, "Hi"}, {low, "Lo"}};
        const auto args =
            engine_start_args(data, identity, portable::settings::AudioMode::GameOnly, kGameAudioBuild);
        EXPECT_EQ(args.node_config.display_name, c.display_name) << c.name.value_or("(none)");
        EXPECT_EQ(args.relay_urls, c.relays_used);
        EXPECT_EQ(args.node_config.forwarding.relay_urls, c.relays_used) << "the streamer's list is the same";
        EXPECT_EQ(args.node_config.build_equiv, kGameAudioBuild);
        EXPECT_EQ(args.node_config.forwarding.viewer_cap, 10u);
        EXPECT_EQ(args.node_config.peer_keys, (std::vector<proto::PeerId>{low, high}));
        ASSERT_EQ(args.node_config.known_streamers.size(), 2u);
        EXPECT_EQ(args.node_config.known_streamers[0].name, "Lo");
        EXPECT_EQ(args.node_config.own_public_key, identity.public_key);
        EXPECT_EQ(args.game_volume, 40);
        EXPECT_EQ(args.audio_mode, portable::settings::AudioMode::GameOnly);
    }
}

TEST(Setup, ARefusedNameStartsTheEngineAsViewerAndThePageKeepsTheStoredText) {
    SetupRig rig;
    auto input = rig.input();
    // Two zero-width spaces: the text is not empty, but cleaning leaves nothing of it. The state
    // keeps these bytes for the page, while the engine's arguments fall back to "Viewer".
    input.stores->data.settings.name = "\u200b\u200b";
    input.identity.emplace();
    ASSERT_TRUE(setup(rig.shell, std::move(input), rig.services(true)));
    std::optional<sys::NamedThread> start;
    {
        std::lock_guard lock(rig.exit_state->engine_start_mutex);
        start.swap(rig.exit_state->engine_start_thread);
    }
    ASSERT_TRUE(start && start->join());
    EXPECT_EQ(rig.state->display_name, "\u200b\u200b");
    EXPECT_EQ(
        engine_start_args(rig.state->stores->data, portable::Identity{}, rig.state->startup_audio_mode, 0)
            .node_config.display_name,
        "Viewer");
    std::optional<EngineStopParts> parts;
    parts.swap(rig.exit_state->engine_slot);
    // What the slot holds is not under test; a host found there is stopped only so that later
    // tests can start one.
    if (parts && parts->media_host) (void)stop_media_host(std::move(*parts->media_host));
}

// The loader's mark says the audio mode was never chosen: the capability chooses it once and the mark goes.
// Then the start-up mode follows the table of stored mode and capability (a stored whole-PC choice starts
// as game only where one program's sound can be captured).
TEST(EngineStartArgs, TheAudioChoiceMarkThenTheStartupModeTable) {
    using portable::settings::AudioMode;
    // kept is the mode in the settings afterwards, startup the mode used for this run. They differ
    // in two rows: an unmarked GameOnly without game audio starts as None, and an unmarked
    // AllPcAudio with game audio starts as GameOnly. In both, the user's saved choice stays as it
    // was. In the marked rows the stored mode has no say: the capability alone picks GameOnly or
    // None, and that is also what is kept.
    struct Case {
        bool marked;
        AudioMode stored;
        bool game_audio;
        AudioMode kept;
        AudioMode startup;
    };
    for (const Case c : {
             Case{true, AudioMode::AllPcAudio, true, AudioMode::GameOnly, AudioMode::GameOnly},
             Case{true, AudioMode::AllPcAudio, false, AudioMode::None, AudioMode::None},
             Case{true, AudioMode::None, true, AudioMode::GameOnly, AudioMode::GameOnly},
             Case{false, AudioMode::GameOnly, true, AudioMode::GameOnly, AudioMode::GameOnly},
             Case{false, AudioMode::GameOnly, false, AudioMode::GameOnly, AudioMode::None},
             Case{false, AudioMode::AllPcAudio, true, AudioMode::AllPcAudio, AudioMode::GameOnly},
             Case{false, AudioMode::AllPcAudio, false, AudioMode::AllPcAudio, AudioMode::AllPcAudio},
             Case{false, AudioMode::None, true, AudioMode::None, AudioMode::None},
             Case{false, AudioMode::None, false, AudioMode::None, AudioMode::None},
         }) {
        const std::string label = std::string(c.marked ? "marked " : "") +
                                  std::string(portable::settings::enum_name(c.stored)) +
                                  (c.game_audio ? " with game audio" : " without");
        portable::StoreData data;
        data.settings_unsaved = c.marked;
        data.settings.audio_mode = c.stored;
        // Set to the opposite of the expected value, so the check below passes only if the
        // function writes the field itself.
        data.game_audio_supported = !c.game_audio;
        EXPECT_EQ(settle_startup_audio(data, c.game_audio), c.startup) << label;
        EXPECT_EQ(data.settings.audio_mode, c.kept) << label;
        EXPECT_FALSE(data.settings_unsaved) << label;
        EXPECT_EQ(data.game_audio_supported, c.game_audio) << label;
    }
}

// Without game audio a fresh start's settings get "none", and the page's settings and start-up reply say
// what the engine is told.
TEST(Setup, AnUnchosenAudioModeIsChosenInTheStoresBeforeThePageSeesThem) {
    SetupRig rig;
    auto input = rig.input();
    auto stores = input.stores;
    stores->data.settings_unsaved = true;
    auto services = rig.services(false);
    // Only ok is set, so per_app_audio stays false. With the mark set above, the mode becomes None
    // in place of the stored AllPcAudio.
    services.facts = [] { return PlatformFacts{.ok = true}; };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(rig.shell, std::move(input), std::move(services)));
    ::testing::internal::GetCapturedStderr();
    {
        std::lock_guard lock(stores->mutex);
        EXPECT_EQ(stores->data.settings.audio_mode, portable::settings::AudioMode::None);
        EXPECT_FALSE(stores->data.settings_unsaved);
    }
    EXPECT_EQ(rig.state->startup_audio_mode, portable::settings::AudioMode::None);
    EXPECT_EQ(build_startup_reply(*rig.state),
              R"({"name":"Viewer </script>","gameAudioSupported":false,"audioMode":"none","gameVolume":100,)"
              R"("notices":["newIdentity"],"engine":"unavailable"})");
}

TEST(EngineStartArgs, SeenAndTrustedViewersFromTheLateStoresWhileTheRecordIsKept) {
    proto::PeerId seen{}, trusted{};
    seen.bytes[0] = 1;
    trusted.bytes[0] = 2;
    portable::LateStores late;
    // The second viewer is share-trusted, so it belongs in both sets; Ann belongs only among the
    // seen.
    late.seen_viewers = {portable::SeenViewer{.name = "Ann", .id = seen, .last_seen_day = 20'000},
                         portable::SeenViewer{.id = trusted, .last_seen_day = 19'000, .share_trusted = true}};
    // The sets are filled only when the late stores are loaded and the record is enabled. If
    // either is missing, both sets are empty, and so nobody is trusted either.
    struct Case {
        const char* name;
        bool loaded;
        bool enabled;
        std::set<proto::PeerId> seen;
        std::set<proto::PeerId> trusted;
    };
    for (const Case& c : {
             Case{"kept", true, true, {seen, trusted}, {trusted}},
             Case{"not kept", true, false, {}, {}},
             Case{"not loaded", false, true, {}, {}},
         }) {
        portable::StoreData data;
        data.settings.seen_viewers_enabled = c.enabled;
        if (c.loaded) data.late = late;
        auto args = engine_start_args(data, portable::Identity{}, portable::settings::AudioMode::None, 0);
        args.node_config.forwarding.seen_keys.insert(proto::PeerId{});  // a made record starts afresh
        // The extra key inserted above must be gone in all three rows, so this call replaces the
        // set rather than adding to it, and clears it even when there is nothing to put in.
        add_seen_viewers(args, data);
        EXPECT_EQ(args.node_config.forwarding.seen_keys, c.seen) << c.name;
        EXPECT_EQ(args.node_config.forwarding.trusted_keys, c.trusted) << c.name;
    }
}

// Relay hosts "relayN.example" answer 192.0.2.N.
class NumberedRelays final : public transport::RelayHostResolver {
  public:
    p2p::Task<transport::TransportResult<transport::AddressList>> resolve_relay_host(
        std::string host) override {
        // The number is the text between the five letters of "relay" and the first dot: for
        // "relay1.example" the dot is at 6, so substr(5, 1) gives "1". The host name must
        // therefore have this form.
        co_return transport::AddressList{
            asio::ip::make_address("192.0.2." + host.substr(5, host.find('.') - 5))};
    }
};

// What the streamer side of the engine that setup started was given, and the commands it took.
struct StreamerSeen {
    // The streamer's coroutine writes while the test thread polls, so the three fields below are
    // touched only under this mutex.
    std::mutex mutex;
    std::optional<session::streamer::StreamSettings> settings;
    std::optional<node::AudioMode> starting_mode;
    std::vector<node::NodeCommand> commands;
};

// The engine's launch on the p2p layer's fake network, with a streamer side that records what it got.
void record_streamer(bridge::LaunchOptions& launch, std::shared_ptr<StreamerSeen> seen) {
    launch.resolver = std::make_shared<NumberedRelays>();
    // The fake network needs the runtime's executor, so it can be made only here, once a runtime
    // exists. The returned binder holds the network by shared pointer and so keeps it alive.
    launch.binder = [](const rt::RuntimeHandle& runtime, std::vector<p2p::SocketAddr>) {
        auto net = p2p::FakeNetwork::create(runtime.executor());
        return transport::EndpointBinder([net](p2p::EndpointOptions o) { return net->bind(std::move(o)); });
    };
    launch.runtime.sides.viewer = {};  // no viewer side
    // A lambda's captures live in the lambda object and not in the coroutine's frame, so the
    // object stored in the launch options must outlast the running coroutine.
    launch.runtime.sides.streamer = [seen](node::StreamerStart start) -> asio::awaitable<void> {
        {
            std::lock_guard lock(seen->mutex);
            seen->settings = start.session->settings;
            seen->starting_mode = start.audio_mode;
        }
        for (;;) {
            // An empty result ends the loop, and with it the coroutine. The mutex is locked only
            // after the wait, so it is never held while the coroutine is suspended.
            auto command = co_await start.commands.recv();
            if (!command) break;
            std::lock_guard lock(seen->mutex);
            seen->commands.push_back(std::move(*command));
        }
    };
}

// The whole start: the seen viewers that the back office loads after the start arguments were made reach
// the streamer's session with the relays and the viewer cap; the streamer starts in the capability's audio
// mode and is then told the mode that the audio-choice mark chose, and the stored game volume.
TEST(Setup, TheEngineStartsWithTheStoresWholeConfiguration) {
    char pattern[] = "/tmp/qm-setup-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    proto::PeerId seen_key{}, trusted_key{};
    seen_key.bytes.fill(0x11);
    trusted_key.bytes.fill(0x22);
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before setup reads it. The first viewer has a name only, the second the trust flag only,
    // which gives two seen keys and one trusted.
    std::ofstream(folder / "seen_viewers.json")
        << R"({"version":1,"viewers":[{"id":")" << proto::key_to_hex(seen_key.bytes)
        << R"(","name":"Ann","lastSeenDay":20000},{"id":")" << proto::key_to_hex(trusted_key.bytes)
        << R"(","lastSeenDay":19000,"shareTrusted":true}]})";

    SetupRig rig;
    auto input = rig.input();
    auto stores = input.stores;
    stores->data.settings_unsaved = true;
    stores->data.settings.relay_urls = {"https://relay1.example"};
    stores->data.settings.game_volume = 40;
    input.data_folder = folder;
    input.shared.reset();  // no deep-link reader: this start has no inbox
    // The seed and the public key both come from this one secret, so the identity is a matching
    // pair.
    std::array<std::uint8_t, 32> secret{};
    secret[0] = 9;
    input.identity.emplace(
        portable::Identity{portable::IdentityKey(std::span<const std::uint8_t, 32>(secret)),
                           proto::Ed25519Signer(secret).public_key()});
    auto app = std::make_shared<bridge::testing::FakeApp>();
    auto services = rig.services(true);
    services.app = app;
    // The rig and the fake app share one state. It is set here because setup registers the state
    // before the engine start, which can then reach it through the app.
    services.register_state = [&rig, app](std::shared_ptr<AppState> value) {
        rig.state = value;
        app->state = std::move(value);
    };
    services.install_log = [] { return nullptr; };
    services.register_host = [](BackOffice) {};
    auto seen = std::make_shared<StreamerSeen>();
    // This hook changes the launch options before they are used, so the real start-up path runs on
    // the fake network with the recording streamer.
    services.adjust_engine_launch = [seen](bridge::LaunchOptions& launch) { record_streamer(launch, seen); };
    ASSERT_TRUE(setup(rig.shell, std::move(input), std::move(services)));

    // Two commands are expected, the audio mode and the volume, so the loop waits for that many.
    // The lock is dropped before each sleep, or the streamer could not add them. The deadline
    // turns a start that never gets there into a failure in place of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard lock(seen->mutex);
            if (seen->commands.size() >= 2) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the streamer heard no start-up settings";
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_TRUE(seen->settings.has_value());
        EXPECT_EQ(seen->settings->seen_keys, (std::set<proto::PeerId>{seen_key, trusted_key}));
        EXPECT_EQ(seen->settings->trusted_keys, std::set<proto::PeerId>{trusted_key});
        EXPECT_EQ(seen->settings->viewer_cap, 10u);
        EXPECT_EQ(seen->settings->relay_urls, std::vector<std::string>{"https://relay1.example"});
        EXPECT_EQ(seen->starting_mode, node::AudioMode::GameOnly);
        // The order is fixed: mode first, volume second. get() is checked for null before use,
        // since it names one command type.
        const auto* mode = seen->commands[0].get<node::cmd::SetAudioMode>();
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->mode, node::AudioMode::GameOnly) << "chosen by the mark: one program's sound";
        const auto* volume = seen->commands[1].get<node::cmd::SetGameVolume>();
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->percent, 40);
    }
    {
        std::lock_guard lock(stores->mutex);
        EXPECT_EQ(stores->data.settings.audio_mode, portable::settings::AudioMode::GameOnly);
        EXPECT_FALSE(stores->data.settings_unsaved);
    }

    // The start thread is taken out of the exit state as in the other tests, but it is handed to
    // the shutdown below and not joined here.
    std::optional<sys::NamedThread> start;
    {
        std::lock_guard lock(rig.exit_state->engine_start_mutex);
        start.swap(rig.exit_state->engine_start_thread);
    }
    ::testing::internal::CaptureStderr();
    // An engine is running this time, so the test ends with the whole shutdown and not just a
    // media stop. The callback is empty, so the test can go on, and the limits are long enough for
    // a slow machine. Standard error must stay empty, and the folder is removed only after the
    // shutdown has returned.
    bridge::run_shutdown(
        *rig.exit_state, std::move(start), 0, [](int) {},
        bridge::StopLimits{.engine_task = 30s, .runtime = 30s, .forwarder = 30s, .endpoint = 30s});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::filesystem::remove_all(folder);
}

TEST(PlatformFacts, GameAudioOnlyWhereOneProgramsSoundCanBeRecorded) {
    struct Case {
        std::int64_t capability;
        bool ok;
        std::uint32_t build;
    };
    // 20348 is the lowest value that passes: one less is still ok, but reports build 0 and no
    // per-app audio, and -1 makes ok false as well.
    for (const Case c : {Case{20348, true, 20348}, Case{20347, true, 0}, Case{-1, false, 0}}) {
        const auto facts = platform_facts([&] { return c.capability; });
        EXPECT_EQ(facts.ok, c.ok) << c.capability;
        EXPECT_EQ(facts.build_equiv, c.build) << c.capability;
        EXPECT_EQ(facts.per_app_audio, c.build == 20348) << c.capability;
        EXPECT_FALSE(facts.translucent_backdrop);
    }
}

}  // namespace
}  // namespace qm::app
