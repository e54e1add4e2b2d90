/*
 * Makes H.264 test streams by running ffmpeg in a temporary folder and cuts them into the units a
 * decoder is fed. The cut works on start codes and the first bits of each NAL unit, without
 * parsing further.
 */
#include "media/playback/support/h264_clips.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "media/audio/support/tools.hpp"

namespace qm::media::testing {

Bytes make_h264_clip(const std::filesystem::path& path, const std::string& size, int frames,
                     const std::string& options, std::string* error, int rate) {
    // The options stay unquoted so the shell splits them into arguments; error output is merged in
    // so that it reaches the caller's message.
    const std::string command = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                                ":rate=" + std::to_string(rate) + " -frames:v " + std::to_string(frames) +
                                " " + options + " -f h264 -y '" + path.string() + "' 2>&1";
    const CommandResult result = run_command(command);
    if (result.status != 0) {
        if (error) *error = result.output;
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> split_access_units(const Bytes& stream) {
    // Start code positions (the index of the first zero of 00 00 01, or of 00 00 00 01).
    std::vector<std::size_t> starts;
    for (std::size_t i = 2; i < stream.size(); ++i) {
        if (stream[i] == 1 && stream[i - 1] == 0 && stream[i - 2] == 0) {
            // For 00 00 00 01 at bytes 10 to 13, i is 13 and the start is 10; for 00 00 01 at 10
            // to 12, i is 12 and the start is again 10.
            starts.push_back(i >= 3 && stream[i - 3] == 0 ? i - 3 : i - 2);
        }
    }
    std::vector<Bytes> units;
    Bytes current;
    bool has_slice = false;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const std::size_t begin = starts[n];
        const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
        std::size_t header = begin;
        while (stream[header] == 0) ++header;
        ++header;  // past the 0x01
        if (header >= end) continue;
        const unsigned type = stream[header] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is 0 exactly when the slice header starts with a 1 bit.
        const bool at_zero = slice && header + 1 < end && (stream[header + 1] & 0x80) != 0;
        // Parameter sets before the first slice stay with it: SPS, PPS, slice, slice at 0 gives
        // two units, the first with three NAL units.
        const bool starts_unit = type == 9 || ((type == 6 || type == 7 || type == 8) && has_slice) ||
                                 (slice && at_zero && has_slice);
        if (starts_unit && !current.empty()) {
            units.push_back(std::move(current));
            current.clear();
            has_slice = false;
        }
        current.insert(current.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
        has_slice = has_slice || slice;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

TempFolder::TempFolder() {
    // mkdtemp fills in the X's in place. If it fails, path_ stays empty and the destructor removes
    // nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-playback-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
    // Takes the error instead of an exception, which must not leave a destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace qm::media::testing
