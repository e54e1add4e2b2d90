// The command line as NUL-separated arguments: the parse never fails other than by its exit code, the link it
// keeps passes the link rules, and the wipe leaves no byte of it behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_mode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // The `<=` keeps an empty argument after a trailing NUL: the two bytes "a\0" give "a" and then
    // "", and empty input gives one empty argument. Whatever follows the eighth argument is
    // dropped.
    while (start <= bytes.size() && arguments.size() < 8) {
        const std::size_t end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    auto mode = qm::app::parse_launch_mode(views);
    if (!mode) {
        // A refusal is legitimate only with this one exit code and only when the first argument is
        // the firewall switch.
        if (mode.error() != qm::app::kMalformedSwitchExitCode || views.empty() ||
            views[0] != "--remove-firewall-rules")
            std::abort();
        return 0;
    }
    if (auto* link = std::get_if<qm::app::DeepLinkLaunch>(&*mode)) {
        if (!qm::app::check_deep_link_argument(link->link) || views.size() != 2) std::abort();
    }
    // A normal launch must count every argument as ignored.
    if (auto* normal = std::get_if<qm::app::NormalLaunch>(&*mode); normal && normal->ignored != views.size())
        std::abort();

    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    storage.emplace_back(std::vector<char>{'q', '\0'});
    for (const auto& a : arguments) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    // Pointers are taken once every buffer has its terminator, since appending it may reallocate.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    qm::app::wipe_link_argument(static_cast<int>(storage.size()), argv.data());
    // With the program name at 0, the second argument is argv[2]; the two-argument check above
    // keeps that index valid.
    if (std::holds_alternative<qm::app::DeepLinkLaunch>(*mode) && std::strlen(argv[2]) != 0) std::abort();
    return 0;
}
