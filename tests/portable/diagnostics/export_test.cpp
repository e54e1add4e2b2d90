/*
 * Checks the diagnostics export from file name to finished file: sections and log ring are joined
 * into one text, redacted, checked again for leftovers and for size, then written to a temporary
 * file that replaces the target. The fixture supplies an empty folder, a redactor for the user zed
 * and a random source with fixed output, which makes the temporary name predictable. Where
 * possible the judge is an outside program: date for the names, iconv and Python for the contents,
 * strace for the order of system calls. Refused and failed exports are also checked for what they
 * leave behind.
 */
#include "portable/diagnostics/export.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "support/debian_tools.hpp"
#include "support/scripted_save_dialog.hpp"
#include "support/test_dirs.hpp"

namespace qm::portable::diagnostics {
namespace {

namespace fs = std::filesystem;

// Returns what the command writes to standard output. The status is the raw value from pclose,
// where 0 means a normal exit with code 0. If the pipe cannot be opened, the result is empty and
// *status keeps the caller's value.
std::string run_command(const std::string& command, int* status = nullptr) {
    FILE* pipe = qm::testing::debian_popen(command, "r");
    std::string out;
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Reads to the end before pclose, so the command is not cut off while it still has output.
    // Appending by count keeps zero bytes.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

// Binary mode keeps the bytes as they are on disk. A missing file gives an empty string, just as
// an empty file does.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Draws the same bytes every time, or fails.
class FixedRandom final : public proto::RandomSource {
  public:
    explicit FixedRandom(bool works = true) : works_(works) {}
    bool fill(std::span<std::uint8_t> out) noexcept override {
        // Byte i is 0xa0 + i, so eight bytes give a0 to a7. The buffer is filled even when the
        // source is set to fail: only the return value tells the difference.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
        return works_;
    }
    // Those eight bytes in hex, between the dot and the ending that the export adds to the
    // target's name. A test can thus put something in the temporary file's place beforehand.
    static constexpr const char* kSuffix = ".a0a1a2a3a4a5a6a7.tmp";

  private:
    bool works_;
};

// Five bytes a word, in text that redaction has no reason to change: words(200) is 1000 bytes.
std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "word ";
    return out;
}

class ExportFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side out of each other's folder.
        // Tests within one process share the name, hence the clearing before and after each.
        folder_ = fs::path(::testing::TempDir()) / ("diag-export-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::vector<std::string> names_in_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
        // The order of directory iteration is unspecified; sorting makes the lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Without a ring the job gets a new, empty one and not a null pointer.
    ExportJobInput input(std::vector<ReportSection> report = {}, std::shared_ptr<DiagnosticsRing> ring = {}) {
        return ExportJobInput{folder_ / "out.txt", std::move(report),
                              ring ? ring : std::make_shared<DiagnosticsRing>()};
    }

    fs::path folder_;
    FixedRandom random_;
    Redactor redactor_{std::string("/home/zed"), std::string("zed")};
};

TEST(DiagnosticsExportFileName, EqualsDateForEdgesAndRandomTimes) {
    EXPECT_EQ(diagnostics_export_file_name(1'700'000'000), "quillmere-diagnostics-20231114-221320.txt");
    // The edges are the epoch, the last second of 2023 and the first of 2024, the leap day of
    // 2000, and the last second of the year 9999.
    std::vector<std::uint64_t> times{0,           1'700'000'000,  1'704'067'199, 1'704'067'200,
                                     951'782'400, 253'402'300'799};
    // A fixed seed gives the same thousand times in each run, so a failure can be repeated.
    std::mt19937_64 rng(1216);
    while (times.size() < 1006) times.push_back(rng() % 253'402'300'800);
    const auto path = fs::path(::testing::TempDir()) / "export_times.txt";
    {
        std::ofstream out(path);
        // The @ makes date read the number as seconds since the epoch. One call of date handles
        // the whole file, one output line per input line.
        for (auto t : times) out << '@' << t << '\n';
    }
    const auto dates = run_command("date -u -f " + path.string() + " +%Y%m%d-%H%M%S");
    fs::remove(path);
    std::istringstream lines(dates);
    std::string line;
    for (auto t : times) {
        // Lines and times are matched by position; should date stop early, the test ends here
        // instead of comparing with a stale line.
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(diagnostics_export_file_name(t), "quillmere-diagnostics-" + line + ".txt") << t;
    }
    // Times past the year 9999 are held at its last second, which keeps the date at eight digits.
    EXPECT_EQ(diagnostics_export_file_name(UINT64_MAX), "quillmere-diagnostics-99991231-235959.txt");
}

TEST(IsTxtExtension, ThreeBytesTxtInAnyCase) {
    for (auto yes : {"txt", "TXT", "tXt"}) EXPECT_TRUE(is_txt_extension(yes)) << yes;
    // The last one has the right length but a wrong middle byte, so length alone does not decide.
    for (auto no : {"", "tx", "txtx", "md", "t t"}) EXPECT_FALSE(is_txt_extension(no)) << no;
}

TEST_F(ExportFolderTest, TargetsInsideTheDataFolderOrNamingAStoreFileAreFound) {
    const auto data = folder_ / "Quillmere";
    // The update folder must exist for the path through the link to be resolved; the x.txt files
    // need not, as an export usually names a new file.
    fs::create_directories(data / "update");
    fs::create_directory_symlink(data, folder_ / "link");
    EXPECT_TRUE(is_inside_folder_resolved(data / "x.txt", data));
    // The folder counts as being inside itself.
    EXPECT_TRUE(is_inside_folder_resolved(data, data));
    EXPECT_TRUE(is_inside_folder_resolved(folder_ / "link" / "update" / "x.txt", data)) << "through a link";
    EXPECT_TRUE(is_inside_folder_resolved(folder_ / "QUILLMERE" / "x.txt", data)) << "compared lower-cased";
    EXPECT_FALSE(is_inside_folder_resolved(folder_ / "x.txt", data));
    // Quillmere2 begins with the same letters but is a different folder: whole path components are
    // compared.
    EXPECT_FALSE(is_inside_folder_resolved(folder_ / "Quillmere2" / "x.txt", data));

    StoreData stores;
    stores.settings_path = data / "settings.json";
    stores.blocklist_path = data / "blocklist.json";
    stores.known_streamers_path = data / "known_streamers.json";
    // None of these store files exists on disk, so the pairs come from the configured paths. Two
    // more join once the late stores are set.
    EXPECT_EQ(collect_report_pairs(stores).size(), 3u);
    stores.late = LateStores{data / "layouts.json", {}, false, data / "seen_viewers.json", {}, false};
    const auto files = collect_report_pairs(stores);
    EXPECT_EQ(files.size(), 5u);
    EXPECT_TRUE(find_name_ignore_ascii_case(files, data / "SETTINGS.JSON"));
    EXPECT_TRUE(find_name_ignore_ascii_case(files, data / "Seen_Viewers.json"));
    EXPECT_TRUE(find_name_ignore_ascii_case(files, folder_ / "link" / "blocklist.json")) << "through a link";
    // The whole name has to match: a store's name with something after it is an ordinary target.
    EXPECT_FALSE(find_name_ignore_ascii_case(files, data / "settings.json.txt"));
}

TEST(FormatRingLines, MillisecondsLevelAndTargetInTheirColumns) {
    const RingEntry entries[] = {{sys::LogLevel::warn, "late", "transport::timer", 1234},
                                 {sys::LogLevel::err, "x", "quillmere_app::bridge::events", 12345678901}};
    // 1234 is padded to nine columns, while the eleven digits of the second time are kept whole
    // and push the rest to the right. WARN gets a space to be as wide as ERROR, each :: in a
    // target becomes a slash, and no line break follows the last entry.
    EXPECT_EQ(format_ring_lines(entries),
              "     1234 WARN  transport/timer: late\n12345678901 ERROR quillmere_app/bridge/events: x");
}

TEST_F(ExportFolderTest, AnEmptyRingStillEndsWithTheLogTitleAndAnEmptyLine) {
    // The sections are passed with Settings first and come out with App first, so the order in the
    // file does not depend on the caller.
    auto written = export_diagnostics_job(input({{SectionKind::Settings, "b"}, {SectionKind::App, "a"}}),
                                          redactor_, random_);
    ASSERT_TRUE(written.has_value());
    // The result is the bare file name, without the folder, which could contain the user's name.
    EXPECT_EQ(*written, "out.txt");
    EXPECT_EQ(file_text(folder_ / "out.txt"),
              "Quillmere diagnostics\n\n== App ==\na\n\n== Settings ==\nb\n\n== Log ==\n\n");
}

TEST_F(ExportFolderTest, AFullRingOfSensitiveTextIsWrittenWithNothingLeftThatOutsideChecksFind) {
    auto ring = std::make_shared<DiagnosticsRing>();
    const std::string key(64, 'c');
    // 56 characters long, above the 40 that the Python pattern below looks for. It goes in both
    // within a link and on its own, since each form must be caught.
    const std::string ticket = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w";
    for (int i = 0; i < 2000; ++i) {
        // Unredacted on purpose: the export's own pass must catch all of it.
        ring->push(RingEntry{sys::LogLevel::info,
                             "peer 10.0." + std::to_string(i % 256) +
                                 ".7:4433 [2a00:1450::" + std::to_string(i) + "] key " + key +
                                 " quillmere://join/" + ticket + " " + ticket + " mail zed" +
                                 std::to_string(i) + "@example.org at /home/zed/.local by zed",
                             "transport::endpoint", static_cast<std::uint64_t>(i)});
    }
    // The inner block closes its stream at once, so the old text is on disk before the export has
    // to replace it.
    fs::path target = folder_ / "out.txt";
    { std::ofstream(target) << "old"; }
    auto written = export_diagnostics_job(input({}, ring), redactor_, random_);
    ASSERT_TRUE(written.has_value()) << static_cast<int>(written.error().kind);
    EXPECT_THAT(names_in_folder(), ::testing::ElementsAre("out.txt")) << "no temporary file is left";
    EXPECT_LE(fs::file_size(target), kExportLimitBytes);

    // Starts at -1 so that a command that never ran is not taken for a success.
    int status = -1;
    // iconv exits with an error when its input is not valid in the source encoding, so converting
    // UTF-8 to itself works as a check.
    run_command("iconv -f UTF-8 -t UTF-8 " + target.string() + " > /dev/null", &status);
    EXPECT_EQ(status, 0) << "the file is UTF-8";
    const auto found = run_command(
        "python3 -c \"import re,sys; t=open(sys.argv[1],encoding='utf-8').read(); "
        "pats=[r'\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}', r'[0-9a-fA-F]{32}', r'[A-Za-z0-9+/_-]{40}', "
        "r'quillmere://', r'/home/zed', r'\\bzed\\b']; "
        "print(' '.join(p for p in pats if re.search(p, t, re.I)))\" " +
        target.string());
    // With no match the script prints just a line break. Comparing with that, and not with an
    // empty string, makes a script that broke off count as a failure.
    EXPECT_EQ(found, "\n") << "patterns found: " << found;
    // Guards against an empty success: a file without the log lines would pass the pattern checks
    // as well.
    EXPECT_NE(file_text(target).find("<email>"), std::string::npos);
}

TEST_F(ExportFolderTest, TheLimitAppliesToTheRedactedDocument) {
    // 20,000 keys of 64 digits: about 1.3 MB before redaction, about 0.1 MB after.
    std::string keys;
    for (int i = 0; i < 20000; ++i) keys += std::string(64, 'd') + "\n";
    // Makes sure the case means something: the raw text must be over the limit for its acceptance
    // to show that the size is taken after redaction.
    ASSERT_GT(keys.size(), kExportLimitBytes);
    EXPECT_TRUE(export_diagnostics_job(input({{SectionKind::App, keys}}), redactor_, random_).has_value());

    std::string plain;
    while (plain.size() <= kExportLimitBytes) plain += "word ";
    const auto refused = export_diagnostics_job(input({{SectionKind::App, plain}}), redactor_, random_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ExportFailure::Kind::TooLarge);
}

TEST_F(ExportFolderTest, ATokenThatSurvivesRedactionRefusesTheExportWithItsClass) {
    { std::ofstream(folder_ / "out.txt") << "old"; }
    // Malformed texts that redaction leaves in place. The last has nine groups beside its gap,
    // more than the eight of an IPv6 address, so it is no valid address as a whole, yet
    // address-like parts remain in it.
    const std::pair<std::string, ResidueClass> cases[] = {
        {std::string(33, 'e') + ":1:2:3:4:5:6:7:8", ResidueClass::Hex},
        {"1.2.3.4:1:2:3:4:5:6:7:8", ResidueClass::Ipv4},
        {"1::2:3:4:5:6:7:8:9", ResidueClass::Ipv6},
    };
    for (const auto& [text, residue] : cases) {
        const auto refused =
            export_diagnostics_job(input({{SectionKind::App, "x " + text}}), redactor_, random_);
        ASSERT_FALSE(refused.has_value()) << text;
        EXPECT_EQ(refused.error().kind, ExportFailure::Kind::Residue);
        EXPECT_EQ(refused.error().residue, residue) << text;
    }
    // Three refusals later the target is unchanged: the leftover check comes before the file is
    // replaced.
    EXPECT_EQ(file_text(folder_ / "out.txt"), "old");
}

TEST_F(ExportFolderTest, FileFailuresAreIoAndLeaveTheOldTargetAndNoTemporaryFile) {
    const auto target = folder_ / "out.txt";
    { std::ofstream(target) << "old"; }
    // The name the export will choose, known in advance because random_ returns fixed bytes.
    const auto temporary = folder_ / (std::string("out.txt") + FixedRandom::kSuffix);

    // The temporary name is taken, by a file and then by a link: neither is touched.
    { std::ofstream(temporary) << "someone else's"; }
    auto failed = export_diagnostics_job(input(), redactor_, random_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ExportFailure::Kind::Io);
    EXPECT_EQ(failed.error().error, EEXIST);
    EXPECT_EQ(file_text(temporary), "someone else's");
    fs::remove(temporary);
    // The link points to nothing. An open that followed it would create elsewhere, which the
    // checks below rule out.
    fs::create_symlink(folder_ / "elsewhere", temporary);
    failed = export_diagnostics_job(input(), redactor_, random_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ExportFailure::Kind::Io);
    EXPECT_TRUE(fs::is_symlink(temporary));
    EXPECT_FALSE(fs::exists(folder_ / "elsewhere"));
    fs::remove(temporary);

    // The random source fails.
    FixedRandom broken(false);
    failed = export_diagnostics_job(input(), redactor_, broken);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ExportFailure::Kind::Io);

    // A write that fails part-way (the file size limit of the process).
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    // Writing past this limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, as set just above, the write fails with EFBIG instead.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    rlimit small = saved;
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The text is over 1000 bytes against a limit of 100, so the write breaks off part-way.
    failed = export_diagnostics_job(input({{SectionKind::App, words(200)}}), redactor_, random_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    // Limit and signal are restored before the first ASSERT: returning earlier would leave the
    // whole test program with a limit of 100 bytes per file.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ExportFailure::Kind::Io);
    EXPECT_EQ(failed.error().error, EFBIG);

    // The folder has gone.
    auto gone = input();
    gone.target = folder_ / "gone" / "out.txt";
    failed = export_diagnostics_job(gone, redactor_, random_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error, ENOENT);

    // Checked once for all the failures above: the old text is intact, and the exports cleaned up
    // their own temporary files.
    EXPECT_EQ(file_text(target), "old");
    EXPECT_THAT(names_in_folder(), ::testing::ElementsAre("out.txt"));
}

// strace shows the export's system calls in order: the temporary file created exclusively, written whole,
// synced and closed, and only then renamed over the target, and the folder synced.
TEST_F(ExportFolderTest, TheTargetIsReplacedOnlyAfterACompleteFlushedWriteAsStraceSeesIt) {
    int status = 0;
    run_command("strace -V >/dev/null 2>&1", &status);
    if (status != 0) FAIL() << "strace is missing: scripts/install-deps installs it";
    const auto target = folder_ / "out.txt";
    { std::ofstream(target) << "old"; }
    const auto log = folder_ / "trace.log";
    // The export runs in a small program of its own, so the trace is not mixed with the test's
    // file access. Leak detection is off because LeakSanitizer does not work under a tracer.
    run_command("strace -f -E ASAN_OPTIONS=detect_leaks=0 -e trace=file,desc -o '" + log.string() + "' " +
                    qm::testing::in_binary_dir(QM_EXPORT_TOOL) + " '" + target.string() + "'",
                &status);
    ASSERT_EQ(status, 0);
    const std::string expected = "Quillmere diagnostics\n\n== App ==\nVersion: 0.1.0\n\n== Log ==\n\n";
    EXPECT_EQ(file_text(target), expected);

    std::vector<std::string> lines;
    {
        std::istringstream in(file_text(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // The tool passes no fixed random source, so just the beginning of the temporary name can be
    // predicted.
    const std::string prefix = target.string() + ".";
    const std::vector<std::string> steps = {
        "openat(AT_FDCWD, \"" + prefix,
        "write(",
        "fsync(",
        "close(",
        "rename(\"" + prefix,
        "openat(AT_FDCWD, \"" + folder_.string() + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY",
        "fsync(",
    };
    // Only moves forward, so each step has to appear after the one before it; unrelated calls in
    // between are skipped.
    std::size_t next = 0;
    for (const auto& step : steps) {
        while (next < lines.size() && lines[next].find(step) == std::string::npos) ++next;
        ASSERT_LT(next, lines.size()) << "missing step: " << step << "\n" << file_text(log);
        if (step.starts_with("openat(AT_FDCWD, \"" + prefix)) {
            // O_EXCL refuses a name that is taken and O_NOFOLLOW a link, which the test of file
            // failures sees from outside.
            EXPECT_NE(lines[next].find("O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC"), std::string::npos)
                << lines[next];
        }
        // Steps past the matched line, so that one call cannot count for two steps.
        ++next;
    }
    // The trace lies in the same folder and has to go before the check that only the target is
    // left.
    fs::remove(log);
    EXPECT_THAT(names_in_folder(), ::testing::ElementsAre("out.txt"));
}

TEST(ScriptedSaveDialog, AnswersInOrderThenNothingAndRecordsTheDefaultNames) {
    ScriptedSaveDialog dialog;
    dialog.script(fs::path("/tmp/a.txt"));
    dialog.script(std::nullopt);
    // Called through the interface, as the code that asks for a target would do it.
    SaveDialogService& service = dialog;
    EXPECT_EQ(service.choose_target("one.txt"), fs::path("/tmp/a.txt"));
    EXPECT_EQ(service.choose_target("two.txt"), std::nullopt);
    // A caller cannot tell a used-up script from a scripted empty answer, but the name is still
    // recorded.
    EXPECT_EQ(service.choose_target("three.txt"), std::nullopt);
    EXPECT_THAT(dialog.asked(), ::testing::ElementsAre("one.txt", "two.txt", "three.txt"));
}

}  // namespace
}  // namespace qm::portable::diagnostics
