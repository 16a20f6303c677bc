#include "CorvaneConsoleMac/facilities/StatsSampler.h"

#include <vector>

namespace corvane {

StatsSampler::StatsSampler(std::unique_ptr<StatsSource> source, LogFunction log)
    : source_(std::move(source)), sensors_(*source_, std::move(log)) {}

void StatsSampler::reset() {
    lastCPU_.reset();
    lastNet_.reset();
    lastDisk_.reset();
    lastProcTimes_.clear();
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
        if (!last || first) return std::nullopt;
        return one ? last->first : last->second;
    };
    auto a = StatsRules::rate(before(true), now->first, elapsed);
    auto b = StatsRules::rate(before(false), now->second, elapsed);
    msg[firstKey] = a ? Message(*a) : Message(nullptr);
    msg[secondKey] = b ? Message(*b) : Message(nullptr);
    last = Pair{now->first, now->second};
}

Message StatsSampler::sample() {
    const std::uint64_t now = source_->now();
    const bool first = !lastAt_;
    const double elapsed = first || now < *lastAt_ ? 0.0 : static_cast<double>(now - *lastAt_) / 1e9;
    lastAt_ = now;

    Message msg = {{"t", "stats"}};
    msg["cores"] = source_->cores();

    auto ticks = source_->cpuTicks();
    std::optional<double> cpu;
    if (ticks) {
        cpu = StatsRules::cpuPercent(lastCPU_, *ticks);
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

std::string StatsSampler::groupOf(std::int32_t pid) {
    if (auto path = source_->executablePath(pid))
        if (auto group = StatsRules::groupOfPath(*path)) return *group;
    if (auto name = source_->shortName(pid)) return StatsRules::shownName(*name);
    return "Process " + std::to_string(pid);
}

void StatsSampler::processes(std::optional<double> seconds, Message& msg) {
    std::map<std::int32_t, std::uint64_t> times;
    std::map<std::int32_t, std::string> names;
    std::map<std::string, std::size_t> index;
    std::vector<StatsRules::Group> groups;
    for (const auto& p : source_->processes()) {
        if (p.pid < 1) continue;
        times[p.pid] = p.cpuNanoseconds;
        double use = 0;
        if (seconds && *seconds > StatsRules::minimumInterval) {
            auto before = lastProcTimes_.find(p.pid);
            if (before != lastProcTimes_.end() && p.cpuNanoseconds >= before->second)
                use = 100.0 * (static_cast<double>(p.cpuNanoseconds - before->second) / 1e9 / *seconds);
        }
        auto cached = names_.find(p.pid);
        std::string name = cached != names_.end() ? cached->second : groupOf(p.pid);
        names[p.pid] = name;
        auto [it, added] = index.emplace(name, groups.size());
        if (added) groups.push_back({name, 0, 0});
        groups[it->second].cpu += use;
        groups[it->second].mem += p.memory;
    }
    lastProcTimes_ = std::move(times);
    names_ = std::move(names);
    msg["top_cpu"] = seconds ? StatsRules::topCPU(groups) : Message::array();
    msg["top_mem"] = StatsRules::topMemory(std::move(groups));
}

}  // namespace corvane
