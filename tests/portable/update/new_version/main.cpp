// Plays a downloaded release in the swap's tests. Started as [exe, "--updated-from", <32 hex>]; what it
// does comes from QM_NEW_VERSION_MODE: "healthy" sets the hand-off FIFO, deletes its ".old" companion
// (waiting while the old process still holds it) and exits 0; "exit" exits 3 at once; "silent" waits to be
// killed. QM_NEW_VERSION_MARK, when set, names a file it writes its arguments to.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "portable/update/swap_files.hpp"
#include "portable/update/update_event.hpp"

int main(int argc, char** argv) {
    using namespace qm::portable::update;
    if (const char* mark = std::getenv("QM_NEW_VERSION_MARK")) {
        // Descriptors beyond the standard three would show that the old process leaked some.
        std::string inherited;
        for (int fd = 3; fd < 64; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) inherited += "inherited " + std::to_string(fd) + "\n";
        std::ofstream out(mark);
        for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
        out << inherited;
    }
    const char* mode = std::getenv("QM_NEW_VERSION_MODE");
    const std::string how = mode ? mode : "healthy";
    if (how == "exit") return 3;
    if (how == "silent") {
        for (;;) ::pause();
    }
    if (argc != 3 || std::strcmp(argv[1], "--updated-from") != 0 || std::strlen(argv[2]) != 32) return 2;
    UpdateToken token{};
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<std::uint8_t>(std::stoi(std::string(argv[2] + 2 * i, 2), nullptr, 16));
    auto event = open_update_event(token);
    if (!event) return 4;
    if (!set_update_event(*event)) return 5;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 6;
    self[length] = '\0';
    return retry_while_locked(swap_file_names(self).old_file) ? 0 : 7;
}
