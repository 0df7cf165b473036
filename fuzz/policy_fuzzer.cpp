// Drives the monitor's receive step through one schedule of senders,
// pauses, hold-ups, repeats, relayed copies and the owner's park chosen by
// the input, judging it after every pass by the policy page's promises
// (tests/policy_simulation.h says which). The long fuzz run gives it a
// million schedules.
#include "policy_simulation.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The input's bytes as the schedule's choices: 0 once they run out.
class InputRandom {
public:
    InputRandom(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint32_t below(std::uint32_t n)
    {
        if (n <= 1) return 0;
        std::uint32_t value = 0;
        for (std::uint32_t range = 1; range < n && used_ < size_; range <<= 8) value = value << 8 | data_[used_++];
        return value % n;
    }
    bool exhausted() const { return used_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputRandom random(data, size);
    policy_simulation::Simulation<InputRandom> simulation(random);
    const std::string failure = simulation.run(100000);
    if (!failure.empty()) {
        std::fprintf(stderr, "policy_fuzzer: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
