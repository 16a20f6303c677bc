#pragma once
// The System Management Controller through its I/O Kit user client: open a connection to the
// "AppleSMC" service, then call method 2 with one 80-byte structure in and one out (the key at
// offset 0, its data size at 28 and type at 32, the result at 40, the command at 42, the index
// at 44 and the key's bytes from 48).
//
// The stand-in simulates a controller with a table of keys ("#KEY" counts them): commands 5
// (read the key's bytes), 8 (the key at an index) and 9 (the key's information). Tests set the
// keys, take the controller away, and count the calls.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform::IOKit::SMC {

using Connection = std::uint32_t;
using Structure = std::array<std::uint8_t, 80>;

// A connection to the controller's user client; 0 when there is no controller or it refuses.
Connection open();
void close(Connection connection);
// Method 2 of the user client; 0 on success.
int call(Connection connection, const Structure& in, Structure& out);

// Stand-in control. One key: its four characters, its four-character data type and its bytes.
struct SimulatedKey {
    std::string code;
    std::string type;
    std::vector<std::uint8_t> bytes;
};
void setKeys(std::vector<SimulatedKey> keys);
void setAvailable(bool available);
// How many times `open` and `call` were called since the last reset.
int opens();
int calls();
// Back to the start: available, a few keys of an Apple silicon Mac.
void resetSMC();

}  // namespace corvane::platform::IOKit::SMC
