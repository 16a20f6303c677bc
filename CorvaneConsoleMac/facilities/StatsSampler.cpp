/*
 * Turns readings of a StatsSource into "stats" messages, one for each sample() call. It takes the
 * time first, because SystemStats begins a new sample in now(), and then compares running totals
 * with those kept from earlier samples to get rates. Processes are added up into named groups
 * whose ids index the names and the sums alike, and the heaviest groups are sent. An optional
 * figure that the source can't give is sent as null.
 */
#include "CorvaneConsoleMac/facilities/StatsSampler.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace corvane {

// source_ is declared before sensors_ and so is built first, which the second initializer needs
// when it passes *source_.
StatsSampler::StatsSampler(std::unique_ptr<StatsSource> source, LogFunction log)
    : source_(std::move(source)), sensors_(*source_, std::move(log)) {}

// Clearing lastAt_ is what makes the next sample a first one. The extra round breaks the link
// between process times: if the last sample was round 5, this makes it 6 and the next sample is 7,
// which looks for processes seen in 6 and finds none.
void StatsSampler::reset() {
    lastCPU_.reset();
    lastNet_.reset();
    lastDisk_.reset();
    // No process counts as listed in the sample before the next one; names stay.
    ++round_;
    lastAt_.reset();
    drivesAt_.reset();
}

void StatsSampler::rates(const std::optional<StatsSource::Counters>& now, std::optional<Pair>& last, bool first,
                         double elapsed, Message& msg, const char* firstKey, const char* secondKey) {
    if (!now) {
        msg[firstKey] = nullptr;
        msg[secondKey] = nullptr;
        return;
    }
    auto before = [&](bool one) -> std::optional<std::uint64_t> {
        // Without an earlier value StatsRules::rate has nothing to compare with.
        if (!last || first) return std::nullopt;
        return one ? last->first : last->second;
    };
    auto a = StatsRules::rate(before(true), now->first, elapsed);
    auto b = StatsRules::rate(before(false), now->second, elapsed);
    msg[firstKey] = a ? Message(*a) : Message(nullptr);
    msg[secondKey] = b ? Message(*b) : Message(nullptr);
    // Stored on a first sample too, so that the second one has a start to measure from; it must
    // follow both rate calls, which read the old pair.
    last = Pair{now->first, now->second};
}

Message StatsSampler::sample() {
    const std::uint64_t now = source_->now();
    const bool first = !lastAt_;
    // A clock that went back counts as no time passed, since the unsigned subtraction would wrap
    // to a huge number. Readings 1,500,000,000 ns apart give 1.5 seconds.
    const double elapsed = first || now < *lastAt_ ? 0.0 : static_cast<double>(now - *lastAt_) / 1e9;
    lastAt_ = now;

    Message msg = {{"t", "stats"}};
    msg["cores"] = source_->cores();

    auto ticks = source_->cpuTicks();
    std::optional<double> cpu;
    if (ticks) {
        cpu = StatsRules::cpuPercent(lastCPU_, *ticks);
        // Kept only from a good reading, so after a failed one the next percentage covers the
        // whole span since the last good one.
        lastCPU_ = *ticks;
    }
    msg["cpu"] = cpu ? Message(*cpu) : Message(nullptr);

    auto memory = source_->memory();
    msg["mem_used"] = memory.used;
    msg["mem_total"] = memory.total;
    auto swap = source_->swapUsed();
    msg["swap_used"] = swap ? Message(*swap) : Message(nullptr);

    auto space = source_->startUpVolume();
    msg["disk_used"] = space.used;
    msg["disk_total"] = space.total;

    rates(source_->diskBytes(), lastDisk_, first, elapsed, msg, "disk_read", "disk_write");

    // Read when there is no earlier reading, when the clock went back, or after more than 59.5
    // seconds. With one sample a second that is the 60th after the last reading, even if it comes
    // slightly early.
    if (!drivesAt_ || now < *drivesAt_ || now - *drivesAt_ > drivesEvery) {
        driveList_ = StatsRules::drives(source_->volumes());
        drivesAt_ = now;
    }
    msg["drives"] = driveList_;

    rates(source_->networkBytes(), lastNet_, first, elapsed, msg, "net_down", "net_up");

    auto gpu = source_->gpuUse();
    msg["gpu"] = gpu ? Message(*gpu) : Message(nullptr);

    auto [cpuTemp, gpuTemp] = sensors_.read();
    msg["temps"] = {{"cpu", cpuTemp ? Message(*cpuTemp) : Message(nullptr)},
                    {"gpu", gpuTemp ? Message(*gpuTemp) : Message(nullptr)}};

    if (auto battery = source_->battery())
        msg["battery"] = {{"level", battery->level}, {"charging", battery->charging}, {"plugged", battery->plugged}};
    else
        msg["battery"] = nullptr;

    msg["uptime"] = source_->uptime();

    if (auto load = source_->load())
        msg["load"] = {StatsRules::twoDecimals((*load)[0]), StatsRules::twoDecimals((*load)[1]),
                       StatsRules::twoDecimals((*load)[2])};
    else
        msg["load"] = nullptr;

    processes(first ? std::nullopt : std::optional<double>(elapsed), msg);
    return msg;
}

