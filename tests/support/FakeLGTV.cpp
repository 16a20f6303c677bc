/*
 * Plays a TV with blocking sockets: one thread accepts, and a thread per connection does the TLS
 * and WebSocket handshakes and then reads messages. The request path decides whether a connection
 * records pointer buttons or speaks SSAP, where registration sets the granted permissions and
 * answer() handles requests. All connections share one state under one mutex, and changes to it
 * wake waitFor(). Shutdown sets the stopping flag, shuts the sockets down to wake blocked threads,
 * then joins the acceptor before the workers.
 */
#include "tests/support/FakeLGTV.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "tests/support/NetworkNamespace.h"

namespace corvane::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fakeWs = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Writes the high four bits of a byte first, so 0xA5 becomes "a5".
std::string hexOf(const unsigned char* bytes, std::size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

// Collects what an OpenSSL writer prints into a memory BIO. The data pointer belongs to the BIO,
// so the text is copied before the BIO is freed.
std::string pemOf(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// The permission each SSAP call needs, as a TV grants it to an unsigned manifest.
std::vector<std::string> permissionsFor(const std::string& uri) {
    // The first match wins. An empty result makes answer() reply 404, so a newly supported call
    // needs an entry here as well as a branch there.
    if (uri.find("getPowerState") != std::string::npos) return {"READ_POWER_STATE"};
    if (uri.find("connectionmanager/getinfo") != std::string::npos) return {"READ_NETWORK_STATE"};
    if (uri.find("getCurrentSWInformation") != std::string::npos) return {"READ_UPDATE_INFO"};
    // answer() wants every permission in the list, so both of these must have been granted.
    if (uri.find("getPointerInputSocket") != std::string::npos) return {"CONTROL_INPUT_TEXT", "CONTROL_MOUSE_AND_KEYBOARD"};
    if (uri.find("system/turnOff") != std::string::npos || uri.find("turnOffScreen") != std::string::npos ||
        uri.find("turnOnScreen") != std::string::npos)
        return {"CONTROL_POWER"};
    if (uri.find("ssap://audio/") == 0) return {"CONTROL_AUDIO"};
    if (uri.find("ssap://tv/") == 0) return {"CONTROL_INPUT_TV"};
    if (uri.find("system.launcher") != std::string::npos) return {"LAUNCH"};
    if (uri.find("media.controls") != std::string::npos) return {"CONTROL_INPUT_MEDIA_PLAYBACK"};
    if (uri.find("createToast") != std::string::npos) return {"WRITE_NOTIFICATION_TOAST"};
    return {};
}

}  // namespace

TestCertificate TestCertificate::make(const std::string& commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    // Gives each certificate made in this process its own serial number; atomic because several
    // threads may make one at once.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago until 365 days from now, which leaves room for a small clock
    // difference.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, which makes it
    // self-signed. Signing comes after the other fields because the signature covers them.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    TestCertificate out;
    out.keyPEM = pemOf([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    out.certPEM = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
    // A null pointer makes i2d_X509 allocate the buffer, which is why it is released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(n), digest);
    OPENSSL_free(der);
    out.digest = hexOf(digest, sizeof digest);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

FakeLGTV::FakeLGTV() : FakeLGTV(Options{}) {}

// Blocks until the accept thread reports its port. A port of 0 afterwards means that the namespace
// could not be joined or the address could not be listened on.
FakeLGTV::FakeLGTV(Options options) : options_(std::move(options)), certificate_(TestCertificate::make()) {
    auto ready = std::make_shared<std::promise<std::uint16_t>>();
    auto port = ready->get_future();
    acceptor_ = std::thread([this, ready] { acceptLoop(ready); });
    port_ = port.get();
}

FakeLGTV::~FakeLGTV() { stop(); }

std::string FakeLGTV::cert() const {
    std::lock_guard lock(mutex_);
    return certificate_.digest;
}

// The key is made outside the lock so other threads are not held up. serve() loads the certificate
// when a connection starts, so existing connections keep the old one.
void FakeLGTV::changeCertificate() {
    auto fresh = TestCertificate::make("Another TV");
    std::lock_guard lock(mutex_);
    certificate_ = fresh;
}

FakeLGTV::State FakeLGTV::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The change runs with the mutex held, so it must not call back into state(), edit() or waitFor().
void FakeLGTV::edit(const std::function<void(State&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
    changed_.notify_all();
}

// The condition is tested under the mutex, at once and after each wake. The result is false if it
// still does not hold when the time is up.
bool FakeLGTV::waitFor(const std::function<bool(const State&)>& ready, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return ready(state_); });
}

void FakeLGTV::setPointerPath(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    pointerPath_ = std::move(path);
}

void FakeLGTV::stop() {
    // Only the first caller does the work; later ones return at once, even if the first is still
    // joining.
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard lock(mutex_);
        if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
        // Shut down rather than closed: this wakes the blocked reads, while each descriptor stays
        // with the worker that will close it.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Once the acceptor has ended, no more workers can be added, so the list taken below is
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Moved out so that the joins run without the mutex, which the workers need in order to
        // finish.
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.joinable()) w.join();
}

void FakeLGTV::acceptLoop(std::shared_ptr<std::promise<std::uint16_t>> ready) {
    // A socket belongs to the network namespace of the thread that creates it, so joining has to
    // come before socket().
    if (!joinNetworkNamespace(options_.netns)) {
        ready->set_value(0);
        return;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    ::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        ready->set_value(0);
        return;
    }
    // Reads back the real port, which the system chose if the option was 0.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    {
        std::lock_guard lock(mutex_);
        listenFd_ = listener;
    }
    // Announced only after listening has begun, so a client can connect as soon as the constructor
    // returns.
    ready->set_value(ntohs(address.sin_port));
    while (!stopping_) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call is retried; any other failure, such as the one stop() causes by
            // shutting the listener down, ends the loop.
            if (stopping_ || errno != EINTR) break;
            continue;
        }
        std::lock_guard lock(mutex_);
        // stop() sets the flag before it takes the mutex. A new connection is therefore either in
        // the open set when stop() walks it, or is seen here and closed.
        if (stopping_) {
            ::close(fd);
            break;
        }
        open_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
    // Closed under the mutex together with the reset, so stop() cannot shut down a descriptor
    // number that has since been reused.
    std::lock_guard lock(mutex_);
    ::close(listener);
    listenFd_ = -1;
}

