// The message decoder fed arbitrary plaintext, as a connection hands it every decrypted frame.
// Decoding either gives a message or throws one of its documented errors; a message it gives can
// be encoded again (unless the compact form outgrows the size limit), and decoding that encoding
// gives the same message back in the same bytes.
#include <cstdlib>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Spec.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Message message;
    try {
        message = Messages::decode(std::span(data, size));
    } catch (const Messages::Error&) {
        return 0;
    } catch (const Message::exception&) {
        return 0;  // the reader's own errors: malformed JSON, a number out of range
    }
    const Message& decoded = message;
    if (!decoded.is_object() || !decoded.contains("t") || !decoded.at("t").is_string()) std::abort();

    Bytes encoded;
    try {
        encoded = Messages::encode(message);
    } catch (const Messages::Error& e) {
        if (e.kind != Messages::MessageError::tooLarge) std::abort();
        return 0;
    }
    if (encoded.size() > Spec::maxMessageBytes) std::abort();
    const Message again = Messages::decode(encoded);
    if (again != message) std::abort();
    if (Messages::encode(again) != encoded) std::abort();
    return 0;
}