// Tries the executable's path, then the short name, then the bare pid, so a process that ended in
// the meantime still gets a group.
std::string StatsSampler::groupOf(std::int32_t pid) {
    if (auto path = source_->executablePath(pid))
        if (auto group = StatsRules::groupOfPath(*path)) return *group;
    if (auto name = source_->shortName(pid)) return StatsRules::shownName(*name);
    return "Process " + std::to_string(pid);
}

std::uint32_t StatsSampler::groupId(const std::string& name) {
    // A new name gets the next free index. groupNames_ and sums_ must grow together, as the same
    // id indexes both.
    auto [it, added] = groupIds_.try_emplace(name, static_cast<std::uint32_t>(groupNames_.size()));
    if (added) {
        groupNames_.push_back(name);
        sums_.emplace_back();
    }
    return it->second;
}

// Names of processes long gone would pile up: once most names are unused, they are dropped.
void StatsSampler::forgetUnusedGroups() {
    // With 300 names, 80 groups in this sample keep them all (4 × 80 is more than 300), while 70
    // groups let the clean-up run.
    if (groupNames_.size() < 256 || groupNames_.size() < 4 * order_.size()) return;
    std::vector<std::uint32_t> renumbered(groupNames_.size(), UINT32_MAX);
    std::vector<std::string> names;
    // processes() has already dropped the ended processes from known_, so the ids met here are
    // exactly those still in use.
    for (auto& [pid, known] : known_) {
        auto& id = renumbered[known.group];
        if (id == UINT32_MAX) {
            id = static_cast<std::uint32_t>(names.size());
            // Moved out only at the first process of a group; the later ones find the new number
            // already set.
            names.push_back(std::move(groupNames_[known.group]));
        }
        known.group = id;
    }
    groupNames_ = std::move(names);
    groupIds_.clear();
    for (std::uint32_t i = 0; i < groupNames_.size(); ++i) groupIds_.emplace(groupNames_[i], i);
    // The fresh sums have seen 0, which no round equals, so the next sample starts each of them
    // anew. order_ holds old ids and must go too.
    sums_.assign(groupNames_.size(), Sum{});
    order_.clear();
}

