// corvane-phone: a phone on the command line, for pairing with a running program by hand.
//
//   corvane-phone pair HOST PORT CODE [--name NAME] [--state FILE]
//   corvane-phone pair-link LINK [--host HOST --port PORT] [--name NAME] [--state FILE]
//   corvane-phone connect [--host HOST --port PORT] [--state FILE]
//
// Pairing saves the phone's key, the Mac's key and its address in the state file (owner-only,
// by default corvane-phone/phone.json in the user's data folder, $XDG_DATA_HOME or
// ~/.local/share: outside any checkout, so a key is never committed by mistake), so "connect" can
// open a session later. Once a session is open, every JSON object typed on standard input (one
// per line) is sent, and every message that arrives is printed as one JSON line, but for the
// answers to the pings that keep the connection alive (every 15 s). What goes wrong is told on
// standard error in a sentence.
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CorvaneCore/link/Decimal.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Noise.h"
#include "tests/support/PhoneClient.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// What went wrong, as the user is told it.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SavedState {
    PhoneIdentity phone;
    Bytes macKey;
    std::string host;
    std::uint16_t port = 0;
};

void usage() {
    std::cerr << "usage:\n"
                 "  corvane-phone pair HOST PORT CODE [--name NAME] [--state FILE]\n"
                 "  corvane-phone pair-link LINK [--host HOST --port PORT] [--name NAME] [--state FILE]\n"
                 "  corvane-phone connect [--host HOST --port PORT] [--state FILE]\n";
}

// The user's data folder, where the key is kept unless --state says otherwise.
std::filesystem::path defaultStatePath() {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* user = ::getpwuid(::getuid());
            home = user ? user->pw_dir : nullptr;
        }
        if (!home) throw Failure("No home folder to keep the phone's key in: give a file with --state.");
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / "corvane-phone" / "phone.json";
}

std::uint16_t portOf(const std::string& text) {
    auto port = parseUnsignedDecimal(text, 65535);
    if (!port || *port == 0) throw Failure("\"" + text + "\" is not a port: give a number from 1 to 65535.");
    return static_cast<std::uint16_t>(*port);
}

// Why the Mac turned the phone away, from the reason of its "bye".
std::string byeSentence(const std::string& reason) {
    static const std::map<std::string, std::string> said = {
        {"not_paired", "The Mac does not know this phone: pair it again."},
        {"pairing_closed", "Pairing is not open on the Mac: choose \"Add device…\" there and use the code it shows."},
        {"bad_code", "The code is not the one the Mac shows."},
        {"bad_token", "The pairing link is not the Mac's current one: show it again and use the new link."},
        {"cancelled", "Another phone tried to pair at the same time, so the Mac stopped both: try again."},
        {"denied", "The pairing was not allowed on the Mac."},
        {"replaced", "This phone connected again elsewhere, which replaced this session."},
        {"removed", "The phone was removed on the Mac."},
        {"update_needed", "The Mac needs a newer phone for pairing."},
        {"bad_reveal", "The pairing check failed: try again."},
        {"closing", "The Mac closed the session: this phone's protocol does not match the Mac's."},
    };
    auto it = said.find(reason);
    if (it != said.end()) return it->second;
    return "The Mac closed the connection" + (reason.empty() ? std::string(".") : " (reason \"" + reason + "\").");
}

std::string addressOf(const std::string& host, std::uint16_t port) { return host + " port " + std::to_string(port); }

// Opens the connection, telling why the Mac could not be reached.
void reach(PhoneClient& phone, const std::string& host, std::uint16_t port) {
    try {
        phone.open();
    } catch (const boost::system::system_error& e) {
        namespace error = boost::asio::error;
        const auto code = e.code();
        std::string why;
        if (code == error::connection_refused)
            why = "nothing answers on that port (is the program running, and on this port?)";
        else if (code == error::timed_out)
            why = "it did not answer in time";
        else if (code == error::host_not_found || code == error::host_not_found_try_again)
            why = "there is no such host";
        else if (code == error::network_unreachable || code == error::host_unreachable)
            why = "there is no route to it from here";
        else
            why = code.message();
        throw Failure("Can't reach the Mac at " + addressOf(host, port) + ": " + why + ".");
    }
}

// The secure handshake towards the Mac's key.
void secure(PhoneClient& phone, const Bytes& macKey) {
    try {
        phone.handshake(macKey);
    } catch (const std::exception&) {
        throw Failure(phone.closed() ? "The Mac closed the connection during the secure handshake: it does not "
                                       "take this phone's key, or its own key is not the one saved."
                                     : "The Mac did not complete the secure handshake.");
    }
}

