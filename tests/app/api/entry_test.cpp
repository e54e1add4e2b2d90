/*
 * Tests the way from the page into the application: splitting a URL, checking the caller, routing
 * an invocation to its branch and building the start-up reply. A RecordedCall makes invocations
 * whose callbacks store the answers, an EntryRig makes branches that store what reached them, and
 * invoke_handler runs between the two, so a test reads both ends. The URL splitter is compared
 * with Node's parser and the reply's key order with Python's, both run as child processes fed from
 * a temporary file. The caller check and the audio mode are tested as plain tables.
 */
#include "app/api/entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/startup_reply.hpp"
#include "support/debian_tools.hpp"

namespace qm::app::api {
namespace {

using portable::settings::AudioMode;

// Runs `command` with `input` on its standard input and gives its standard output.
std::string run_with_input(const std::string& command, const std::string& input) {
    // A name of this process's own: ctest runs the suite's tests as parallel processes.
    const std::string path = ::testing::TempDir() + "entry_test_input." + std::to_string(::getpid()) + ".txt";
    // The temporary stream is flushed and closed at the end of this statement, before the command
    // opens the file.
    std::ofstream(path) << input;
    std::string out;
    // The pipe is opened for reading and carries the command's output, so the input comes by
    // redirection from the file. If the pipe cannot be opened, the result is an empty string,
    // which the callers' checks do not accept.
    if (FILE* pipe = qm::testing::debian_popen(command + " < " + path, "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    // pclose has waited for the command to end, so nothing is reading the file any more.
    std::remove(path.c_str());
    return out;
}

// Forms on which URL parsers tend to differ: letter case, empty, zero-padded and too large ports
// (99999 is above 65535), empty user information, a missing or empty host, percent escapes, and
// blanks or a tab at the ends or inside. The expected values are not written here; they come from
// Node when the test runs.
const std::vector<std::string> kUrls = {
    "qmapp://app/index.html",
    "qmapp://APP/index.html",
    "QMAPP://app/",
    "qmapp://app:/x",
    "qmapp://app:80/",
    "qmapp://app:0/",
    "qmapp://app:00080/",
    "qmapp://app:99999/",
    "qmapp://user@app/",
    "qmapp://:pw@app/",
    "qmapp://@app/",
    "qmapp://:@app/",
    "qmapp:app",
    "qmapp:///index.html",
    "qmapp://a%70p/",
    "qmapp://apps/",
    "qmapp://ap/",
    "https://app/",
    "http://app/",
    "qmapp://app?x#y",
    " qmapp://app/ ",
    "qmapp://ap\tp/",
    "qmapp://[::1]/",
    "qmapp://a pp/",
    "app/index.html",
    "qmapp://app.evil.example/",
    "qmappx://app/",
};

TEST(UrlParts, MatchNodesWhatwgParser) {
    std::string listing;
    // dump escapes the tab and any quotes, so each URL takes exactly one line and the answers can
    // be matched by position.
    for (const auto& url : kUrls) listing += Json(url).dump() + "\n";
    // For each line the script prints a JSON array of scheme, username, password, host and port,
    // or null when URL throws. slice(0,-1) drops the colon that protocol ends with, so "qmapp:"
    // becomes "qmapp". The script stands inside double quotes on the shell line and therefore uses
    // single quotes throughout.
    const std::string script =
        "const lines=require('fs').readFileSync(0,'utf8').split('\\n').filter(Boolean);"
        "for (const l of lines) { const u=JSON.parse(l); let r=null;"
        " try { const x=new URL(u); r=[x.protocol.slice(0,-1),x.username,x.password,x.hostname,x.port]; } "
        "catch(e) {}"
        " console.log(JSON.stringify(r)); }";
    const std::string out = run_with_input("node -e \"" + script + "\"", listing);
    ASSERT_FALSE(out.empty()) << "node did not run";
    std::size_t start = 0;
    // Walks the URLs and the output lines in step; a missing line ends the test, since all later
    // answers would be matched with the wrong URL.
    for (const auto& url : kUrls) {
        const auto end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const Json theirs = Json::parse(out.substr(start, end - start));
        start = end + 1;
        const auto ours = parse_url_parts(url);
        // Where Node refuses a URL, parse_url_parts has to refuse it too, and there are no parts
        // to compare.
        if (theirs.is_null()) {
            EXPECT_FALSE(ours.has_value()) << url;
            continue;
        }
        ASSERT_TRUE(ours.has_value()) << url;
        EXPECT_EQ(ours->scheme, theirs[0].get<std::string>()) << url;
        EXPECT_EQ(ours->username, theirs[1].get<std::string>()) << url;
        // Node gives an empty string both for an absent part and for an empty one, while
        // parse_url_parts returns optionals, so absent is turned into empty before comparing. This
        // holds for the host and the port below as well.
        EXPECT_EQ(ours->password.value_or(""), theirs[2].get<std::string>()) << url;
        EXPECT_EQ(ours->host.value_or(""), theirs[3].get<std::string>()) << url;
        EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", theirs[4].get<std::string>()) << url;
    }
}

TEST(CheckCaller, AdmitsOnlyTheMainWindowOnTheApplicationsOwnOrigin) {
    struct Row {
        std::string label;
        std::optional<std::string> url;
        bool admitted;
    };
    // The label has to match exactly, so "Main" and "main2" fail, while scheme and host match in
    // any letter case. A missing URL is refused, and so are a user name, a password or a port
    // number, even on the right host.
    const Row rows[] = {
        {"main", "qmapp://app/index.html", true},
        {"main", "qmapp://APP/index.html", true},
        {"main", "QMAPP://app/", true},
        {"main", "qmapp://app:/x", true},  // an empty port is no port
        {"Main", "qmapp://app/index.html", false},
        {"main2", "qmapp://app/index.html", false},
        {"", "qmapp://app/index.html", false},
        {"main", std::nullopt, false},
        {"main", "qmapp://app:80/", false},  // the scheme has no default port: any written port fails
        {"main", "qmapp://app:0/", false},
        {"main", "qmapp://user@app/", false},
        {"main", "qmapp://:pw@app/", false},
        {"main", "https://app/", false},
        {"main", "http://app/", false},
        {"main", "qmapp://apps/", false},
        {"main", "qmapp://a%70p/", false},
        {"main", "qmapp:app", false},
        {"main", "about:blank", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(check_caller(row.label, row.url).has_value(), row.admitted)
            << row.label << " " << row.url.value_or("(no URL)");
    }
}

// The flag works in both directions: with true, AllPcAudio is narrowed to GameOnly; with false,
// GameOnly falls to None. None stays None either way.
TEST(EffectiveAudioMode, FollowsItsTable) {
    EXPECT_EQ(effective_audio_mode(AudioMode::GameOnly, true), AudioMode::GameOnly);
    EXPECT_EQ(effective_audio_mode(AudioMode::GameOnly, false), AudioMode::None);
    EXPECT_EQ(effective_audio_mode(AudioMode::AllPcAudio, true), AudioMode::GameOnly);
    EXPECT_EQ(effective_audio_mode(AudioMode::AllPcAudio, false), AudioMode::AllPcAudio);
    EXPECT_EQ(effective_audio_mode(AudioMode::None, true), AudioMode::None);
    EXPECT_EQ(effective_audio_mode(AudioMode::None, false), AudioMode::None);
}

// A call with recorded answers.
struct RecordedCall {
    std::vector<std::string> resolved;
    std::vector<std::string> rejected;
    // The defaults describe a caller that is admitted, so a test names just the part it varies.
    // The callbacks capture this, so the recorder has to outlive the invocation, and answers are
    // kept in the order they arrive.
    Invocation call(std::string command, std::string label = "main",
                    std::optional<std::string> url = "qmapp://app/index.html", std::string args = "{}") {
        return Invocation{std::move(command),
                          std::move(label),
                          std::move(url),
                          std::move(args),
                          [this](std::string json) { resolved.push_back(std::move(json)); },
                          [this](std::string json) { rejected.push_back(std::move(json)); }};
    }
};

struct EntryRig {
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    int marked{0};
    std::vector<std::string> routed;
    std::vector<std::string> app_calls;
    // The callbacks capture the rig, which therefore has to outlive the Branches and their copies.
    // The state is shared, so a change made through rig.state after this call is seen by the
    // branches too.
    Branches branches() {
        Branches b;
        b.state = state;
        b.mark_page_ready = [this] { ++marked; };
        b.node_command = [this](const Invocation&, Json cmd) -> std::expected<void, node::NodeErrorKind> {
            routed.push_back(cmd.dump());
            // The payload picks the outcome: a cmd that is a bare JSON string is refused as Busy,
            // any other is accepted.
            if (cmd.is_string()) return std::unexpected(node::NodeErrorKind::Busy);
            return {};
        };
        // Records the argument text and leaves the call unanswered, so an app_command adds nothing
        // to resolved or rejected here.
        b.app_command = [this](Invocation call) { app_calls.push_back(call.args_json); };
        return b;
    }
};

// The argument text of a node command holds the invite as the page sent it: once parsed, every byte the text
// held is zero, whether the route takes the command or there is none.
TEST(InvokeHandler, ANodeCommandsArgumentTextIsWipedOnceRead) {
    EntryRig rig;
    RecordedCall answers;
    const auto branches = rig.branches();
    // 137 bytes, too long for a string's inline buffer, so the argument text lies on the heap and
    // its address can be followed.
    const std::string invite = "quillmere://join/" + std::string(120, 'k');
    for (std::string args : {R"({"cmd":{"type":"addWatch","invite":")" + invite + R"("}})",
                             R"({"other":")" + invite + R"("})"}) {
        auto call = answers.call("node_command", "main", "qmapp://app/", args);
        // Address and length are taken before the call, because the string may report a size of
        // zero afterwards while its old bytes still lie in the buffer.
        const char* bytes = call.args_json.data();
        const std::size_t held = call.args_json.size();
        EXPECT_TRUE(invoke_handler(call, branches));
        // This has to stop the test when it fails: with another buffer in place, the old pointer
        // read on the next line would no longer be valid.
        ASSERT_EQ(call.args_json.data(), bytes) << "wiped in place";
        EXPECT_EQ(std::string_view(bytes, held), std::string(held, '\0'));
    }
    // The first text reached the node branch; the second has no cmd and was turned away before it.
    EXPECT_EQ(rig.routed.size(), 1u);
}

TEST(InvokeHandler, TakesTheThreeNamesAndRefusesForeignCallersWithTheBareCode) {
    EntryRig rig;
    rig.state->stores = std::make_shared<portable::AppStores>();
    RecordedCall answers;
    const auto branches = rig.branches();

    // Names are matched with their letter case. False means the call is not the handler's, and
    // neither callback has been used.
    for (std::string other : {"App_startup", "APP_COMMAND", "listen", ""}) {
        auto call = answers.call(other);
        EXPECT_FALSE(invoke_handler(call, branches)) << other;
    }
    EXPECT_TRUE(answers.resolved.empty() && answers.rejected.empty());

    // A refused caller still gets true, since the name was recognised; the refusal goes out
    // through the reject callback.
    auto foreign = answers.call("app_startup", "Main");
    EXPECT_TRUE(invoke_handler(foreign, branches));
    auto remote = answers.call("app_startup", "main", "https://example.com/");
    EXPECT_TRUE(invoke_handler(remote, branches));
    EXPECT_EQ(answers.rejected, (std::vector<std::string>{"\"internal\"", "\"internal\""}));
    EXPECT_EQ(rig.marked, 0);  // a refused start-up call releases no link

    auto startup = answers.call("app_startup");
    EXPECT_TRUE(invoke_handler(startup, branches));
    EXPECT_EQ(rig.marked, 1);
    ASSERT_EQ(answers.resolved.size(), 1u);
    // No engine handle has been stored in the state, so the reply says "starting".
    EXPECT_EQ(
        answers.resolved[0],
        R"({"name":null,"gameAudioSupported":false,"audioMode":"gameOnly","gameVolume":100,"notices":[],)"
        R"("engine":"starting"})");

    auto routed = answers.call("node_command", "main", "qmapp://app/", R"({"cmd":{"type":"pause"}})");
    EXPECT_TRUE(invoke_handler(routed, branches));
    auto busy = answers.call("node_command", "main", "qmapp://app/", R"({"cmd":"x"})");
    EXPECT_TRUE(invoke_handler(busy, branches));
    auto missing = answers.call("node_command", "main", "qmapp://app/", R"({})");
    EXPECT_TRUE(invoke_handler(missing, branches));
    // The call without a cmd is not in this list: it was rejected before the branch was called.
    EXPECT_EQ(rig.routed, (std::vector<std::string>{R"({"type":"pause"})", R"("x")"}));
    EXPECT_EQ(answers.resolved.back(), "null");
    // Positions 0 and 1 hold the two foreign refusals from above, so the busy answer is at 2 and
    // the missing key at 3.
    EXPECT_EQ(answers.rejected.at(2), "\"busy\"");
    EXPECT_EQ(answers.rejected.at(3), "\"command node_command missing required key cmd\"");  // the shell's

    auto app = answers.call("app_command", "main", "qmapp://app/", R"({"cmd":{"type":"getSettings"}})");
    EXPECT_TRUE(invoke_handler(app, branches));
    // The application branch gets the whole argument text, with the cmd wrapper still around it.
    EXPECT_EQ(rig.app_calls, (std::vector<std::string>{R"({"cmd":{"type":"getSettings"}})"}));

    // A copy, so dropping its state leaves the first set of branches as it was.
    Branches unregistered = branches;
    unregistered.state.reset();
    auto lost = answers.call("app_startup");
    EXPECT_TRUE(invoke_handler(lost, unregistered));
    EXPECT_EQ(answers.rejected.back(), "\"state not managed for command app_startup\"");
}

TEST(BuildStartupReply, RepeatsEveryNoticeAndKeepsItsKeyOrder) {
    auto stores = std::make_shared<portable::AppStores>();
    // The name has a letter outside ASCII and two quotes: the letter has to come through as plain
    // UTF-8 and the quotes escaped.
    stores->data.settings.name = "Zoë \"Z\"";
    stores->data.settings.audio_mode = AudioMode::GameOnly;
    stores->data.settings.game_volume = 40;
    // The support flag exists both in the stores' data and in the application state, and the test
    // sets both. With it false, the stored GameOnly is reported as "none".
    stores->data.game_audio_supported = false;
    AppState state;
    state.stores = stores;
    state.game_audio_supported = false;
    state.pending_notices.notices = {"dataFolderInAppData", "newIdentity"};
    bridge::EngineHandle running;  // the engine is ready
    // A stored handle is what turns the reply's engine word from "starting" to "ready".
    running.node = node::make_node_start({}, {}).handle;
    ASSERT_FALSE(state.engine.store(std::move(running)).has_value());

    const std::string first = build_startup_reply(state);
    EXPECT_EQ(first, build_startup_reply(state));  // nothing is emptied
    state.pending_notices.notices.push_back("captureExclusionFailed");
    const std::string second = build_startup_reply(state);
    EXPECT_EQ(
        second,
        R"({"name":"Zoë \"Z\"","gameAudioSupported":false,"audioMode":"none","gameVolume":40,)"
        R"("notices":["dataFolderInAppData","newIdentity","captureExclusionFailed"],"engine":"ready"})");

    // Python's json reads it, keys in this order.
    const std::string keys = run_with_input(
        "python3 -c \"import json,sys; print(','.join(k for k, _ in json.load(sys.stdin, "
        "object_pairs_hook=lambda pairs: pairs)))\"",
        second);
    EXPECT_EQ(keys, "name,gameAudioSupported,audioMode,gameVolume,notices,engine\n");
}

}  // namespace
}  // namespace qm::app::api
