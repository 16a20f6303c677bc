#pragma once
// Counts the allocations the calling thread makes, to show that the audio I/O path makes none.
#include <cstddef>

namespace corvane::test {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations on this thread since the counter was made.
    std::size_t count() const;
};

}  // namespace corvane::test
