// The menu-bar page's request reader fed whatever a local client may send: one request's bytes,
// read with the page's limits on the header and the body, then judged (Host, Origin, the token in
// the path and the header) and, for an action, its JSON body parsed. Nothing is served without
// the token, a refusal is a client error, and a POSTed action is either refused or understood.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/WebFront/WebFront.h"

using corvane::platform::PageRequest;
using corvane::platform::WebFront;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const auto verdict =
        WebFront::readRequest(std::string_view(reinterpret_cast<const char*>(data), size), token, 40000);
    if (!verdict) return 0;
    if (verdict->serves == PageRequest::Serves::refusal) {
        if (verdict->status < 400 || verdict->status > 499) std::abort();
        return 0;
    }
    if (!verdict->showsToken) std::abort();
    if ((verdict->serves == PageRequest::Serves::action) != static_cast<bool>(verdict->action)) std::abort();
    return 0;
}
