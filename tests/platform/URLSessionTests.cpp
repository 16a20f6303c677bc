// HTTPS downloads against a local server whose certificate is made for the test.
#include <gtest/gtest.h>

#include <future>

#include "Platform/Foundation/URLSession.h"
#include "tests/support/LocalTLSServer.h"

namespace corvane::test {
namespace {

// Turns the callback download into a call that waits, so that each test line can compare a body or
// nullopt directly. The promise lives on this stack and the callback holds it by reference;
// waiting on the future keeps it alive until the result is set. The callback must run exactly
// once: a second call would throw, and none at all would leave the test hanging.
std::optional<Bytes> fetch(const std::string& url, platform::URLSession::Options options) {
    std::promise<std::optional<Bytes>> result;
    platform::URLSession::download(url, [&](std::optional<Bytes> body) { result.set_value(std::move(body)); },
                                   std::move(options));
    return result.get_future().get();
}

TEST(URLSession, FetchesOnlyAVerifiedHostsAnswerOf200WithinItsCap) {
    LocalTLSServer server({{"/cover.jpg", {200, "JPEG bytes"}},
                           {"/gone", {404, "not here"}},
                           {"/huge", {200, std::string(5000, 'x')}}});
    platform::URLSession::Options options;
    options.trustStore = server.trustStore();
    // Lies between the bodies served: "/huge" has 5000 bytes and is refused whole, not cut to
    // 4096.
    options.maxBytes = 4096;
    const std::string base = "https://localhost:" + std::to_string(server.port());

    EXPECT_EQ(fetch(base + "/cover.jpg", options), bytesOf("JPEG bytes"));
    EXPECT_EQ(fetch(base + "/gone", options), std::nullopt) << "a status other than 200";
    EXPECT_EQ(fetch(base + "/huge", options), std::nullopt) << "a body over the cap";
    EXPECT_EQ(fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/cover.jpg", options), std::nullopt)
        << "the certificate names another host";
    EXPECT_EQ(fetch("http://localhost:" + std::to_string(server.port()) + "/cover.jpg", options), std::nullopt)
        << "only https";
    EXPECT_EQ(fetch("https://user@localhost:" + std::to_string(server.port()) + "/cover.jpg", options), std::nullopt);

    // The URL is the one fetched successfully above; only the trust store is left out, so the
    // refusal comes from the certificate.
    platform::URLSession::Options untrusted;
    untrusted.maxBytes = 4096;
    EXPECT_EQ(fetch(base + "/cover.jpg", untrusted), std::nullopt) << "a certificate nobody vouches for";
}

}  // namespace
}  // namespace corvane::test
