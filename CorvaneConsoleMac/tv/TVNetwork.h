#pragma once
// The TV side of the home network: SSDP search by UDP multicast from the home interfaces,
// Wake-on-LAN magic packets by UDP broadcast, and the live functions a TV driver sees the
// network through. Search and wake block their thread, so they run on the network queues here,
// never on the server queue or the main thread.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/tv/LGTV.h"

namespace corvane {

namespace TVFind {

struct Failure : std::exception {
    enum class Kind { failed, noPermission };
    Failure(Kind k, std::string r) : kind(k), reason(std::move(r)) {}
    Kind kind;
    std::string reason;
    const char* what() const noexcept override { return reason.c_str(); }
};

// Every answer {"address","text"} in arrival order (`TVSearch::Answers`: 12 addresses, and the
// `kept` ones whenever they answer) after `seconds` of searching. Throws Failure.
std::vector<nlohmann::json> search(const std::vector<std::string>& kinds, int seconds,
                                   const std::set<std::string>& kept = {});

}  // namespace TVFind

namespace WakeSender {

// The number of datagrams sent in full: three rounds, 250 ms apart, to 255.255.255.255, each
// home interface's broadcast address and the hosts, UDP port 9.
int send(const std::vector<std::string>& macs, const std::vector<std::string>& hosts);

}  // namespace WakeSender

// One of the queues that blocking network work runs on; several searches may run at once.
DispatchQueue& tvNetworkQueue();

// The live network functions for drivers whose links run on `queue`.
TVEnvironment liveTVEnvironment(DispatchQueue& queue);

}  // namespace corvane
