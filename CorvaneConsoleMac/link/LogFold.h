#pragma once
// Lines that a peer can make the program repeat at will (a refused host connecting again and
// again, a TV asking its user over and over) are written once per source and minute: the first
// at once, the repeats counted, and the count written when the minute is over. So no peer can
// push the earlier history out of the rotating log, and the log still says how often.
//
// A fold lives on one queue, whose clock times its minutes; every call is made there. It tells
// apart at most `maxSources` (source, line) pairs; the sources beyond them are counted together.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class LogFold : public std::enable_shared_from_this<LogFold> {
public:
    static constexpr Duration span = std::chrono::minutes(1);

    // How a count line names where the repeats came from: "the same address" for a source told
    // apart, "other addresses" for those counted together.
    struct Sources {
        std::string same;
        std::string others;
    };

    static std::shared_ptr<LogFold> make(DispatchQueue& queue, LogFunction log, Sources sources, std::size_t maxSources);

    // `line` is one of the program's own texts, never a peer's words: the lines tracked are then
    // as few as the sources. Written at once unless the same source wrote it within its minute;
    // a repeat ends in the count line: `line`, " (", the count, " more from ", the source's
    // name, " in the last minute)".
    void note(const std::string& source, const std::string& line);

private:
    LogFold(DispatchQueue& queue, LogFunction log, Sources sources, std::size_t maxSources)
        : queue_(queue), log_(std::move(log)), sources_(std::move(sources)), maxSources_(maxSources) {}
    void minuteOver();
    void armFor(TimePoint since);

    struct Repeats {
        TimePoint since;
        std::size_t unlogged = 0;
    };
    DispatchQueue& queue_;
    LogFunction log_;
    Sources sources_;
    std::size_t maxSources_;
    // By source ("" for the sources beyond those told apart) and line.
    std::map<std::pair<std::string, std::string>, Repeats> repeats_;
    bool armed_ = false;
};

}  // namespace corvane
