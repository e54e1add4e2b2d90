/*
 * Builds the storage tests' helpers on file streams, raw capability calls and shell commands. The
 * commands go through run_command, which hands back their output and wait status. To check an
 * order of system calls, strace_save_tool writes a log, and missing_trace_step takes the text of
 * such a log, has trace_lines even out its lines and walks through the steps. A missing strace is
 * recorded as a test failure, while other helpers throw when their work fails.
 */
#include "portable/fixtures.hpp"
#include "support/debian_tools.hpp"
#include "support/test_dirs.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::portable::testing {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change, and path_
    // is set only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-portable-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Give back every mode a test took away, so that the whole tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // A directory gets its rights back before the iterator steps into it. Links are skipped
        // because permissions() follows them and would change the target, perhaps outside this
        // folder.
        if (!it->is_symlink())
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::filesystem::path& path) {
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link whose target is gone still exists here.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

namespace {

constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

bool set_effective(bool drop) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 fills two elements of 32 capabilities each; the three in kOverrides have numbers
    // below 32 and so sit in data[0].
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if (drop) {
        // With none in effect there is nothing to drop, and false keeps the destructor from
        // raising them. A guard inside another one therefore leaves the outer one's drop in place.
        if ((data[0].effective & kOverrides) == 0) return false;
        // The permitted set is left alone, since only permitted capabilities can be raised again
        // later.
        data[0].effective &= ~kOverrides;
    } else {
        data[0].effective |= data[0].permitted & kOverrides;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutFileOverride::WithoutFileOverride() : dropped_(set_effective(true)) {}
WithoutFileOverride::~WithoutFileOverride() {
    if (dropped_) set_effective(false);
}

std::string run_command(const std::string& command, int* status) {
    FILE* pipe = qm::testing::debian_popen(command, "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The output has been read to its end, so the command cannot hang on a full pipe while pclose
    // waits. The result is a wait status, not an exit code: exit code 1 arrives as 256.
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

int strace_save_tool(const std::string& arguments, const std::filesystem::path& log) {
    int status = 0;
    run_command("strace -V >/dev/null 2>&1", &status);
    if (status != 0) {
        ADD_FAILURE() << "strace is missing: scripts/install-deps installs it";
        return -1;
    }
    // LeakSanitizer does not work under ptrace, so it is off for the traced tool. The shell splits
    // `arguments` into words, as they are not quoted here.
    run_command("strace -f -E ASAN_OPTIONS=detect_leaks=0 -e trace=file,desc -o '" + log.string() + "' " +
                    qm::testing::in_binary_dir(QM_SAVE_TOOL) + " " + arguments,
                &status);
    return status;
}

namespace {

// The system calls of a strace log, one a line, without the process id and with the padding before " = "
// squeezed to one space.
std::vector<std::string> trace_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        line.erase(0, line.find_first_not_of("0123456789"));
        line.erase(0, line.find_first_not_of(' '));
        if (const auto eq = line.rfind(" = "); eq != std::string::npos) {
            // In "close(3)" with six spaces before "= 0", text_end is 7 and eq is 13, so five
            // spaces go and one stays.
            const auto text_end = line.find_last_not_of(' ', eq);
            line.erase(text_end + 1, eq - text_end - 1);
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::optional<std::string> missing_trace_step(const std::string& log, const std::vector<std::string>& steps) {
    const auto lines = trace_lines(log);
    std::size_t next = 0;
    std::string fd = "?";
    for (std::string step : steps) {
        if (const auto hash = step.find('#'); hash != std::string::npos) step.replace(hash, 1, fd);
        while (next < lines.size() && !lines[next].starts_with(step)) ++next;
        if (next == lines.size()) return step;
        // The rest of the line becomes the descriptor, so an openat step must be written up to and
        // including " = ". If the line ends in "= 5", a later "fsync(#)" looks for "fsync(5)".
        if (step.starts_with("openat")) fd = lines[next].substr(step.size());
        // A matched line is used up, so two equal steps need two lines.
        ++next;
    }
    return std::nullopt;
}

std::vector<std::string> python_redump(const std::vector<std::filesystem::path>& files, bool pretty) {
    // Each redump goes to "<file>.py" so that bytes come back exactly, then the outputs are read here.
    std::string command =
        "/usr/bin/python3 -c '"
        "import json, sys\n"
        "pretty = sys.argv[1] == \"pretty\"\n"
        "for name in sys.argv[2:]:\n"
        "    obj = json.load(open(name, encoding=\"utf-8\"))\n"
        "    text = json.dumps(obj, indent=2, ensure_ascii=False) if pretty else "
        "json.dumps(obj, separators=(\",\", \":\"), ensure_ascii=False)\n"
        "    open(name + \".py\", \"wb\").write(text.encode(\"utf-8\"))\n"
        "' ";
    command += pretty ? "pretty" : "compact";
    // The shell gets the script and each path in single quotes, so neither may contain one.
    for (const auto& file : files) command += " '" + file.string() + "'";
    int status = 0;
    run_command(command + " 2>&1", &status);
    if (status != 0) throw std::runtime_error("python3 failed to read our JSON");
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(read_file(file.string() + ".py"));
    return out;
}

}  // namespace qm::portable::testing
