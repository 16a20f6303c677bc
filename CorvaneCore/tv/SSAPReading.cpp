/*
 * Turns one text message from the TV into a verdict for the call waiting on its id. The id and
 * object come out of message, the object then goes to registration or request depending on what
 * was sent, and clientKey reads the payload a finished registration yields. A verdict without an
 * outcome leaves the wait open; registration can return one, request always settles. No state is
 * kept between calls.
 */
#include "CorvaneCore/tv/SSAPReading.h"

#include <cctype>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/tv/TVCatalogue.h"

namespace corvane::SSAPReading {

namespace {

using json = nlohmann::json;

const json* ssapField(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

std::string lowerCased(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<std::pair<std::string, json>> message(std::string_view text) {
    json msg = Messages::parseOutside(text);
    if (!msg.is_object()) return std::nullopt;
    const json* id = ssapField(msg, "id");
    if (!id || !id->is_string()) return std::nullopt;
    // The id points into msg, so its text is copied out before the pair takes msg over.
    return std::make_pair(id->get<std::string>(), std::move(msg));
}

Judged registration(const json& msg) {
    Judged judged;
    const json* type = ssapField(msg, "type");
    if (!type || !type->is_string()) return judged;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "registered") {
        const json* p = ssapField(msg, "payload");
        judged.outcome = p && p->is_object() ? *p : json::object();
    } else if (t == "response") {
        // A response never settles the registration: it can only set asking, and the wait goes on
        // until registered or error arrives.
        const json* p = ssapField(msg, "payload");
        judged.asking = p && p->is_object() && p->contains("pairingType");
    } else if (t == "error") {
        const std::string text = TVCatalogue::text(ssapField(msg, "error"));
        const std::string low = lowerCased(text);
        // Words about a certificate are not put down to the user: "User rejected" gives denied,
        // "certificate rejected" gives refused.
        const bool denied = (low.find("denied") != std::string::npos || low.find("cancel") != std::string::npos ||
                             low.find("reject") != std::string::npos) &&
                            low.find("certificate") == std::string::npos;
        judged.outcome = denied ? TVError("denied", "The TV didn't allow this computer.", text)
                                : TVError("refused", "The TV refused the connection.", text);
    }
    return judged;
}

Judged request(const json& msg) {
    Judged judged;
    const json* type = ssapField(msg, "type");
    const json* p = ssapField(msg, "payload");
    const bool isError = type && type->is_string() && type->get_ref<const std::string&>() == "error";
    // Without an error type, only a Boolean false fails; a missing returnValue or one of another
    // type counts as success.
    const json* returnValue = p ? ssapField(*p, "returnValue") : nullptr;
    if (isError || (returnValue && returnValue->is_boolean() && !returnValue->get<bool>())) {
        // A top-level error wins over the payload's errorText.
        const json* words = msg.contains("error") ? ssapField(msg, "error") : (p ? ssapField(*p, "errorText") : nullptr);
        judged.outcome = TVError("tv_error", "The TV couldn't do that.", TVCatalogue::text(words));
    } else {
        judged.outcome = p && p->is_object() ? *p : json::object();
    }
    return judged;
}

std::optional<std::string> clientKey(const json& answer) {
    const json* key = ssapField(answer, "client-key");
    if (!key || !key->is_string()) return std::nullopt;
    const auto& k = key->get_ref<const std::string&>();
    if (k.empty() || k.size() > 1024) return std::nullopt;
    return k;
}

}  // namespace corvane::SSAPReading
