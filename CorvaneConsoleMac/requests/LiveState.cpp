#include "CorvaneConsoleMac/requests/LiveState.h"

namespace corvane {

void LiveState::subscribed(Conn&, bool, bool) {}

}  // namespace corvane