// Serves one connection from handshake to end on its own thread, with its own io_context. Failures
// and disconnects arrive as exceptions and lead to the same cleanup as a normal end.
void FakeLGTV::serve(int fd) {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_server);
    {
        std::lock_guard lock(mutex_);
        context.use_certificate_chain(asio::buffer(certificate_.certPEM));
        context.use_private_key(asio::buffer(certificate_.keyPEM), asio::ssl::context::pem);
    }
    tcp::socket socket(io);
    beast::error_code ec;
    // From here the socket owns the descriptor and closes it when the stream is destroyed.
    socket.assign(tcp::v4(), fd, ec);
    fakeWs::stream<asio::ssl::stream<tcp::socket>> stream(std::move(socket), context);
    // Takes the descriptor out of the open set before the stream closes it, so stop() does not
    // touch a reused number. The lock has a scope of its own because edit() takes the same mutex.
    auto forget = [&] {
        {
            std::lock_guard lock(mutex_);
            open_.erase(fd);
        }
        edit([](State& s) { ++s.ended; });
    };
    try {
        stream.next_layer().handshake(asio::ssl::stream_base::server);
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        beast::http::read(stream.next_layer(), buffer, request);
        const bool pointer = std::string(request.target()).find("netinput.pointer.sock") != std::string::npos;
        stream.accept(request);
        edit([&](State& s) { ++(pointer ? s.pointerConnections : s.connections); });
        // Deaf: waits for the computer's end of the connection to close, reading nothing.
        for (pollfd hangup{fd, POLLRDHUP, 0}; deaf_ && !stopping_;)
            if (::poll(&hangup, 1, 20) > 0) throw std::runtime_error("closed by the computer");
        // Reached at once unless the TV is deaf; that wait looks at its flags every 20 ms, so
        // turning deafness off resumes reading.
        for (;;) {
            beast::flat_buffer message;
            stream.read(message);
            const std::string text = beast::buffers_to_string(message.data());
            if (pointer) {
                edit([&](State& s) {
                    s.pointerTexts.push_back(text);
                    // For "type:button\nname:HOME\n\n" the prefix is 17 characters and the text
                    // 23, so the 4 characters "HOME" are recorded. Other texts go only into
                    // pointerTexts.
                    const std::string prefix = "type:button\nname:";
                    if (text.rfind(prefix, 0) == 0 && text.size() >= prefix.size() + 2 && text.ends_with("\n\n"))
                        s.buttons.push_back(text.substr(prefix.size(), text.size() - prefix.size() - 2));
                });
                continue;
            }
            // Parsing without exceptions gives a discarded value for bad JSON, which is not an
            // object and is skipped.
            json msg = json::parse(text, nullptr, false);
            if (!msg.is_object()) continue;
            // Recorded before any answer is written, so a test waiting on the requests can wake
            // before the reply has gone out.
            edit([&](State& s) { s.requests.push_back(msg); });
            const std::string type = msg.value("type", "");
            const json id = msg.contains("id") ? msg["id"] : json();
            stream.text(true);
            if (type == "register") {
                const json payload = msg.value("payload", json::object());
                std::set<std::string> permissions;
                if (payload.contains("manifest") && payload["manifest"].contains("permissions"))
                    for (const auto& p : payload["manifest"]["permissions"])
                        if (p.is_string()) permissions.insert(p.get<std::string>());
                // Replaces the granted set instead of adding to it. The set belongs to the TV, not
                // the connection, so the latest registration counts for all connections.
                edit([&](State& s) {
                    s.registrations.push_back(payload);
                    s.granted = permissions;
                });
                if (options_.registrationPrelude) stream.write(asio::buffer(options_.registrationPrelude(id)));
                const bool known = payload.value("client-key", "") == options_.clientKey;
                if (!known) {
                    edit([&](State& s) { ++s.prompts; });
                    const std::string prompt =
                        json({{"type", "response"}, {"id", id}, {"payload", {{"pairingType", "PROMPT"}, {"returnValue", true}}}}).dump();
                    // At least one prompt is shown, even when the option is zero or negative.
                    for (int i = 0; i < std::max(1, options_.promptsPerRegistration); ++i) stream.write(asio::buffer(prompt));
                    // The connection stays open and goes on reading, but this registration gets no
                    // final answer.
                    if (options_.pairing == Pairing::silent) continue;
                    if (options_.pairing == Pairing::deny) {
                        stream.write(asio::buffer(json({{"type", "error"}, {"id", id}, {"error", "403 User Denied Access"}, {"payload", json::object()}}).dump()));
                        continue;
                    }
                }
                // Reached with a known key, or after the prompt when pairing allows it; both hand
                // out the same client key.
                stream.write(asio::buffer(json({{"type", "registered"}, {"id", id}, {"payload", {{"client-key", options_.clientKey}}}}).dump()));
                continue;
            }
            // Registration was handled above, so silence affects requests only.
            if (type != "request" || silent_) continue;
            bool drop = false;
            json reply = answer(msg, drop);
            // The state already says "off" at this point, but the reply is discarded and the
            // connection ends without it.
            if (drop) break;
            // answer() leaves the id out, so successes and errors alike get it here.
            reply["id"] = id;
            stream.write(asio::buffer(reply.dump()));
        }
    } catch (const std::exception&) {
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
    forget();
}

