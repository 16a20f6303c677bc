/*
 * Splits a browser address into host and path and finds the most specific configured site that
 * covers it. The address is cut down step by step in place, so the order of the cuts matters.
 * Matching uses the split result only for the page; the sites are divided at their first slash and
 * otherwise compared as given, so their hosts must be in lower case.
 */
#include "CorvaneCore/control/Sites.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "CorvaneCore/control/TextUnits.h"

namespace corvane::Sites {

namespace {

// The root locale keeps the result independent of the user's language; Turkish rules, for one,
// would turn "I" into a dotless letter.
std::string lowercased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::optional<Parts> parts(const std::string& address) {
    std::string text = TextUnits::trimmed(address, true);
    if (auto scheme = text.find("://"); scheme != std::string::npos) {
        text.erase(0, scheme + 3);
    } else {
        // Without "://" a colon before the path is only a port: "localhost:8080/x" has a host,
        // "mailto:someone@example.com" and "about:blank" don't.
        std::string beforePath = text.substr(0, text.find('/'));
        if (auto colon = beforePath.find(':'); colon != std::string::npos &&
            !std::all_of(beforePath.begin() + static_cast<std::ptrdiff_t>(colon) + 1, beforePath.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    }
    // Query and fragment go first, so that a slash or "@" inside them isn't taken for part of the
    // path or host. "Host:80/a?b" becomes "Host:80/a", then host "Host:80" and path "/a", and
    // finally host "host".
    text = text.substr(0, text.find_first_of("?#"));
    auto slash = text.find('/');
    std::string path = slash == std::string::npos ? "/" : text.substr(slash);
    std::string host = text.substr(0, slash);
    // Drops a user name and password; the path has already been split off, so an "@" in it does no
    // harm.
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    host = host.substr(0, host.find(':'));
    if (host.empty()) return std::nullopt;
    return Parts{lowercased(host), path};
}

std::optional<std::string> match(const std::string& address, const std::vector<std::pair<std::string, std::string>>& sites) {
    auto page = parts(address);
    if (!page) return std::nullopt;
    std::optional<std::string> best;
    std::size_t bestLength = 0;
    for (const auto& [key, site] : sites) {
        auto slash = site.find('/');
        std::string siteHost = site.substr(0, slash);
        std::string sitePath = slash == std::string::npos ? "" : site.substr(slash);
        // A site stands for its subdomains, but not for another name that ends in the same letters.
        bool hostMatches = page->host == siteHost || endsWith(page->host, "." + siteHost);
        // The added slash makes the match end at a whole path segment: a site path "/docs" covers
        // "/docs" and "/docs/a" but not "/docsearch".
        bool pathMatches = sitePath.empty() || page->path == sitePath || page->path.rfind(sitePath + "/", 0) == 0;
        if (!hostMatches || !pathMatches) continue;
        std::size_t length = TextUnits::characterCount(site);
        // Strictly longer, so the first of equally long sites stays. The length is that of the
        // whole site, host and path together.
        if (!best || length > bestLength) {
            best = key;
            bestLength = length;
        }
    }
    return best;
}

}  // namespace corvane::Sites
