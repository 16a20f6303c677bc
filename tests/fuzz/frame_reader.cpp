// The frame reader fed an arbitrary byte stream in arbitrary cuts. Whatever the cuts, it must
// return the same frames as a reader given the whole stream at once, each frame must put back
// together the bytes it was cut from, and once drained it must hold no more than
// the start of one frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "CorvaneCore/link/Framing.h"

using namespace corvane;

namespace {

struct Outcome {
    std::vector<Bytes> frames;
    bool badLength = false;
};

// Drains the reader as a connection does after each arrival: copied frames, or frames where they
// lie (the way a lent arrival is read).
// At most `most` frames are taken, as an owner holding its reading leaves the rest.
void drain(FrameReader& reader, Outcome& out, bool inPlace = false, std::size_t most = SIZE_MAX) {
    for (std::size_t taken = 0; taken < most; ++taken) {
        std::optional<Bytes> frame;
        try {
            if (!inPlace) {
                frame = reader.next();
            } else if (auto payload = reader.nextInPlace()) {
                frame.emplace(payload->begin(), payload->end());
            }
        } catch (const FrameReader::Error& e) {
            if (e.kind != FrameReader::Failure::badLength) std::abort();
            out.badLength = true;
            return;
        }
        if (!frame) return;
        if (frame->empty() || frame->size() > Framing::maxPayloadBytes) std::abort();
        out.frames.push_back(std::move(*frame));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The first bytes choose where the stream is cut, and whether each piece is appended or lent;
    // the rest is the stream.
    std::vector<std::size_t> cuts;
    std::vector<bool> lent, held;
    const std::size_t cutCount = input.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < cutCount; ++i) {
        cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 300));
        lent.push_back(input.ConsumeBool());
        held.push_back(input.ConsumeBool());
    }
    const Bytes stream = input.ConsumeRemainingBytes<std::uint8_t>();

    Outcome whole;
    {
        FrameReader reader;
        reader.append(stream);
        drain(reader, whole);
    }

    Outcome pieces;
    FrameReader reader;
    std::size_t at = 0, turn = 0;
    while (at < stream.size() && !pieces.badLength) {
        const std::size_t which = cuts.empty() ? 0 : turn++ % cuts.size();
        const std::size_t length = cuts.empty() ? 1 : std::min(cuts[which], stream.size() - at);
        if (!cuts.empty() && lent[which]) {
            // A copy the reader may only borrow: it is overwritten once the reader has settled.
            Bytes arrival(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + length));
            reader.lend(arrival);
            drain(reader, pieces, true, held[which] ? 1 : SIZE_MAX);
            reader.settle();
            std::fill(arrival.begin(), arrival.end(), 0);
        } else {
            reader.append(std::span(stream).subspan(at, length));
            drain(reader, pieces);
        }
        at += length;
        if (!cuts.empty() && held[which]) continue;
        // Drained, it holds at most the start of one frame: its two length bytes and part of its payload.
        if (!pieces.badLength && reader.buffer().size() > Framing::maxPayloadBytes + 1) std::abort();
    }

    if (!pieces.badLength) drain(reader, pieces);  // what holding left behind
    if (whole.badLength != pieces.badLength || whole.frames != pieces.frames) std::abort();

    // The frames, framed again, are the stream they came from.
    Bytes again;
    for (const Bytes& frame : whole.frames) {
        Bytes framed = Framing::frame(frame);
        again.insert(again.end(), framed.begin(), framed.end());
    }
    if (again.size() > stream.size() || !std::equal(again.begin(), again.end(), stream.begin())) std::abort();
    return 0;
}
