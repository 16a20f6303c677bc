// The store file decoder fed arbitrary file contents, as a launch reads "store.json". It either
// gives a store or throws its own error (which moves the file aside); a store it gives is written
// and read back unchanged.
#include <cstdlib>
#include <string>

#include "CorvaneConsoleMac/link/Store.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StoreFile file;
    try {
        file = decodeStoreFile(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const StoreDecodeError&) {
        return 0;
    }
    if (file.discoveryKey && file.discoveryKey->size() != 32) std::abort();
    const std::string written = encodeStoreFile(file);
    if (decodeStoreFile(written) != file) std::abort();
    if (encodeStoreFile(decodeStoreFile(written)) != written) std::abort();
    return 0;
}
