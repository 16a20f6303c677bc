// The transport after a real handshake, fed frames that the input chooses: genuine messages of
// the phone, the same with one bit flipped, replays and arbitrary bytes, mixed with messages the
// Mac sends. Genuine messages must open to exactly what was sealed; everything else must fail
// with decryptFailed and leave the receive counter where it was, so the next genuine message
// still opens. Whatever opens goes on to the message decoder, as on a connection.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Spec.h"
#include "tests/fuzz/FuzzKeys.h"

using namespace corvane;

namespace {

struct Session {
    NoiseTransport phone;
    NoiseTransport mac;
};

Session handshake() {
    const Bytes prologue = Spec::prologue("tcp");
    NoiseIKInitiator initiator(fuzz::phoneStatic(), fuzz::macStatic().publicKey(), prologue, fuzz::phoneEphemeral());
    NoiseIKResponder responder(fuzz::macStatic(), prologue, fuzz::macEphemeral());
    responder.readMessage1(initiator.writeMessage1());
    auto answer = responder.writeMessage2();
    auto phone = initiator.readMessage2(answer.message);
    return {std::move(phone.transport), std::move(answer.transport)};
}

// What the connection does with an opened frame; any outcome but a crash is fine here.
void decode(const Bytes& plain) {
    try {
        Messages::decode(plain);
    } catch (const std::exception&) {
    }
}

// A frame that must not open: the counter stays, and the error is decryptFailed.
void mustFail(NoiseTransport& mac, const Bytes& frame) {
    const std::uint64_t before = mac.receive().n;
    try {
        mac.decrypt(frame);
    } catch (const NoiseFailure& e) {
        if (e.kind != NoiseError::decryptFailed || mac.receive().n != before) std::abort();
        return;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Session fresh = handshake();
    Session s = fresh;
    if (s.phone.handshakeHash() != s.mac.handshakeHash()) std::abort();

    FuzzedDataProvider input(data, size);
    Bytes lastGenuine;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {  // the phone sends a message
                Bytes plain = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 600));
                lastGenuine = s.phone.encrypt(plain);
                if (lastGenuine.size() != plain.size() + 16) std::abort();
                if (s.mac.decrypt(lastGenuine) != plain) std::abort();
                decode(plain);
                break;
            }
            case 1: {  // the same with one bit flipped; the phone's counter has moved on regardless
                Bytes plain = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
                Bytes sealed = s.phone.encrypt(plain);
                const std::size_t bit = input.ConsumeIntegralInRange<std::size_t>(0, sealed.size() * 8 - 1);
                sealed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                mustFail(s.mac, sealed);
                // The Mac never accepted it, so the phone's next message takes the same counter.
                s.phone.send().n -= 1;
                break;
            }
            case 2:  // a replay of the last genuine message
                if (!lastGenuine.empty()) mustFail(s.mac, lastGenuine);
                break;
            case 3: {  // arbitrary bytes
                Bytes frame = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 200));
                mustFail(s.mac, frame);
                break;
            }
            case 4: {  // the Mac sends a message
                Bytes plain = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 600));
                if (s.phone.decrypt(s.mac.encrypt(plain)) != plain) std::abort();
                break;
            }
        }
    }
    return 0;
}