// The next message, which must be of this type.
Message next(PhoneClient& phone, const std::string& type, const std::string& what) {
    auto message = phone.receive(std::chrono::seconds(10));
    if (!message)
        throw Failure(phone.closed() ? "The Mac closed the connection before sending the " + what + "."
                                     : "The Mac sent no " + what + ".");
    const auto t = message->value("t", "");
    if (t == "bye") throw Failure(byeSentence(message->value("reason", "")));
    if (t != type) throw Failure("The Mac sent a \"" + t + "\" message where the " + what + " was expected.");
    return *message;
}

std::optional<SavedState> loadState(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(in);
        auto priv = bytesFromBase64URL(j.at("phone_key").get<std::string>());
        auto mac = bytesFromBase64URL(j.at("mac_key").get<std::string>());
        if (!priv || priv->size() != 32 || !mac || mac->size() != 32) throw Failure("");
        auto key = X25519PrivateKey::fromRaw(*priv);
        return SavedState{{*priv, key.publicKey()}, *mac, j.at("host").get<std::string>(), j.at("port").get<std::uint16_t>()};
    } catch (const std::exception&) {
        throw Failure(path.string() + " does not hold a paired phone: pair again, or give another file with --state.");
    }
}

// The phone's private key is a secret: owner-only file in an owner-only folder, written whole
// under a temporary name.
void saveState(const std::filesystem::path& path, const SavedState& state) {
    nlohmann::json j = {{"phone_key", base64URL(state.phone.privateKey)},
                        {"mac_key", base64URL(state.macKey)},
                        {"host", state.host},
                        {"port", state.port}};
    auto text = j.dump() + "\n";
    std::error_code ignored;
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ignored)) {
        std::filesystem::create_directories(path.parent_path(), ignored);
        ::chmod(path.parent_path().c_str(), 0700);
    }
    auto temp = path;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw Failure("Can't save the phone's key in " + path.string() + ": " + std::strerror(errno) + ".");
    }
}

void print(const Message& message) { std::cout << message.dump() << std::endl; }

// Pings that keep the connection alive; their pongs are not the user's to read.
class KeepAlive {
public:
    explicit KeepAlive(std::chrono::seconds every) : every_(every) {}
    void tick(PhoneClient& phone) {
        if (std::chrono::steady_clock::now() - last_ < every_) return;
        // Ids no phone of a person would type, and few outstanding: a Mac that stops answering
        // leaves at most a handful.
        if (pending_.size() >= 8) pending_.erase(pending_.begin());
        pending_.insert(nextID_);
        phone.send({{"t", "ping"}, {"id", nextID_++}, {"ts", 0}});
        last_ = std::chrono::steady_clock::now();
    }
    // Whether the message answers one of these pings (and is then not shown).
    bool answered(const Message& message) {
        if (message.value("t", "") != "pong") return false;
        const auto id = message.contains("id") && message["id"].is_number_integer() ? message["id"].get<std::int64_t>() : -1;
        return pending_.erase(id) > 0;
    }

private:
    std::chrono::seconds every_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::int64_t nextID_ = 9'000'000'001;
    std::set<std::int64_t> pending_;
};

// Prints what arrives and sends what is typed, until the Mac closes or standard input ends.
int session(PhoneClient& phone) {
    KeepAlive alive(std::chrono::seconds(15));
    std::string pending;
    bool inputOpen = true;
    for (;;) {
        if (auto message = phone.receive(std::chrono::milliseconds(100))) {
            if (message->value("t", "") == "bye") {
                std::cerr << byeSentence(message->value("reason", "")) << "\n";
                return 1;
            }
            if (!alive.answered(*message)) print(*message);
        }
        if (phone.closed()) {
            std::cerr << "The Mac closed the connection.\n";
            return 0;
        }
        alive.tick(phone);
        if (!inputOpen) continue;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 0) <= 0) continue;
        char buffer[4096];
        auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // Keep listening after the input ends, as a phone left on the table would.
            inputOpen = false;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
            auto line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            auto message = nlohmann::json::parse(line, nullptr, false);
            if (message.is_discarded())
                std::cerr << "Not sent: the line is not JSON.\n";
            else if (!message.is_object() || !message.contains("t") || !message["t"].is_string())
                std::cerr << "Not sent: a message is a JSON object with its type in \"t\", such as {\"t\":\"ping\",\"id\":1}.\n";
            else
                phone.send(message);
        }
    }
}

// Waits for the user's answer on the Mac, pinging so that the Mac keeps the connection.
void awaitApproval(PhoneClient& phone) {
    KeepAlive alive(std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(150)) {
        if (auto message = phone.receive(std::chrono::milliseconds(500))) {
            const auto type = message->value("t", "");
            if (type == "pair.ok") {
                std::cerr << "Allowed on the Mac and paired; this phone is " << message->value("pid", "") << ".\n";
                return;
            }
            if (type == "bye") throw Failure(byeSentence(message->value("reason", "")));
            if (!alive.answered(*message)) print(*message);
        }
        if (phone.closed()) throw Failure("The Mac closed the connection before the pairing was allowed.");
        alive.tick(phone);
    }
    throw Failure("No answer from the Mac: the pairing was neither allowed nor denied there.");
}

