// The update runs inside the game's frame: once the link is open it must not
// touch the heap at all. This program counts every allocation in the
// process, the library's included, by standing in for malloc and operator new.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The C library's own allocator, under the names it exports for this purpose.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {
std::atomic<long> allocations{0};
}

extern "C" void* malloc(std::size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* memory, std::size_t size)
{
    ++allocations;
    return __libc_realloc(memory, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}

// operator new normally ends in malloc, but a library may bring its own.
void* operator new(std::size_t size)
{
    ++allocations;
    if (void* memory = __libc_malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

TEST(AllocationTest, UpdatesAllocateNothingOnceTheLinkIsOpen)
{
    auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    rig->configure(true, "127.0.0.1", receiver.port(), 50);

    rig_host::FrameRecord active = test_support::level_record();
    rig->update(active);  // opens the link; its console line may allocate
    ASSERT_TRUE(receiver.next().has_value());

    // Every kind of frame: boosting (vibration on), cruising, braking, hits,
    // teleports, inactive frames, long frames; and shake-only configure calls
    // in between, which do not reopen the link.
    const long before = allocations.load();
    for (int i = 0; i < 20000; ++i) {
        rig_host::FrameRecord record = active;
        record.active = i % 7 == 6 ? 0 : 1;
        record.boost_brake = i % 300 < 150 ? 1 : (i % 300 < 200 ? 0 : -1);
        record.frame_step = 1 + i % 5;
        record.health = 100 - i % 50;
        record.position[0] = static_cast<float>(i % 1000) * (i % 500 == 0 ? 1000.0f : 1.0f);
        record.bank_input = i % 161 - 80;
        rig->update(record);
        if (i % 1000 == 999) rig->configure(true, "127.0.0.1", receiver.port(), i % 2 == 0 ? 0 : 100);
    }
    EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
