// The Mac's Noise responder fed an arbitrary first frame as message 1. It either refuses it with
// one of its errors, or has read a 32-byte static key from it and then answers with a 48-byte
// message 2. The seeds hold real messages 1 made with the fixed keys, so mutations reach past the
// length check into the decryption of the static key and the payload.
#include <cstdlib>

#include "CorvaneCore/link/Spec.h"
#include "tests/fuzz/FuzzKeys.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bytes prologue = Spec::prologue("tcp");
    NoiseIKResponder responder(fuzz::macStatic(), prologue, fuzz::macEphemeral());
    NoiseIKResponder::ReadMessage1Result read;
    try {
        read = responder.readMessage1(std::span(data, size));
    } catch (const NoiseFailure& e) {
        if (e.kind != NoiseError::badMessageLength && e.kind != NoiseError::decryptFailed) std::abort();
        if ((e.kind == NoiseError::badMessageLength) != (size < 96)) std::abort();
        return 0;
    } catch (const KeyAgreementFailure&) {
        return 0;
    }
    if (read.remoteStatic.size() != 32 || read.payload.size() != size - 96) std::abort();
    try {
        auto written = responder.writeMessage2();
        if (written.message.size() != 48 || written.transport.remoteStatic() != read.remoteStatic) std::abort();
    } catch (const KeyAgreementFailure&) {
        // The phone's static key may be a point the key agreement refuses.
    }
    return 0;
}
