/*
 * Computes the figures and lists of the push from values handed in, keeping no state: the caller
 * supplies the earlier sample for `rate` and `cpuPercent`. Names pass through `shownName` in
 * `groupOfPath` and `drives`, while `topCPU` and `topMemory` take group names as given. The list
 * builders sort first and cut afterwards, so what is dropped is always the lowest ranked.
 */
#include "CorvaneCore/facilities/StatsRules.h"

#include <algorithm>
#include <cmath>

#include "CorvaneCore/requests/Characters.h"

namespace corvane::StatsRules {

std::optional<double> rate(std::optional<std::uint64_t> before, std::uint64_t now, double elapsed) {
    // The negated comparison also turns away a NaN interval. Testing `now` against `before` keeps
    // the unsigned subtraction below from wrapping to a huge number.
    if (!before || !(elapsed > minimumInterval) || now < *before) return std::nullopt;
    return std::round(static_cast<double>(now - *before) / elapsed);
}

std::optional<double> cpuPercent(std::optional<Ticks> before, Ticks now) {
    // The total must strictly grow, which also rules out a division by zero.
    if (!before || now.total <= before->total || now.busy < before->busy) return std::nullopt;
    const double busy = static_cast<double>(now.busy - before->busy);
    const double total = static_cast<double>(now.total - before->total);
    // 1 busy tick of 3 gives 333.33, rounded to 333, then 33.3 %.
    return std::round(busy / total * 1000) / 10;
}

bool countsForNetwork(std::string_view interface) {
    for (std::string_view prefix : {"en", "pdp_ip", "eth", "wl", "ww"})
        if (interface.starts_with(prefix)) return true;
    return false;
}

std::int64_t wholeNumber(double value) {
    if (!std::isfinite(value)) return 0;
    // The clamp stays inside the range of a 64-bit integer, about 9.22e18, because converting a
    // larger double would be undefined.
    return static_cast<std::int64_t>(std::round(std::clamp(value, -9.0e18, 9.0e18)));
}

double oneDecimal(double value) { return std::round(value * 10) / 10; }
double twoDecimals(double value) { return std::round(value * 100) / 100; }

std::string shownName(std::string_view name) {
    // Made valid first, so that characters are counted on well-formed text.
    std::string valid = Characters::validUTF8(name);
    return std::string(Characters::firstCharacters(valid, maxName));
}

std::optional<std::string> groupOfPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        // Empty parts are skipped, so doubled, leading and trailing slashes make no difference.
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // The first match is the outermost bundle: "/Applications/A.app/Contents/B.app/x" gives "A".
    // The size test passes over a folder called just ".app", which would leave an empty name.
    for (auto part : parts)
        if (part.size() > 4 && part.ends_with(".app")) return shownName(part.substr(0, part.size() - 4));
    if (parts.empty()) return std::nullopt;
    return shownName(parts.back());
}

nlohmann::json drives(const std::vector<Volume>& volumes) {
    struct Drive {
        int order;
        std::string name;
        nlohmann::json object;
    };
    std::vector<Drive> list;
    for (const auto& v : volumes) {
        if (v.path.starts_with("/System/Volumes/")) continue;
        // Only an explicit false excludes a volume; an unknown value lets it through.
        if (v.browsable == false) continue;
        if (!v.total || *v.total < 1) continue;
        // Read-only volumes below 10,000,000,000 are left out; writable ones are listed whatever
        // their size.
        if (v.readOnly == true && *v.total <= 9'999'999'999) continue;
        const bool root = v.root.value_or(v.path == "/");
        const std::int64_t available =
            (root ? v.availableForImportant : v.available).value_or(0);
        const bool local = v.local.value_or(true);
        // Being remote outweighs `internal`. An unknown `local` counts as local, and an unknown
        // `internal` as external.
        const char* kind = !local ? "network" : v.internal == true ? "internal" : "external";
        std::string name;
        if (v.name && !v.name->empty()) {
            name = *v.name;
        } else {
            // "/Volumes/Disk" gives "Disk"; "/" has nothing after its slash, so the path itself is
            // the name.
            auto slash = v.path.find_last_of('/');
            name = slash == std::string::npos ? v.path : v.path.substr(slash + 1);
            if (name.empty()) name = v.path;
        }
        name = shownName(name);
        const int order = root ? 0 : !local ? 3 : v.internal == true ? 1 : 2;
        list.push_back({order, name,
                        {{"name", name},
                         {"kind", kind},
                         {"used", std::max<std::int64_t>(0, *v.total - available)},
                         {"total", *v.total}}});
    }
    std::stable_sort(list.begin(), list.end(), [](const Drive& a, const Drive& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < list.size() && i < maxDrives; ++i) out.push_back(std::move(list[i].object));
    return out;
}

nlohmann::json topCPU(std::vector<Group> groups) {
    // Tested before rounding, so 0.09 is dropped although it would show as 0.1. The negated form
    // drops NaN too, which would break the ordering the sort relies on.
    std::erase_if(groups, [](const Group& g) { return !(g.cpu >= 0.1); });
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.cpu > b.cpu; });
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < groups.size() && i < maxTop; ++i)
        out.push_back({{"name", groups[i].name}, {"cpu", oneDecimal(groups[i].cpu)}});
    return out;
}

nlohmann::json topMemory(std::vector<Group> groups) {
    // Groups of equal size keep the order they came in.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.mem > b.mem; });
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < groups.size() && i < maxTop; ++i)
        out.push_back({{"name", groups[i].name}, {"mem", groups[i].mem}});
    return out;
}

}  // namespace corvane::StatsRules
