/*
 * Finds external display ports by walking the registry entries, then talks to a monitor through
 * the AV service of its port. vcp, write and capabilities each build a payload and hand it to
 * exchange, which does the pauses, retries and reply checks. No state is kept between exchanges
 * except the sleep function, so callers must not overlap exchanges on one service.
 */
#include "CorvaneConsoleMac/facilities/DdcTransport.h"

#include <thread>

#include "Platform/IOKit/Registry.h"

namespace corvane {

namespace {

using std::chrono::milliseconds;

// A monitor needs this long before it takes a packet, to make its reply, and to settle after a
// failed attempt.
constexpr milliseconds beforeWrite{10};
constexpr milliseconds beforeRead{50};
constexpr milliseconds afterFailure{20};

// A capabilities string is read in chunks of at most 32 bytes, so its 4096 bytes take at most
// this many exchanges; a monitor whose chunks claim less does not hold the queue any longer.
constexpr std::size_t maxCapabilityExchanges = Ddc::capabilitiesLimit / 32;

std::optional<std::string> productNameOf(const nlohmann::json& properties) {
    // Each level is tested for presence and type, because get<std::string> throws on a value that
    // is not a string; an incomplete entry gives no name.
    auto attributes = properties.find("DisplayAttributes");
    if (attributes == properties.end() || !attributes->is_object()) return std::nullopt;
    auto product = attributes->find("ProductAttributes");
    if (product == attributes->end() || !product->is_object()) return std::nullopt;
    auto name = product->find("ProductName");
    if (name == product->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

}  // namespace

DdcTransport::DdcTransport(Sleep sleep) : sleep_(std::move(sleep)) {
    // Calling an empty std::function throws, so the default becomes a real sleep.
    if (!sleep_) sleep_ = [](milliseconds d) { std::this_thread::sleep_for(d); };
}

std::vector<DdcTransport::Port> DdcTransport::ports() {
    std::vector<Port> found;
    auto entries = platform::IOKit::serviceEntries();
    if (!entries) return found;
    std::string current = "?";
    // Order matters: a proxy takes the name from the nearest framebuffer entry before it that had
    // one, or "?" when there was none.
    for (const auto& entry : *entries) {
        if (entry.name == "AppleCLCD2" || entry.name == "IOMobileFramebufferShim") {
            if (auto name = productNameOf(entry.properties)) current = *name;
        } else if (entry.name == "DCPAVServiceProxy") {
            auto location = entry.properties.find("Location");
            if (location == entry.properties.end() || *location != "External") continue;
            if (auto service = platform::IOKit::createAVService(entry)) found.push_back({service, current});
        }
    }
    return found;
}

std::optional<Bytes> DdcTransport::exchange(platform::IOKit::AVService& service, const Bytes& payload,
                                            std::size_t replyLength) {
    auto packet = Ddc::requestPacket(payload);
    if (!packet) return std::nullopt;
    // The waits alone hold the thread for up to 3 x (10 + 10 + 20) = 120 ms without a reply, and 3
    // x (10 + 10 + 50 + 20) = 270 ms with one.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Written twice: some monitors miss the first packet after a pause on the bus.
        sleep_(beforeWrite);
        const int first = service.writeI2C(Ddc::chipAddress, Ddc::dataAddress, packet->data(), packet->size());
        sleep_(beforeWrite);
        const int second = service.writeI2C(Ddc::chipAddress, Ddc::dataAddress, packet->data(), packet->size());
        // With no reply to check, both writes must succeed. When a reply is expected the write
        // results are ignored, since a valid reply proves that a request arrived.
        if (replyLength == 0) {
            if (first == 0 && second == 0) return Bytes{};
        } else {
            sleep_(beforeRead);
            Bytes reply(replyLength, 0);
            if (service.readI2C(Ddc::chipAddress, Ddc::dataAddress, reply.data(), reply.size()) == 0 &&
                Ddc::replyValid(reply))
                return reply;
        }
        sleep_(afterFailure);
    }
    return std::nullopt;
}

std::optional<Ddc::Value> DdcTransport::vcp(platform::IOKit::AVService& service, std::uint8_t code) {
    auto reply = exchange(service, Ddc::getVcpPayload(code), Ddc::vcpReplyLength);
    if (!reply) return std::nullopt;
    return Ddc::vcpValue(*reply, code);
}

bool DdcTransport::write(platform::IOKit::AVService& service, std::uint8_t code, std::int64_t value) {
    // An empty reply still counts as a value here. True means the bus took both writes, not that
    // the monitor acted on them.
    return exchange(service, Ddc::setVcpPayload(code, value), 0).has_value();
}

std::optional<std::string> DdcTransport::capabilities(platform::IOKit::AVService& service) {
    Bytes collected;
    std::size_t offset = 0;
    // Two bounds: the offset ends a long text, the exchange count ends one whose chunks advance
    // slowly or not at all.
    for (std::size_t exchanges = 0; offset < Ddc::capabilitiesLimit && exchanges < maxCapabilityExchanges;
         ++exchanges) {
        auto reply = exchange(service, Ddc::capabilitiesPayload(offset), Ddc::capabilitiesReplyLength);
        if (!reply) return std::nullopt;
        auto chunk = Ddc::capabilitiesChunk(*reply);
        if (!chunk) return std::nullopt;
        // The last chunk ends the loop before anything is added from it. A failed chunk instead
        // discards all that was collected, so a partial text is never returned.
        if (chunk->last) break;
        collected.insert(collected.end(), chunk->bytes.begin(), chunk->bytes.end());
        offset += chunk->advance;
    }
    return Ddc::capabilitiesText(collected);
}

}  // namespace corvane
