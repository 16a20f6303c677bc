/*
 * Finds the hardware addresses a magic packet could wake this Mac by, and whether pmset reports
 * waking on network access as enabled. A call to info answers from the cached reading while it is
 * fresh; otherwise it gathers addresses from the interface list, asks pmset only if there are
 * some, and stores the result. The cache is one unlocked variable for the whole process, so calls
 * to info and resetCache must not overlap.
 */
#include "CorvaneConsoleMac/link/Wake.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Process/Pmset.h"
#include "Platform/SystemConfiguration/Interfaces.h"

namespace corvane {

nlohmann::json WakeInfo::json() const {
    return {{"macs", macs}, {"on", on ? nlohmann::json(*on) : nlohmann::json(nullptr)}};
}

namespace Wake {

namespace {

constexpr auto cacheLifetime = std::chrono::seconds(60);
constexpr std::size_t maxAddresses = 4;

// An empty value is a reading too: no usable address was found. It is kept as long as a full one,
// so a Mac without a network does not list its interfaces on each call.
struct Reading {
    TimePoint at;
    std::optional<WakeInfo> value;
};
std::optional<Reading> cached;

std::string hardwareText(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::set<std::string> wifiNames() {
    std::set<std::string> names;
    auto list = platform::SystemInterfaces::shared().networkInterfaces();
    if (!list) return names;
    for (const auto& iface : *list)
        if (iface.type == platform::InterfaceType::wifi && iface.bsdName) names.insert(*iface.bsdName);
    return names;
}

std::vector<std::string> addresses() {
    auto list = platform::SystemInterfaces::shared().interfaceAddresses();
    if (!list || list->empty()) return {};
    std::set<std::string> withIPv4;
    std::map<std::string, std::string> hardware;
    // One interface comes as several entries, one per address family, so IPv4 and hardware
    // addresses are gathered apart and joined by name afterwards.
    for (const auto& entry : *list) {
        if (!entry.up || entry.loopback || entry.family == platform::AddressFamily::none) continue;
        if (entry.family == platform::AddressFamily::ipv4) withIPv4.insert(entry.name);
        if (entry.family == platform::AddressFamily::link && entry.hardware.size() == 6 &&
            std::any_of(entry.hardware.begin(), entry.hardware.end(), [](auto b) { return b != 0; }))
            hardware[entry.name] = hardwareText(entry.hardware);
    }
    std::vector<std::string> names;
    for (const auto& [name, text] : hardware)
        if (withIPv4.count(name) && name.rfind("en", 0) == 0) names.push_back(name);
    // Wired first: a sleeping Mac is more likely to hear a magic packet on its cable.
    auto wifi = wifiNames();
    // Names compare as text: with Wi-Fi on en0 and cables on en5 and en10, the order is en10, en5,
    // en0. The cut below therefore drops Wi-Fi first.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        bool aw = wifi.count(a) > 0, bw = wifi.count(b) > 0;
        if (aw != bw) return !aw;
        return a < b;
    });
    if (names.size() > maxAddresses) names.resize(maxAddresses);
    std::vector<std::string> macs;
    for (const auto& name : names) macs.push_back(hardware[name]);
    return macs;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!field.empty()) out.push_back(std::move(field));
            // A moved-from string has no promised content, so it is cleared before reuse.
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) out.push_back(std::move(field));
    return out;
}

// Empty when pmset gave no output or no womp line, which json() passes on as null rather than
// false. The first such line decides: "womp 1" gives true, "womp 0" false.
std::optional<bool> wakeOnNetwork() {
    auto output = platform::Pmset::shared().run({"-g"});
    if (!output) return std::nullopt;
    // Only the ASCII words "womp" and "1" decide, so the bytes are split as they are:
    // a byte that is not valid UTF-8 could never be part of either.
    std::string text = textOf(*output);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto words = fields(text.substr(start, end - start));
        if (words.size() >= 2 && words[0] == "womp") return words[1] == "1";
        // After a final line without a newline this passes text.size(), which ends the loop.
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WakeInfo> info(const Clock& clock) {
    TimePoint now = clock.now();
    if (cached && now - cached->at < cacheLifetime) return cached->value;
    std::optional<WakeInfo> value;
    auto macs = addresses();
    if (!macs.empty()) value = WakeInfo{std::move(macs), wakeOnNetwork()};
    cached = Reading{now, value};
    return value;
}

void resetCache() { cached.reset(); }

}  // namespace Wake

}  // namespace corvane
