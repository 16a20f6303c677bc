#pragma once
// Matching the address of the front browser tab against the sites of the catalogue's families:
// a site is a host, which also stands for its subdomains, optionally followed by a path.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::Sites {

struct Parts {
    std::string host;  // lower case
    std::string path;  // from the first "/", without query or fragment; "/" when there is none
    bool operator==(const Parts&) const = default;
};

// The host and path of an address, with or without a scheme; nothing for an address that has no
// host (a mail link, a blank page).
std::optional<Parts> parts(const std::string& address);

// The key of the site, among (key, site) pairs, that the address is on; the longest matching site
// wins, and of equally long ones the first.
std::optional<std::string> match(const std::string& address, const std::vector<std::pair<std::string, std::string>>& sites);

}  // namespace corvane::Sites
