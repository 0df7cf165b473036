// A stand-in for the program that hosts the library: it loads the built
// library by path, owns a guest memory block and a register context, writes
// guest words and texts the way the guest lays them out, and calls the entry
// points exactly as the real host routes the game's calls.
#pragma once

#include "os/os.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rig_host {

// The host's register record: general registers as 64-bit slots first, then
// state of the host's own that the library must leave alone.
struct GuestContext {
    std::uint64_t gpr[32];
    std::uint64_t host_private[16];
};

using EntryPoint = void (*)(std::uint8_t* memory, GuestContext* context);

// The game's per-frame record as it lies in guest memory: fifteen words.
struct FrameRecord {
    std::int32_t active = 1;
    std::int32_t unused = 0;
    std::int32_t frame_step = 1;
    std::int32_t health = 100;
    std::int32_t boost_brake = 0;
    float position[3] = {0.0f, 0.0f, 0.0f};  // game units
    float forward[3] = {0.0f, 0.0f, -1.0f};  // game space: -z is ahead
    float up[3] = {0.0f, 1.0f, 0.0f};
    std::int32_t bank_input = 0;
};
static_assert(sizeof(FrameRecord) == 60);

inline constexpr std::uint32_t guest_base = 0x80000000u;

// Where the host stand-in keeps things in guest memory.
inline constexpr std::uint32_t record_address = guest_base + 0x100;
inline constexpr std::uint32_t text_address = guest_base + 0x200;

class RigHost {
public:
    // Loads the library, resolves its three exports and checks that its
    // interface version reads 1; throws std::runtime_error otherwise.
    explicit RigHost(const std::string& library_path = default_library_path(),
                     std::size_t memory_size = std::size_t{64} * 1024);
    ~RigHost();
    RigHost(const RigHost&) = delete;
    RigHost& operator=(const RigHost&) = delete;

    // The library built beside the running executable.
    static std::string default_library_path();

    std::uint32_t api_version() const { return api_version_; }

    // Guest memory, by the guest's own address and byte rules.
    std::uint8_t* memory() { return memory_; }
    std::size_t memory_size() const { return memory_size_; }
    void write_word(std::uint32_t address, std::uint32_t value);
    void write_float(std::uint32_t address, float value);
    void write_byte(std::uint32_t address, std::uint8_t value);
    // The bytes of `text`, followed by a zero byte when `terminate` is set.
    // Writes that would leave the guest memory throw std::out_of_range.
    void write_text(std::uint32_t address, std::string_view text, bool terminate = true);
    void write_record(std::uint32_t address, const FrameRecord& record);

    GuestContext& context() { return context_; }
    // Argument registers hold their 32-bit guest value sign-extended.
    void set_register(int reg, std::uint32_t value);

    // Calls configure with `host_text` written to guest memory (or a null
    // address when absent) and the other arguments in registers 4, 6 and 7.
    void configure(bool enabled, std::optional<std::string_view> host_text, std::int32_t port,
                   std::int32_t shake_percent);
    // Calls configure with the registers exactly as they stand.
    void call_configure();
    // Calls configure with registers of another host thread.
    void call_configure(GuestContext& context);

    void update(const FrameRecord& record);
    // Calls update with register 4 exactly as it stands.
    void call_update();

private:
    void check_range(std::uint32_t address, std::size_t size) const;

    void* library_ = nullptr;
    std::uint32_t api_version_ = 0;
    EntryPoint configure_ = nullptr;
    EntryPoint update_ = nullptr;
    std::uint8_t* memory_ = nullptr;
    std::size_t memory_size_ = 0;
    GuestContext context_{};
};

}  // namespace rig_host
