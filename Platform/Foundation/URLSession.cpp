/*
 * Fetches one https URL for each call, using Boost.Asio and Beast. The URL is split into host,
 * port and path, then a self-owning object runs name look-up, TCP connect, TLS handshake, request
 * and response as a chain of callbacks, each starting the next. All of it is started on, or bound
 * to, one process-wide queue. Whatever ends the chain first, be it a failed step, the deadline or
 * a complete body, goes through a single finishing method that tears the connection down and
 * reports to the caller once.
 */
#include "Platform/Foundation/URLSession.h"

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane::platform::URLSession {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Target {
    std::string host;
    std::string port = "443";
    std::string path = "/";
};

// "https://host[:port][/path]", nothing else: no user information, no other scheme.
std::optional<Target> parse(const std::string& url) {
    const std::string scheme = "https://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    const auto pathStart = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, pathStart);
    Target target;
    if (pathStart != std::string::npos) {
        target.path = rest.substr(pathStart);
        if (target.path[0] != '/') target.path = "/" + target.path;
        if (auto hash = target.path.find('#'); hash != std::string::npos) target.path.erase(hash);
    }
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
    // bracket: "[::1]:8443" gives the host "::1" and the port "8443".
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            target.port = authority.substr(close + 2);
        }
    } else if (auto colon = authority.find(':'); colon != std::string::npos) {
        target.host = authority.substr(0, colon);
        target.port = authority.substr(colon + 1);
    } else {
        target.host = authority;
    }
    for (char c : target.port)
        if (c < '0' || c > '9') return std::nullopt;
    // A space, CR or LF would break the request line or the Host header these strings are written
    // into. Without the cast, bytes above 0x7F would be negative where char is signed and would be
    // refused too.
    for (char c : target.path + target.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    if (target.host.empty() || target.port.empty()) return std::nullopt;
    return target;
}

DispatchQueue& sessionQueue() {
    // Never deleted, so no destructor runs at exit while a download may still be using the queue.
    static DispatchQueue* queue = new DispatchQueue("corvaneconsole.urlsession");  // for the whole process
    return *queue;
}

// One download, kept alive only by the shared pointers its pending callbacks hold; it goes away
// once the last of them has run. It must be made with make_shared, since shared_from_this throws
// on an object no shared pointer owns.
class Download : public std::enable_shared_from_this<Download> {
public:
    Download(Target target, Options options, std::function<void(std::optional<Bytes>)> done)
        : target_(std::move(target)), options_(std::move(options)), done_(std::move(done)),
          tls_(ssl::context::tls_client), resolver_(sessionQueue().context()), timer_(sessionQueue().context()) {}

    void start() {
        boost::system::error_code error;
        tls_.set_verify_mode(ssl::verify_peer);
        if (options_.trustStore)
            tls_.load_verify_file(*options_.trustStore, error);
        else
            tls_.set_default_verify_paths(error);
        if (error) return finish(std::nullopt);
        // Built only now because a TLS stream takes over the context's verify mode when it is
        // created; setting that mode later would not reach it.
        stream_.emplace(sessionQueue().context(), tls_);
        // The certificate must name the host, and the server learns which host is meant.
        stream_->set_verify_callback(ssl::host_name_verification(target_.host));
        if (!SSL_set_tlsext_host_name(stream_->native_handle(), target_.host.c_str())) return finish(std::nullopt);
        deadline_ = std::chrono::steady_clock::now() + options_.timeout;
        // One deadline for the whole download, name look-up included.
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
            // Cancelling the timer also runs this handler, with an error set; only a real expiry
            // ends the download.
            if (!e) self->finish(std::nullopt);
        });
        resolver_.async_resolve(target_.host, target_.port,
                                [self = shared_from_this()](boost::system::error_code e, tcp::resolver::results_type r) {
                                    if (e) return self->finish(std::nullopt);
                                    self->connect(r);
                                });
    }

private:
    void connect(const tcp::resolver::results_type& endpoints) {
        // The socket gets the same instant as the timer, so connecting, the handshake and the
        // transfer share what is left of the time instead of each starting a new allowance.
        beast::get_lowest_layer(*stream_).expires_at(deadline_);
        beast::get_lowest_layer(*stream_).async_connect(
            endpoints, [self = shared_from_this()](boost::system::error_code e, const tcp::endpoint&) {
                if (e) return self->finish(std::nullopt);
                self->stream_->async_handshake(ssl::stream_base::client, [self](boost::system::error_code e) {
                    if (e) return self->finish(std::nullopt);
                    self->request();
                });
            });
    }

    void request() {
        request_ = {http::verb::get, target_.path, 11};
        request_.set(http::field::host, target_.host);
        request_.set(http::field::user_agent, "Corvane Remote");
        http::async_write(*stream_, request_, [self = shared_from_this()](boost::system::error_code e, std::size_t) {
            if (e) return self->finish(std::nullopt);
            // Set before reading starts, so a body that is too large ends the read with an error
            // instead of being collected in memory first.
            self->parser_.body_limit(self->options_.maxBytes);
            http::async_read(*self->stream_, self->buffer_, self->parser_,
                             [self](boost::system::error_code e, std::size_t) {
                                 // Redirects are not followed: a 301 ends without a body, just as
                                 // a 404 does.
                                 if (e || self->parser_.get().result() != http::status::ok)
                                     return self->finish(std::nullopt);
                                 const auto& body = self->parser_.get().body();
                                 self->finish(Bytes(body.begin(), body.end()));
                             });
        });
    }

    // The first caller wins and later ones return at once. The callback is moved out and the
    // member cleared explicitly, because a moved-from std::function need not be empty. Cancelling
    // and closing make the pending operations complete with errors; their handlers land here
    // again, do nothing and drop their references.
    void finish(std::optional<Bytes> body) {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        timer_.cancel();
        resolver_.cancel();
        if (stream_) beast::get_lowest_layer(*stream_).close();
        done(std::move(body));
    }

    Target target_;
    Options options_;
    std::function<void(std::optional<Bytes>)> done_;
    ssl::context tls_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::optional<ssl::stream<beast::tcp_stream>> stream_;
    std::chrono::steady_clock::time_point deadline_;
    // These three are members because the asynchronous write and read refer to them until they
    // complete.
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::response_parser<http::vector_body<std::uint8_t>> parser_;
};

}  // namespace

void download(const std::string& url, std::function<void(std::optional<Bytes>)> done, Options options) {
    auto target = parse(url);
    if (!target) {
        // A refused URL is reported through the queue as well, so callers get `done` in the same
        // way whether or not anything was fetched.
        sessionQueue().async([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    sessionQueue().async([target = std::move(*target), options = std::move(options), done = std::move(done)]() mutable {
        std::make_shared<Download>(std::move(target), std::move(options), std::move(done))->start();
    });
}

}  // namespace corvane::platform::URLSession
