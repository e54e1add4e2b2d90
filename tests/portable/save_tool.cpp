// save_tool PATH TEXT: saves TEXT as the store file PATH through the safe save path; exit status 0 on success.
#include "portable/store/store_file.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    return qm::portable::store::write_tmp_and_replace(argv[1], argv[2]) ? 0 : 1;
}
