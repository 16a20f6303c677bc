// corvane-phone: a phone on the command line, for pairing with a running program by hand.
//
//   corvane-phone pair HOST PORT CODE [--name NAME] [--state FILE]
//   corvane-phone pair-link LINK [--host HOST --port PORT] [--name NAME] [--state FILE]
//   corvane-phone connect [--host HOST --port PORT] [--state FILE]
//
// Pairing saves the phone's key, the Mac's key and its address in the state file (owner-only,
// default ./corvane-phone.json), so "connect" can open a session later. Once a session is open,
// every JSON object typed on standard input (one per line) is sent, and every message that
// arrives is printed as one JSON line. The phone pings the Mac every 15 s to stay connected.
#include <poll.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Noise.h"
#include "tests/support/PhoneClient.h"

using namespace corvane;
using namespace corvane::test;

namespace {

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

std::optional<SavedState> loadState(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(in);
        auto priv = bytesFromBase64URL(j.at("phone_key").get<std::string>());
        auto mac = bytesFromBase64URL(j.at("mac_key").get<std::string>());
        if (!priv || priv->size() != 32 || !mac || mac->size() != 32) return std::nullopt;
        auto key = X25519PrivateKey::fromRaw(*priv);
        return SavedState{{*priv, key.publicKey()}, *mac, j.at("host").get<std::string>(), j.at("port").get<std::uint16_t>()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The phone's private key is a secret: owner-only file, written whole under a temporary name.
void saveState(const std::string& path, const SavedState& state) {
    nlohmann::json j = {{"phone_key", base64URL(state.phone.privateKey)},
                        {"mac_key", base64URL(state.macKey)},
                        {"host", state.host},
                        {"port", state.port}};
    auto text = j.dump() + "\n";
    auto temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("can't write " + temp);
    }
    ::close(fd);
    if (std::rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("can't write " + path);
}

void print(const Message& message) {
    std::cout << message.dump() << std::endl;
}

// Prints what arrives and sends what is typed, until the Mac closes or standard input ends.
int session(PhoneClient& phone) {
    auto lastPing = std::chrono::steady_clock::now();
    std::int64_t pingID = 1000000;
    std::string pending;
    bool inputOpen = true;
    for (;;) {
        if (auto message = phone.receive(std::chrono::milliseconds(100))) print(*message);
        if (phone.closed()) {
            std::cerr << "the Mac closed the connection\n";
            return 0;
        }
        if (std::chrono::steady_clock::now() - lastPing > std::chrono::seconds(15)) {
            phone.send({{"t", "ping"}, {"id", pingID++}, {"ts", 0}});
            lastPing = std::chrono::steady_clock::now();
        }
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
            try {
                auto message = nlohmann::json::parse(line);
                if (!message.is_object() || !message.contains("t")) throw std::runtime_error("needs a \"t\"");
                phone.send(message);
            } catch (const std::exception& e) {
                std::cerr << "not sent: " << e.what() << "\n";
            }
        }
    }
}

// Waits for the user's answer on the Mac, pinging so that the Mac keeps the connection.
bool awaitApproval(PhoneClient& phone) {
    auto start = std::chrono::steady_clock::now();
    auto lastPing = start;
    std::int64_t pingID = 1;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(150)) {
        auto message = phone.receive(std::chrono::milliseconds(500));
        if (message) {
            auto type = message->value("t", "");
            if (type == "pong") continue;
            if (type == "pair.ok") {
                std::cerr << "paired; this phone is " << message->value("pid", "") << "\n";
                return true;
            }
            if (type == "bye") {
                std::cerr << "pairing refused: " << message->value("reason", "") << "\n";
                return false;
            }
            print(*message);
        }
        if (phone.closed()) {
            std::cerr << "the Mac closed the connection\n";
            return false;
        }
        if (std::chrono::steady_clock::now() - lastPing > std::chrono::seconds(10)) {
            phone.send({{"t", "ping"}, {"id", pingID++}, {"ts", 0}});
            lastPing = std::chrono::steady_clock::now();
        }
    }
    std::cerr << "no answer from the Mac\n";
    return false;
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
    std::string statePath = options.count("state") ? options["state"] : "corvane-phone.json";
    std::string name = options.count("name") ? options["name"] : "corvane-phone";
    const auto& command = positional[0];

    try {
        if (command == "pair" || command == "pair-link") {
            SavedState state{PhoneIdentity::generate(), {}, {}, 0};
            std::optional<PairLink> link;
            std::optional<std::string> code;
            if (command == "pair" && positional.size() == 4) {
                state.host = positional[1];
                state.port = static_cast<std::uint16_t>(std::stoul(positional[2]));
                code = positional[3];
            } else if (command == "pair-link" && positional.size() == 2) {
                link = PairLink::fromURL(positional[1]);
                if (!link) throw std::runtime_error("not a pairing link");
                std::string address = link->addresses.empty() ? "" : link->addresses.front();
                auto colon = address.rfind(':');
                state.host = options.count("host") ? options["host"] : address.substr(0, colon);
                state.port = static_cast<std::uint16_t>(
                    std::stoul(options.count("port") ? options["port"] : address.substr(colon + 1)));
            } else {
                usage();
                return 2;
            }
            PhoneClient phone(state.host, state.port, state.phone);
            std::string check = link ? phone.startPairing(*link, name)
                                     : phone.startPairing(PairAdmission::byCode(*code), std::nullopt, name);
            state.macKey = *phone.computerKey();
            std::cerr << "check code " << check << ": allow this phone on the Mac only if it shows the same number\n";
            if (!awaitApproval(phone)) return 1;
            saveState(statePath, state);
            std::cerr << "saved in " << statePath << "\n";
            print(phone.expect("welcome"));
            print(phone.expect("state"));
            return session(phone);
        }
        if (command == "connect" && positional.size() == 1) {
            auto state = loadState(statePath);
            if (!state) throw std::runtime_error("no paired phone in " + statePath + "; pair first");
            if (options.count("host")) state->host = options["host"];
            if (options.count("port")) state->port = static_cast<std::uint16_t>(std::stoul(options["port"]));
            PhoneClient phone(state->host, state->port, state->phone);
            print(phone.connectSession(state->macKey));
            print(*phone.lastState());
            return session(phone);
        }
        usage();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "corvane-phone: " << e.what() << "\n";
        return 1;
    }
}