namespace {

// The first `n` groups of `order` by `value`, largest first and, among equals, in the order met
// (a stable sort's first n), handed back in the order met.
template <class Value>
std::size_t topGroups(const std::vector<std::uint32_t>& order, std::size_t n, Value value,
                      std::array<std::size_t, StatsRules::maxTop>& picked) {
    // picked holds positions in order, largest value first while filling. For values 5, 9, 5 and n
    // = 2, the 9 moves ahead of the first 5, and the last 5, not being larger, finds no room. n
    // must not exceed maxTop, the size of picked.
    std::size_t count = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto v = value(order[i]);
        if (!v) continue;
        std::size_t at = count;
        while (at > 0 && *value(order[picked[at - 1]]) < *v) --at;
        if (at >= n) continue;
        // When the list is full, the shift below overwrites its last entry.
        const std::size_t last = std::min(count, n - 1);
        for (std::size_t j = last; j > at; --j) picked[j] = picked[j - 1];
        picked[at] = i;
        count = std::min(count + 1, n);
    }
    // Back into the order met (five at most: an insertion sort).
    for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = i; j > 0 && picked[j - 1] > picked[j]; --j) std::swap(picked[j - 1], picked[j]);
    return count;
}

}  // namespace

void StatsSampler::processes(std::optional<double> seconds, Message& msg) {
    // Marks all that is touched in this pass, so old sums and ended processes are told apart
    // without clearing anything beforehand.
    const std::uint64_t round = ++round_;
    source_->processes(table_);
    order_.clear();
    const bool rates = seconds && *seconds > StatsRules::minimumInterval;
    for (const auto& p : table_) {
        if (p.pid < 1) continue;
        auto [it, added] = known_.try_emplace(p.pid);
        auto& known = it->second;
        // Stays 0 for a process without a usable earlier time, whose memory still counts.
        double use = 0;
        if (added || known.started != p.started) {
            // A new process, or a later one under a pid seen before.
            known.started = p.started;
            known.group = groupId(groupOf(p.pid));
        } else if (rates && known.seen == round - 1 && p.cpuNanoseconds >= known.time) {
            // Percent of one processor: 0.5 s of work in 1 s gives 50, and 3 s of work by several
            // threads gives 300.
            use = 100.0 * (static_cast<double>(p.cpuNanoseconds - known.time) / 1e9 / *seconds);
        }
        known.time = p.cpuNanoseconds;
        known.seen = round;
        auto& sum = sums_[known.group];
        // The first process of a group in this round resets the sum and puts the group in order_,
        // so order_ has no duplicates.
        if (sum.seen != round) {
            sum = Sum{0, 0, 0, round};
            order_.push_back(known.group);
        }
        sum.cpu += use;
        sum.mem += p.memory;
        // Two processes with 100 bytes each of their own and 60 and 80 shared make 100 + 100 + 80
        // = 280.
        sum.shared = std::max(sum.shared, p.shared);
    }
    std::erase_if(known_, [round](const auto& entry) { return entry.second.seen != round; });

    std::array<std::size_t, StatsRules::maxTop> picked{};
    std::vector<StatsRules::Group> top;
    if (seconds) {
        // Groups under 0.1 percent are left out, so the list can be shorter than maxTop or empty.
        const auto count = topGroups(order_, StatsRules::maxTop, [&](std::uint32_t g) -> std::optional<double> {
            const double cpu = sums_[g].cpu;
            return cpu >= 0.1 ? std::optional<double>(cpu) : std::nullopt;
        }, picked);
        for (std::size_t i = 0; i < count; ++i) {
            const auto g = order_[picked[i]];
            top.push_back({groupNames_[g], sums_[g].cpu, sums_[g].memory()});
        }
        msg["top_cpu"] = StatsRules::topCPU(std::move(top));
    } else {
        msg["top_cpu"] = Message::array();
    }
    top.clear();
    const auto count = topGroups(order_, StatsRules::maxTop,
                                 [&](std::uint32_t g) { return std::optional<std::int64_t>(sums_[g].memory()); }, picked);
    for (std::size_t i = 0; i < count; ++i) {
        const auto g = order_[picked[i]];
        top.push_back({groupNames_[g], sums_[g].cpu, sums_[g].memory()});
    }
    msg["top_mem"] = StatsRules::topMemory(std::move(top));
    // Has to come last: it may renumber the groups and empty order_, which the lists above still
    // read.
    forgetUnusedGroups();
}

}  // namespace corvane
