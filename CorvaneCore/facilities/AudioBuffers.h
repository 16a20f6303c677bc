#pragma once
// The buffer list that an audio device's I/O cycle hands over: a count of buffers followed by
// the buffers themselves, each with its channel count, its size in bytes and its samples
// (32-bit floats, channels interleaved). The layout is the platform's, so the render step can
// work on the lists the system passes in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace corvane {

struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byteSize = 0;
    void* data = nullptr;
};

struct AudioBufferList {
    std::uint32_t count = 0;
    // The first of `count` buffers; the others follow it in memory.
    AudioBuffer buffers[1];

    AudioBuffer* begin() { return buffers; }
    AudioBuffer* end() { return buffers + count; }
    const AudioBuffer* begin() const { return buffers; }
    const AudioBuffer* end() const { return buffers + count; }
};

// A buffer list with room for a given number of buffers, for the code that hands lists to an
// I/O cycle (the audio system, tests, benchmarks). The buffers start empty.
class AudioBufferListStorage {
public:
    explicit AudioBufferListStorage(std::uint32_t count)
        : memory_(new std::byte[bytesFor(count)]) {
        list_ = new (memory_.get()) AudioBufferList;
        list_->count = count;
        for (std::uint32_t i = 1; i < count; ++i) new (list_->begin() + i) AudioBuffer;
    }
    AudioBufferListStorage(const AudioBufferListStorage&) = delete;
    AudioBufferListStorage& operator=(const AudioBufferListStorage&) = delete;

    AudioBufferList& list() { return *list_; }
    const AudioBufferList& list() const { return *list_; }
    AudioBuffer& operator[](std::uint32_t i) { return list_->begin()[i]; }

private:
    static std::size_t bytesFor(std::uint32_t count) {
        return offsetof(AudioBufferList, buffers) + sizeof(AudioBuffer) * (count > 0 ? count : 1);
    }
    std::unique_ptr<std::byte[]> memory_;
    AudioBufferList* list_ = nullptr;
};

}  // namespace corvane