// Holds the mutex throughout, so checking and changing the state are one step. That is why it
// writes to the state directly and notifies at the end instead of calling edit(), which would lock
// again.
json FakeLGTV::answer(const json& request, bool& dropAfter) {
    const std::string uri = request.value("uri", "");
    const json payload = request.contains("payload") ? request["payload"] : json::object();
    std::lock_guard lock(mutex_);
    auto ok = [](json body) {
        body["returnValue"] = true;
        return json({{"type", "response"}, {"payload", body}});
    };
    const auto needed = permissionsFor(uri);
    // The error returns leave early without a notification, as nothing has changed.
    if (needed.empty()) return {{"type", "error"}, {"error", "404 no such service or method"}, {"payload", json::object()}};
    if (options_.checkPermissions)
        for (const auto& p : needed)
            if (!state_.granted.contains(p)) return {{"type", "error"}, {"error", "401 insufficient permissions"}, {"payload", json::object()}};
    json out;
    if (uri.find("getPowerState") != std::string::npos) {
        // "on" gives "Active", "screen_off" gives "Screen Off" and any other value "Suspend".
        json body = {{"state", state_.power == "on" ? "Active" : state_.power == "screen_off" ? "Screen Off" : "Suspend"}};
        if (state_.processing) body["processing"] = *state_.processing;
        // A processing text set by the test takes precedence over this default.
        if (state_.power == "off" && !state_.processing) body["processing"] = "Request Suspend";
        out = ok(body);
    } else if (uri.find("connectionmanager/getinfo") != std::string::npos) {
        out = ok({{"wiredInfo", {{"macAddress", options_.wiredMac}}}, {"wifiInfo", {{"macAddress", "00:00:00:00:00:00"}}}});
    } else if (uri.find("getCurrentSWInformation") != std::string::npos) {
        out = ok({{"device_id", options_.wiredMac}, {"product_name", "webOSTV 6.0"}});
    } else if (uri.find("getPointerInputSocket") != std::string::npos) {
        // The default path leads back to this same listener and contains the name by which serve()
        // recognises a pointer connection.
        out = ok({{"socketPath", pointerPath_.value_or("wss://" + options_.address + ":" + std::to_string(port_) +
                                                       "/resources/3fa1c2/netinput.pointer.sock")}});
    } else if (uri.find("system/turnOff") != std::string::npos) {
        state_.power = "off";
        dropAfter = dropOnTurnOff_;
        out = ok(json::object());
    } else if (uri == "ssap://audio/setVolume") {
        // A missing volume, or one like 12.5, is refused and leaves the stored volume as it was.
        if (!payload.contains("volume") || !payload["volume"].is_number_integer())
            out = {{"type", "response"}, {"payload", {{"returnValue", false}, {"errorText", "volume is missing"}}}};
        else {
            state_.volume = payload["volume"].get<int>();
            out = ok(json::object());
        }
    } else if (uri == "ssap://audio/setMute") {
        state_.muted = payload.value("mute", false);
        out = ok(json::object());
    } else if (uri == "ssap://tv/switchInput") {
        state_.input = payload.value("inputId", "");
        out = ok(json::object());
    } else {
        // Calls that have a permission but no branch above, such as launching an app or showing a
        // toast, succeed without changing the state.
        out = ok(json::object());
    }
    changed_.notify_all();
    return out;
}

}  // namespace corvane::test
