// The message decoder fed arbitrary plaintext, as a connection hands it every decrypted frame.
// Decoding either gives a message or throws one of its documented errors; a message it gives can
// be encoded again (unless the compact form outgrows the size limit), and decoding that encoding
// gives the same message back in the same bytes. Read as a session's reading queue reads it, with
// a chunk's Base64 decoded as it is parsed, it is the same message but for that "data", which
// holds the bytes its text stands for.
#include <cstdlib>

#include "CorvaneCore/link/Encoding.h"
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

    Bytes padded(data, data + size);
    padded.resize(size + Messages::decodePadding);
    Message read;
    try {
        read = Messages::decodePadded(std::span(padded).first(size), 12288);
    } catch (...) {
        std::abort();
    }
    if (auto it = read.find("data"); it != read.end() && it->is_binary()) {
        if (decoded.at("data") != ContentBase64::encode(it->get_binary())) std::abort();
        *it = decoded.at("data");
    }
    if (read != decoded) std::abort();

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
