/*
 * Tests the smoke run in three parts: reading a JSON result out of an intercepted URL, working out
 * the start-up time from a process stat line, and the run itself, which takes page messages from a
 * channel and writes one line of JSON. The run tests go through run_with, which queues the
 * messages before smoke_run starts, so one thread is enough and a wait begins when the queue runs
 * dry. How far the messages got decides the exit code: 3 without a loaded page, 4 without a result
 * after it, 0 with both.
 */
#include "app/smoke.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(SmokeIntercept, OnlyTheProbeHostsFirstRPieceWithJson) {
    struct Case {
        std::string url;
        // nullopt covers a URL that is not the probe's as well as a probe URL whose r piece is
        // absent or not whole JSON.
        std::optional<json> result;
    };
    // The first row has an empty piece between its two ampersands, which must not stop the search
    // for r. In the second, the first r wins over the later r=2, and "b+c" decodes to "b c".
    const Case cases[] = {
        {"http://probe.invalid/?x=1&&r=%7B%7D", json::object()},
        {"http://probe.invalid/?r=%7B%22a%22%3A%22b+c%22%7D&r=2", json{{"a", "b c"}}},
        {"http://probe.invalid/?%72=3", json(3)},  // the name is decoded too
        {"http://probe.invalid/?r=%7B", std::nullopt},
        {"http://probe.invalid/?r", std::nullopt},  // empty value: not JSON
        {"http://probe.invalid/?q=1", std::nullopt},
        {"http://probe.invalid/", std::nullopt},
        {"https://probe.invalid/?r=1", std::nullopt},
        {"http://probe.invalid.example/?r=1", std::nullopt},
        {"http://other.invalid/?r=1", std::nullopt},
        {"qmapp://app/?r=1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(smoke_result_intercept(c.url), c.result) << c.url;

    // A JSON string of 1,048,576 characters with its quotes unescaped: a large result must arrive
    // whole.
    const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
    EXPECT_EQ(smoke_result_intercept("http://probe.invalid/?r=" + big), json(std::string(1 << 20, 'x')));
}

TEST(SmokeReadyTime, FromTheStartTicksAgainstBootTime) {
    // Field 22 is the start time; the command name may hold spaces and parentheses.
    const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
    // S is field 3 and 1 to 18 are fields 4 to 21, so the 500 after them is field 22.
    struct Case {
        std::string stat;
        // The present moment in seconds since boot, which the start time is subtracted from.
        double boot;
        double ms;
    };
    // At 100 ticks a second, 500 ticks are 5 s after boot: at 6.0 s the process is 1000 ms old, at
    // 5.25 s it is 250 ms old, and at 4.0 s the age would be negative, which gives -1. A line with
    // too few fields or no parentheses gives -1 as well.
    const Case cases[] = {
        {"42 (quillmere)" + fields + "500 19 20", 6.0, 1000.0},
        {"42 (a) (b c)" + fields + "500 19", 5.25, 250.0},
        {"42 (quillmere)" + fields + "500 19", 4.0, -1},  // started after now
        {"42 (quillmere) S 1 2", 6.0, -1},
        {"42 quillmere", 6.0, -1},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ready_ms_from_stat(c.stat, 100, c.boot), c.ms) << c.stat;
    // The real process: the lower bound rules out the -1 of a failed reading, the upper one (an
    // hour) a mix-up of units or of clocks.
    const double now = process_ready_ms();
    EXPECT_GE(now, 0.0);
    EXPECT_LT(now, 3'600'000.0);
}

std::string run_with(const std::vector<SmokeMessage>& messages, int& code) {
    auto channel = make_smoke_channel();
    // The channel stays open, sender included, until the run is over, so an empty queue makes
    // smoke_run wait out its limit.
    for (const auto& message : messages) EXPECT_TRUE(channel.sender.send(message));
    std::FILE* out = std::tmpfile();
    code = smoke_run(channel.receiver, json{{"safe_dll_search", true}, {"failures", json::array()}}, out,
                     SmokeLimits{.page = 200ms, .result = 200ms});
    // Going from writing to reading on one stream needs a reposition between them, and the text is
    // wanted from its start.
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
    std::fclose(out);
    return text;
}

TEST(SmokeRun, ExitCodesAndTheReportsShape) {
    // The page's keys are given out of byte order and one is not ASCII, for the check on the
    // report's text further down.
    const json panel{{"visible", true}, {"affinity", 17}};
    const json page{{"violations", json::array({"style-src-elem"})}, {"cssomApplied", true}, {"é", 1}};
    int code = -1;
    EXPECT_EQ(run_with({SmokePageResult{page}}, code),
              R"({"error":"page not ready","ok":false,"startup":{"failures":[],"safe_dll_search":true}})"
              "\n");
    EXPECT_EQ(code, 3);

    // A result before the page loaded is dropped; a later load restarts the wait.
    const std::string full = run_with({SmokePageResult{json(1)}, SmokePageLoaded{panel, 812.5},
                                       SmokePageLoaded{panel, 900.0}, SmokePageResult{page}},
                                      code);
    EXPECT_EQ(code, 0);
    const json report = json::parse(full);
    EXPECT_EQ(report["page"], page);
    // The first load's time stands; the second load's 900.0 does not replace it.
    EXPECT_EQ(report["ready_ms"], 812.5);
    EXPECT_EQ(report["panel"], panel);
    EXPECT_EQ(report["ok"], true);
    // Keys in byte order at every level, non-ASCII escaped, one line.
    EXPECT_EQ(full.find("{\"after_ready\":{\"crash_filter_installed\":"), 0u) << full;
    // "c" sorts before "v", and the first UTF-8 byte of "é" lies above all of ASCII, so that key
    // comes last.
    EXPECT_NE(full.find(R"("page":{"cssomApplied":true,"violations":["style-src-elem"],"\u00e9":1})"),
              std::string::npos)
        << full;
    EXPECT_EQ(full.find('\n'), full.size() - 1);
    const json& after = report["after_ready"];
    EXPECT_EQ(after["mitigations"].size(), 4u);
    EXPECT_EQ(after["mitigations"][0]["policy"], "ImageLoad");
    EXPECT_EQ(after["mitigations"][3]["policy"], "SystemCallDisable");
    EXPECT_TRUE(after["mitigations"][3]["flags"].contains("Ok"));

    // NaN has no JSON form, so ready_ms is written as null; the page loaded but sent no result,
    // hence 4 and a null page.
    const std::string late = run_with({SmokePageLoaded{panel, NAN}}, code);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(json::parse(late)["page"], nullptr);
    EXPECT_EQ(json::parse(late)["ok"], false);
    EXPECT_EQ(json::parse(late)["ready_ms"], nullptr);
}

}  // namespace
}  // namespace qm::app
