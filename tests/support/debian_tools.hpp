#pragma once
// Debian's programs, whatever PATH the test was started with. A developer's PATH may put a version manager's
// Python (pyenv's shims, without python3-nacl), a home-built ffmpeg or other tools before Debian's; a test that
// checks what we wrote with Debian's tools must run the programs Debian's packages install, so that its result
// does not depend on the machine.
//
//  - debian_shell(command): `command` for /bin/sh (std::system, popen) with PATH set to Debian's directories
//    alone, for every program the command line starts, `command -v` checks included.
//  - debian_program(name): the whole path of Debian's program `name`, to exec with that path as argv[0]; a name
//    that holds a '/' is returned as it is. A program that is not installed gets the path it would have in
//    /usr/bin, so that starting it fails as a missing program does.
//  - debian_system(command), debian_popen(command, mode): std::system and popen of debian_shell(command).
//  - kDebianPath: Debian's directories, for the PATH of a child's environment.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qm::testing {

inline constexpr std::string_view kDebianPath = "/usr/sbin:/usr/bin:/sbin:/bin";

inline std::string debian_shell(std::string_view command) {
    return "PATH=" + std::string(kDebianPath) + "; export PATH; " + std::string(command);
}

inline int debian_system(std::string_view command) { return std::system(debian_shell(command).c_str()); }

inline FILE* debian_popen(std::string_view command, const char* mode) {
    return ::popen(debian_shell(command).c_str(), mode);
}

inline std::string debian_program(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    for (std::size_t start = 0; start < kDebianPath.size();) {
        const std::size_t end = std::min(kDebianPath.find(':', start), kDebianPath.size());
        std::string path = std::string(kDebianPath.substr(start, end - start)) + "/" + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
        start = end + 1;
    }
    return "/usr/bin/" + std::string(name);
}

}  // namespace qm::testing