// The Mac's key from a key request on a connection of its own, for a phone that has only the code.
Bytes askForKey(const SavedState& state) {
    PhoneClient asker(state.host, state.port, state.phone);
    reach(asker, state.host, state.port);
    std::optional<KeyReply> reply;
    try {
        reply = asker.requestKey();
    } catch (const std::exception&) {
        throw Failure("The program at " + addressOf(state.host, state.port) + " did not answer as a Mac does.");
    }
    if (!reply)
        throw Failure("The Mac did not give its key: pairing is not open on it (choose \"Add device…\" there), or "
                      "it has had too many tries from this address and is turning it away for a minute.");
    return reply->computerKey;
}

int pair(SavedState state, const std::optional<PairLink>& link, const std::optional<std::string>& code,
         const std::string& name, const std::filesystem::path& statePath) {
    state.macKey = link ? link->computerKey : askForKey(state);
    PhoneClient phone(state.host, state.port, state.phone);
    reach(phone, state.host, state.port);
    secure(phone, state.macKey);
    Message answer;
    try {
        answer = phone.pairHello(link ? PairAdmission::byToken(link->token) : PairAdmission::byCode(*code), name);
    } catch (const PhoneError&) {
        throw Failure(phone.closed() ? "The Mac closed the connection when asked to pair."
                                     : "The Mac did not answer the pairing as a Mac does.");
    }
    const auto type = answer.value("t", "");
    if (type == "bye") throw Failure(byeSentence(answer.value("reason", "")));
    if (type != "pair.pending") throw Failure("The Mac answered the pairing with a \"" + type + "\" message.");
    std::cerr << "Pairing check code " << phone.reveal()
              << ": allow this phone on the Mac only if it shows the same number.\n";
    awaitApproval(phone);
    saveState(statePath, state);
    std::cerr << "The phone's key is saved in " << statePath.string() << ".\n";
    print(next(phone, "welcome", "welcome"));
    print(next(phone, "state", "first state"));
    return session(phone);
}

int connect(SavedState state) {
    PhoneClient phone(state.host, state.port, state.phone);
    reach(phone, state.host, state.port);
    secure(phone, state.macKey);
    phone.hello("connect");
    print(next(phone, "welcome", "welcome"));
    print(next(phone, "state", "first state"));
    return session(phone);
}

int run(const std::vector<std::string>& positional, std::map<std::string, std::string>& options) {
    const std::filesystem::path statePath = options.count("state") ? options["state"] : defaultStatePath().string();
    const std::string name = options.count("name") ? options["name"] : "corvane-phone";
    const auto& command = positional[0];
    if (command == "pair" && positional.size() == 4) {
        SavedState state{PhoneIdentity::generate(), {}, positional[1], portOf(positional[2])};
        return pair(std::move(state), std::nullopt, positional[3], name, statePath);
    }
    if (command == "pair-link" && positional.size() == 2) {
        auto link = PairLink::fromURL(positional[1]);
        if (!link) throw Failure("That is not a pairing link: copy the whole link the Mac shows.");
        std::string address = link->addresses.empty() ? "" : link->addresses.front();
        auto colon = address.rfind(':');
        SavedState state{PhoneIdentity::generate(), {}, {}, 0};
        state.host = options.count("host") ? options["host"] : address.substr(0, colon);
        const std::string port = options.count("port") ? options["port"]
                                 : colon == std::string::npos ? std::string()
                                                              : address.substr(colon + 1);
        if (state.host.empty() || port.empty())
            throw Failure("The link names no address of the Mac: give one with --host and --port.");
        state.port = portOf(port);
        return pair(std::move(state), link, std::nullopt, name, statePath);
    }
    if (command == "connect" && positional.size() == 1) {
        auto state = loadState(statePath);
        if (!state && !options.count("state") && std::filesystem::exists("corvane-phone.json"))
            throw Failure("No phone is paired in " + statePath.string() +
                          "; a key saved here by an earlier version is used with --state corvane-phone.json.");
        if (!state) throw Failure("No phone is paired yet (" + statePath.string() + " does not exist): pair first.");
        if (options.count("host")) state->host = options["host"];
        if (options.count("port")) state->port = portOf(options["port"]);
        return connect(std::move(*state));
    }
    usage();
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
            options[arg.substr(2)] = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            usage();
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        usage();
        return 2;
    }
    try {
        return run(positional, options);
    } catch (const Failure& e) {
        std::cerr << e.what() << "\n";
    } catch (const std::exception&) {
        // Whatever the client library met that the steps above did not tell apart.
        std::cerr << "The connection with the Mac failed: it sent something this phone could not read.\n";
    }
    return 1;
}
