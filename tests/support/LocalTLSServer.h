#pragma once
// An HTTPS server on 127.0.0.1 for downloads in tests: a key and a certificate made when it starts
// (for the name "localhost", or another when a test wants a mismatch), written as a trust store
// the client can be pointed at. It answers GET requests from a table of paths; any other path
// is a 404.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/TestFiles.h"

namespace corvane::test {

class LocalTLSServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };

    explicit LocalTLSServer(std::map<std::string, Reply> replies, const std::string& certificateName = "localhost");
    ~LocalTLSServer();
    LocalTLSServer(const LocalTLSServer&) = delete;
    LocalTLSServer& operator=(const LocalTLSServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The PEM file holding the server's certificate, to trust it.
    std::string trustStore() const { return folder_ / "trust.pem"; }

    struct State;

private:
    TempFolder folder_;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace corvane::test
