/*
 * Plays the phone's half of a Noise handshake and the encrypted traffic after it, in frames whose
 * first two bytes are skipped on reading. hello1() comes first, finish() takes the reply, and only
 * then may seal() and open() run, because both use the transport that finish() creates.
 */
#include "tests/support/ScriptedLink.h"

#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Spec.h"

namespace corvane::test {

ScriptedPhone::ScriptedPhone(const Bytes& computerKey, std::string transport)
    : key_(X25519PrivateKey::generate()),
      initiator_(key_, computerKey, Spec::prologue(transport), X25519PrivateKey::generate()) {}

Bytes ScriptedPhone::hello1() { return Framing::frame(initiator_.writeMessage1({})); }

bool ScriptedPhone::finish(const Bytes& frame) {
    if (frame.size() < 2) return false;
    try {
        auto result = initiator_.readMessage2(std::span(frame).subspan(2));
        transport_.emplace(std::move(result.transport));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Bytes ScriptedPhone::seal(const Message& msg) { return Framing::frame(transport_->encrypt(Messages::encode(msg))); }

std::vector<Message> ScriptedPhone::open(const std::vector<Bytes>& frames, std::size_t from) {
    std::vector<Message> out;
    // Noise counts messages, so frames must be opened in the order written, each once.
    for (std::size_t i = from; i < frames.size(); ++i)
        out.push_back(Messages::decode(transport_->decrypt(std::span(frames[i]).subspan(2))));
    return out;
}

}  // namespace corvane::test
