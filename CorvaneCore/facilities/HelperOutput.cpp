/*
 * Splits a byte stream into lines across calls. An unfinished line waits in `buffer_` until a
 * later call brings its line feed; a finished one goes through `parseLine`, whose null results are
 * dropped.
 */
#include "CorvaneCore/facilities/HelperOutput.h"

#include <algorithm>

namespace corvane {

Message HelperOutput::parseLine(std::string_view line) {
    Message value = Messages::parseOutside(line);
    if (!value.is_object()) return nullptr;
    return value;
}

std::vector<Message> HelperOutput::received(std::span<const std::uint8_t> bytes) {
    std::vector<Message> objects;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), std::uint8_t{'\n'});
        const std::size_t stop = static_cast<std::size_t>(end - bytes.begin());
        buffer_.append(reinterpret_cast<const char*>(bytes.data()) + start, stop - start);
        // The size is checked before parsing, so a finished line over the cap is dropped too: with
        // a cap of 4, "abcde" and its line feed yield nothing, and reading resumes after the line
        // feed.
        if (buffer_.size() > cap_) {
            // Everything unread goes, the rest of this piece's unfinished line with it.
            buffer_.clear();
            if (end == bytes.end()) break;
            start = stop + 1;
            continue;
        }
        if (end == bytes.end()) break;
        Message object = parseLine(buffer_);
        buffer_.clear();
        if (!object.is_null()) objects.push_back(std::move(object));
        start = stop + 1;
    }
    return objects;
}

}  // namespace corvane
