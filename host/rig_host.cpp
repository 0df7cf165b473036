/*
 * Loads the motion rig library and calls its two entry points with a guest memory block and a set
 * of guest registers. Data reaches the library in two steps: the write functions place words,
 * texts and records in guest memory, then set_register puts their guest addresses or plain values
 * in the context handed to the entry point. Each write passes through check_range first, so a bad
 * address throws instead of touching host memory. Registers and memory persist between calls, so
 * whatever a call does not set keeps its earlier value.
 */
#include "rig_host.h"

#include <cstring>
#include <stdexcept>

namespace rig_host {
namespace {

// The cast through int32_t copies bit 31 into the upper half: 0x80000100 becomes
// 0xFFFFFFFF80000100, while 50 stays 50.
std::uint64_t sign_extend(std::uint32_t value)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
}

std::uint32_t float_bits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

RigHost::RigHost(const std::string& library_path, std::size_t memory_size) : memory_size_(memory_size)
{
    std::string error;
    library_ = host_os::load_library(library_path, error);
    if (library_ == nullptr) throw std::runtime_error("cannot load " + library_path + ": " + error);

    // This export is a variable, not a function, so the lookup yields its address and the value is
    // read through it once the null test has passed.
    const auto* version = static_cast<const std::uint32_t*>(host_os::find_symbol(library_, "drovel_api_version"));
    configure_ = reinterpret_cast<EntryPoint>(host_os::find_symbol(library_, "tarn_motion_rig_configure"));
    update_ = reinterpret_cast<EntryPoint>(host_os::find_symbol(library_, "tarn_motion_rig_update"));
    if (version == nullptr || configure_ == nullptr || update_ == nullptr)
        throw std::runtime_error(library_path + " lacks the motion rig entry points");
    api_version_ = *version;
    if (api_version_ != 1)
        throw std::runtime_error(library_path + " has interface version " + std::to_string(api_version_));

    // Allocated last: a constructor that throws never runs its destructor, so a failed check above
    // leaves no guest memory behind.
    memory_ = host_os::allocate_guarded(memory_size_);
    if (memory_ == nullptr) throw std::runtime_error("cannot allocate guest memory");
}

RigHost::~RigHost()
{
    // The library stays loaded: its socket, like the real host's, lives until
    // the process ends.
    host_os::free_guarded(memory_, memory_size_);
}

std::string RigHost::default_library_path()
{
    return host_os::executable_dir() + host_os::library_file_name();
}

void RigHost::check_range(std::uint32_t address, std::size_t size) const
{
    const std::size_t offset = address - guest_base;
    // Subtracting from the memory size, rather than adding offset and size, cannot overflow. With
    // 65536 bytes, a word at 0x8000FFFE has offset 65534 and only 2 bytes left, so it throws. An
    // address below the base wraps in the subtraction above, but the first test catches it.
    if (address < guest_base || offset > memory_size_ || size > memory_size_ - offset)
        throw std::out_of_range(std::to_string(size) + " bytes at guest address " + std::to_string(address) +
                                " do not fit in the " + std::to_string(memory_size_) + "-byte guest memory");
}

void RigHost::write_word(std::uint32_t address, std::uint32_t value)
{
    check_range(address, sizeof value);
    std::memcpy(memory_ + (address - guest_base), &value, sizeof value);
}

void RigHost::write_float(std::uint32_t address, float value)
{
    write_word(address, float_bits(value));
}

void RigHost::write_byte(std::uint32_t address, std::uint8_t value)
{
    check_range(address ^ 3u, 1);
    // Words lie in host byte order, so the guest's byte order is reached by flipping the low two
    // address bits: guest byte 0x80000200 is stored at offset 0x203, and 0x80000203 at 0x200.
    memory_[(address ^ 3u) - guest_base] = value;
}

void RigHost::write_text(std::uint32_t address, std::string_view text, bool terminate)
{
    // The whole text, rounded out to whole words for the byte swap, or nothing.
    const std::size_t size = text.size() + (terminate ? 1 : 0);
    check_range(address & ~3u, ((address & 3u) + size + 3) & ~std::size_t{3});
    for (std::size_t i = 0; i < text.size(); ++i)
        write_byte(address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
    if (terminate) write_byte(address + static_cast<std::uint32_t>(text.size()), 0);
}

void RigHost::write_record(std::uint32_t address, const FrameRecord& record)
{
    std::uint32_t words[15];
    // Copying the raw bits carries the floats over unchanged beside the integers.
    std::memcpy(words, &record, sizeof words);
    for (std::uint32_t i = 0; i < 15; ++i) write_word(address + 4 * i, words[i]);
}

void RigHost::set_register(int reg, std::uint32_t value)
{
    context_.gpr[reg] = sign_extend(value);
}

void RigHost::configure(bool enabled, std::optional<std::string_view> host_text, std::int32_t port,
                        std::int32_t shake_percent)
{
    set_register(4, enabled ? 1 : 0);
    if (host_text) {
        write_text(text_address, *host_text);
        set_register(5, text_address);
    } else {
        set_register(5, 0);
    }
    set_register(6, static_cast<std::uint32_t>(port));
    set_register(7, static_cast<std::uint32_t>(shake_percent));
    call_configure();
}

void RigHost::call_configure()
{
    call_configure(context_);
}

void RigHost::call_configure(GuestContext& context)
{
    configure_(memory_, &context);
}

void RigHost::update(const FrameRecord& record)
{
    write_record(record_address, record);
    // Replaces the enabled flag that configure left in register 4, so configure sets that register
    // anew on each call.
    set_register(4, record_address);
    call_update();
}

void RigHost::call_update()
{
    update_(memory_, &context_);
}

}  // namespace rig_host
