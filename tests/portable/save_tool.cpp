// save_tool PATH TEXT: saves TEXT as the store file PATH through the safe save path.
// save_tool --identity FOLDER KEYS: loads the identity key of the data folder FOLDER, whose master key lies
// in KEYS, replacing an unusable key file as a start would.
// Exit status 0 on success.
#include <unistd.h>

#include <string_view>

#include "portable/identity.hpp"
#include "portable/store/store_file.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    if (argc == 4 && std::string_view(argv[1]) == "--identity") {
        const qm::portable::IdentityContext context{
            {argv[3], ::geteuid(), "00112233445566778899aabbccddeeff"}};
        return qm::portable::load_identity_key(argv[2], context) ? 0 : 1;
    }
    if (argc != 3) return 2;
    return qm::portable::store::write_tmp_and_replace(argv[1], argv[2]) ? 0 : 1;
}
