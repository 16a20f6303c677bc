/*
 * Keeps the loudest peak and RMS per input between two pushes. add() reduces an event's channels
 * to one pair per input and raises the stored maxima under the lock; take() swaps the whole table
 * out and turns it into decibels for the names asked for. Names not asked for are discarded with
 * the rest, so each push starts from an empty table.
 */
#include "CorvaneCore/streaming/StreamMeters.h"

#include <cmath>
#include <cstdlib>

namespace corvane {

namespace {

// Accepts a number or a number written as text, "0.5" for example; anything else is silence.
// Infinity and NaN become 0 so they can't stick as the loudest value.
double amplitudeOf(const Message& value) {
    if (value.is_number()) {
        double v = value.get<double>();
        return std::isfinite(v) ? v : 0.0;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 64) return 0.0;
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // The whole text must be consumed, so "0.5x" gives 0.
        if (end != text.c_str() + text.size() || !std::isfinite(v)) return 0.0;
        return v;
    }
    return 0.0;
}

}  // namespace

void StreamMeters::add(const Message& inputs) {
    if (!inputs.is_array()) return;
    for (const auto& input : inputs) {
        if (!input.is_object()) continue;
        auto name = input.find("inputName");
        auto levels = input.find("inputLevelsMul");
        if (name == input.end() || !name->is_string() || levels == input.end() || !levels->is_array() ||
            levels->empty())
            continue;
        bool allLists = true;
        // One channel that is not a list drops the whole input, whereas a list with fewer than two
        // values is merely skipped below.
        for (const auto& channel : *levels) allLists = allLists && channel.is_array();
        if (!allLists) continue;
        double rms = 0, peak = 0;
        for (const auto& channel : *levels) {
            if (channel.size() < 2) continue;
            rms = std::max(rms, amplitudeOf(channel[0]));
            peak = std::max(peak, amplitudeOf(channel[1]));
        }
        // Locked per input, not per event: a take() may fall between two inputs, and the later
        // ones then count toward the next push.
        std::lock_guard guard(lock_);
        auto found = loudest_.find(name->get_ref<const std::string&>());
        if (found == loudest_.end()) {
            // Goes on instead of stopping, because later inputs may already have a place in the
            // full table.
            if (loudest_.size() >= maxInputs) continue;
            found = loudest_.emplace(name->get<std::string>(), Loudest{}).first;
        }
        found->second.peak = std::max(found->second.peak, peak);
        found->second.rms = std::max(found->second.rms, rms);
    }
}

std::vector<Message> StreamMeters::take(const std::vector<std::string>& order) {
    std::map<std::string, Loudest> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(loudest_);
    }
    std::vector<Message> entries;
    for (const auto& name : order) {
        auto found = taken.find(name);
        // The same threshold as in db(), which is what makes the unchecked dereference for the
        // peak valid.
        if (found == taken.end() || found->second.peak <= 0.001) continue;
        Message entry = Message::object();
        entry["source"] = name;
        entry["peak"] = *db(found->second.peak);
        entry["rms"] = db(found->second.rms).value_or(-60.0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<double> StreamMeters::db(double amplitude) {
    // Written as a negation so that NaN gives nothing too.
    if (!(amplitude > 0.001)) return std::nullopt;
    double d = 20.0 * std::log10(amplitude);
    if (d < -60.0) return -60.0;
    if (d > 0.0) d = 0.0;
    // For example 0.5 is about -6.02 dB, doubled -12.04, rounded -12, halved -6.0.
    return std::round(d * 2.0) / 2.0 + 0.0;  // never "-0"
}

}  // namespace corvane
