/*
 * Answers HTTPS requests from a fixed table, on one thread and one connection at a time. The
 * constructor makes the certificate, writes it to the trust store, loads it with its key and
 * starts listening before it starts the thread, so a client can connect as soon as the constructor
 * returns. The thread works on `State` through a plain pointer, so it must be joined before
 * `state_` goes. The table isn't changed once the thread runs, which is why it has no lock.
 */
#include "tests/support/LocalTLSServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvane::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// `context` comes first because the acceptor is built on it and must be destroyed before it.
struct LocalTLSServer::State {
    asio::io_context context;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{context};
    std::map<std::string, Reply> replies;
};

namespace {

// A fresh P-256 key and a self-signed certificate naming `name`, both as PEM.
std::pair<std::string, std::string> makeCertificate(const std::string& name) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions such as
    // the name added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from 60 seconds ago, so a handshake right after the start doesn't find it not yet
    // valid, until 3600 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    // Issuer and subject are the same, which lets this one certificate serve as its own root in
    // the trust store.
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    // Clients check the host against this extension, here "DNS:localhost" for the default name.
    // `X509_add_ext` stores a copy, so the extension is freed here.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers all the fields set above, so any further change to the certificate
    // belongs before this line.
    X509_sign(cert, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    };
    std::string certPem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    std::string keyPem = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return {certPem, keyPem};
}

// Handles one request and then closes; the next client waits in the listen queue until this
// returns.
void serve(LocalTLSServer::State& state, tcp::socket socket) {
    try {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), state.tls);
        stream.handshake(asio::ssl::stream_base::server);
        boost::beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        http::read(stream, buffer, request);
        http::response<http::string_body> response;
        // The whole target is the key, query included: "/a?x=1" doesn't find a reply stored under
        // "/a".
        auto found = state.replies.find(std::string(request.target()));
        response.result(found == state.replies.end() ? 404 : found->second.status);
        response.body() = found == state.replies.end() ? "" : found->second.body;
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        response.prepare_payload();
        http::write(stream, response);
        // A client may drop the connection without the closing TLS exchange; the reply has been
        // written by then, so the error doesn't matter.
        boost::system::error_code ignored;
        stream.shutdown(ignored);
    } catch (const std::exception&) {
        // A client that refused the certificate or gave up: nothing to answer.
    }
}

}  // namespace

LocalTLSServer::LocalTLSServer(std::map<std::string, Reply> replies, const std::string& certificateName)
    : state_(std::make_unique<State>()) {
    auto [cert, key] = makeCertificate(certificateName);
    std::FILE* trust = std::fopen(trustStore().c_str(), "w");
    std::fputs(cert.c_str(), trust);
    std::fclose(trust);
    state_->tls.use_certificate(asio::buffer(cert), asio::ssl::context::pem);
    state_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    state_->replies = std::move(replies);
    // Port 0 lets the system pick a free port, which is known only after `bind` and is read back
    // below for `port()`.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    thread_ = std::thread([state = state_.get()] {
        for (;;) {
            boost::system::error_code error;
            tcp::socket socket(state->context);
            state->acceptor.accept(socket, error);
            if (error) return;
            serve(*state, std::move(socket));
        }
    });
}

LocalTLSServer::~LocalTLSServer() {
    // Shutting the listening socket down wakes the blocked accept(), which then fails and ends
    // the thread; the acceptor is closed only once nothing uses it.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

}  // namespace corvane::test
