// The TV side's home network for the dispatcher's fuzz target, in place of tv/TVNetwork.cpp: the
// linker takes these definitions and never pulls that file out of the program's library (so this
// file defines every function it does). A phone's "tv.find" and "wake.send" would otherwise
// multicast and broadcast onto whatever network this machine is on, and block a network queue
// for seconds each, far longer than an input may take: here a search finds nothing and a wake
// sends nothing, at once, as on a Mac without a home network. TV connections still go through
// the program's own links, which the target's empty network namespace turns away at once.
#include "CorvaneConsoleMac/tv/TVNetwork.h"

#include "CorvaneCore/tv/TVSearch.h"

namespace corvane {

std::vector<nlohmann::json> TVFind::search(const std::vector<std::string>&, int, const std::set<std::string>&) {
    return {};
}

int WakeSender::send(const std::vector<std::string>&, const std::vector<std::string>&) { return 0; }

DispatchQueue& tvNetworkQueue() {
    static auto* queue = new DispatchQueue("fuzz.tv.network");
    return *queue;
}

namespace {

Task<int> sendNoWake(std::vector<std::string>, std::vector<std::string>) { co_return 0; }

Task<std::vector<std::string>> findNoTV(std::string, int) { co_return std::vector<std::string>{}; }

}  // namespace

TVEnvironment liveTVEnvironment(DispatchQueue& queue) {
    TVEnvironment env;
    env.queue = &queue;
    env.isHome = [](const std::string& address) { return TVSearch::isHomeIPv4(address); };
    env.wake = [](std::vector<std::string> macs, std::vector<std::string> hosts) {
        return sendNoWake(std::move(macs), std::move(hosts));
    };
    env.find = [](std::string kind, int seconds) { return findNoTV(std::move(kind), seconds); };
    return env;
}

}  // namespace corvane
