// The natives of the streaming app. The app carries them out itself, before a Mac step is
// reached, so the engine never performs them.
#include "CorvaneConsoleMac/control/NativeActions.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

void carriedOutByTheApp(const NativeContext&, const Message&) { throw RunFailure("failed", std::nullopt, "Not built yet"); }

constexpr NativeAction streamingList[] = {
    {"stream.switch_scene", NativeNeed::streamingApp, carriedOutByTheApp},
    {"stream.set_source_volume", NativeNeed::streamingApp, carriedOutByTheApp},
    {"stream.mute_source", NativeNeed::streamingApp, carriedOutByTheApp},
    {"stream.unmute_source", NativeNeed::streamingApp, carriedOutByTheApp},
};

}  // namespace

std::span<const NativeAction> streamingNatives() { return streamingList; }

}  // namespace corvane
