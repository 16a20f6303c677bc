#include "CorvaneNowPlaying/Commands.h"

#include <cmath>
#include <limits>

#include "CorvaneNowPlaying/Text.h"

namespace corvane::helper {

std::vector<double> CommandReader::received(const char* bytes, std::size_t length) {
    std::vector<double> seeks;
    buffer_.append(bytes, length);
    // A line this long is nothing the program writes: it goes, with the piece just read.
    if (buffer_.size() > maxBuffered) buffer_.clear();
    std::size_t start = 0;
    for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(buffer_.data() + start, end - start);
        if (!isUTF8(line) || !line.starts_with("seek ")) continue;
        const double seconds = leadingNumber(line.substr(5));
        seeks.push_back(std::isfinite(seconds) && seconds >= 0 ? seconds : std::numeric_limits<double>::quiet_NaN());
    }
    buffer_.erase(0, start);
    return seeks;
}

}  // namespace corvane::helper
