// Guest memory mapping and byte order, and the rules that bring the
// configure call's arguments into range.
#include "guest_memory.h"
#include "host/rig_host.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rig_host::guest_base;

// Checks how guest addresses, words and text are read out of a memory block, and how the configure
// arguments are brought into range. The fixture makes a block and its host pointer; tests write
// through the pointer or the rig, then read back through the tarn functions. Guest addresses go
// through slot, which copies bit 31 into the upper half as a 64-bit register would hold it:
// 0x80000010 becomes 0xFFFFFFFF80000010. The argument and range tests need no block.
std::uint64_t slot(std::uint32_t guest_value)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(guest_value)));
}

// Builds the string from a char pointer, so it ends at the first zero and the host text must be
// terminated.
std::string text_of(const tarn::HostText& host)
{
    return host.data();
}

class GuestMemoryTest : public ::testing::Test {
protected:
    // The block ends at an inaccessible page, so any read beyond it faults.
    rig_host::RigHost rig{rig_host::RigHost::default_library_path(), 8192};
    // Must stay declared after rig: members are initialised in declaration order, and this one
    // calls into rig.
    tarn::GuestMemory memory = rig.memory();
};

TEST_F(GuestMemoryTest, SignExtendedAddressesMapOntoTheBlock)
{
    EXPECT_EQ(tarn::guest_to_host(memory, slot(guest_base + 4096)), memory + 4096);
    EXPECT_EQ(tarn::guest_to_host(memory, slot(guest_base)), memory);
}

TEST_F(GuestMemoryTest, WordsAreHostOrderAndBytesSitAtAddressXorThree)
{
    // Lowest byte first, so a little-endian host loads the word as 0x11223344. Guest offset 16 is
    // its high byte, found at 16 ^ 3 = 19.
    const std::uint8_t bytes[4] = {0x44, 0x33, 0x22, 0x11};
    for (int i = 0; i < 4; ++i) memory[16 + i] = bytes[i];
    EXPECT_EQ(tarn::read_guest_i32(memory, slot(guest_base + 16)), 0x11223344);
    EXPECT_EQ(tarn::read_guest_u8(memory, slot(guest_base + 16)), 0x11);  // block byte 19
    EXPECT_EQ(tarn::read_guest_u8(memory, slot(guest_base + 19)), 0x44);  // block byte 16

    rig.write_float(guest_base + 32, -2.5f);
    EXPECT_EQ(tarn::read_guest_f32(memory, slot(guest_base + 32)), -2.5f);
}

TEST(GuestArgumentsTest, IntegersComeFromTheLowHalfAndNullIgnoresTheHighHalf)
{
    tarn::GuestContext context{};
    context.gpr[4] = 0xFFFFFFFFFFFFFFFFull;
    // Only the high half is set, so a null test on all 64 bits would wrongly take this for an
    // address.
    context.gpr[5] = 0x1234567800000000ull;
    context.gpr[6] = 0xABCDEF0000005136ull;  // low half 20790
    context.gpr[7] = 0x0000000100000000ull;
    EXPECT_EQ(tarn::guest_int_arg(context, 4), -1);
    EXPECT_TRUE(tarn::is_null_guest_address(tarn::guest_address_arg(context, 5)));
    EXPECT_EQ(tarn::guest_int_arg(context, 6), 20790);
    EXPECT_EQ(tarn::guest_int_arg(context, 7), 0) << "an enable flag set only above bit 31 is off";
}

TEST(ConfigureRangesTest, PortsAreClampedToOneThrough65535)
{
    // 65536 must become 65535; cutting it to 16 bits would give 0 instead.
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 1}, {-5, 1}, {INT32_MIN, 1}, {1, 1}, {20790, 20790}, {65535, 65535}, {65536, 65535}, {INT32_MAX, 65535}};
    for (auto [argument, port] : cases) EXPECT_EQ(tarn::clamp_port(argument), port) << argument;
}

TEST(ConfigureRangesTest, ShakePercentBecomesAFractionOfOne)
{
    // Compared exactly, without a tolerance, so 33 has to give the very float 0.33f. Values
    // outside 0 to 100 are held at the ends.
    const std::pair<std::int32_t, float> cases[] = {{-10, 0.0f}, {0, 0.0f},   {50, 0.5f},       {33, 0.33f},
                                                    {100, 1.0f}, {250, 1.0f}, {INT32_MIN, 0.0f}};
    for (auto [percent, fraction] : cases) EXPECT_EQ(tarn::boost_shake_from_percent(percent), fraction) << percent;
}

struct TextCase {
    const char* name;
    std::string guest_bytes;  // written without a terminator unless it holds one
    std::string expected;
};

class HostTextTest : public GuestMemoryTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(HostTextTest, DecodesTheGuestText)
{
    const TextCase& c = GetParam();
    rig.write_text(guest_base + 64, c.guest_bytes, false);
    EXPECT_EQ(text_of(tarn::read_host_text(memory, slot(guest_base + 64))), c.expected);
}

// The limit counts bytes read, not bytes kept: 250 spaces leave room for 5 of the 7 digits. 300
// spaces use up the limit with nothing kept, so the default is given.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostTextTest,
    ::testing::Values(TextCase{"Plain", std::string("10.0.0.2\0", 9), "10.0.0.2"},
                      TextCase{"EmptyGivesDefault", std::string("\0", 1), "127.0.0.1"},
                      TextCase{"SpacesAroundAreSkipped", std::string(" 10.0.0.2 \0", 11), "10.0.0.2"},
                      TextCase{"SpaceInsideIsSkipped", std::string("10. 0.0.2\0", 10), "10.0.0.2"},
                      TextCase{"OnlySpacesGiveDefault", std::string(300, ' '), "127.0.0.1"},
                      TextCase{"TabIsKept", std::string("10.0.0.2\t\0", 10), "10.0.0.2\t"},
                      TextCase{"HighBytesAreKept", std::string("\x80\xff\0", 3), "\x80\xff"},
                      TextCase{"CaseIsKept", std::string("LocalHost\0", 10), "LocalHost"},
                      TextCase{"StopsAfter255Bytes", std::string(300, 'a'), std::string(255, 'a')},
                      TextCase{"SpacesCountTowardTheLimit", std::string(250, ' ') + "1234567", "12345"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuestMemoryTest, NullTextAddressGivesTheDefaultWhateverTheHighHalf)
{
    // Written out because slot(0) is plain 0 and would leave the high half clear.
    EXPECT_EQ(text_of(tarn::read_host_text(memory, 0xFFFFFFFF00000000ull)), "127.0.0.1");
}

TEST_F(GuestMemoryTest, TextReadingNeverGoesBeyondItsLastByte)
{
    // The 255th byte is the last byte of the block; a read of one more
    // would hit the guard page behind it.
    const std::uint32_t end = guest_base + static_cast<std::uint32_t>(rig.memory_size());
    // No terminator is written, so only the 255-byte limit can stop the read.
    rig.write_text(end - 255, std::string(255, 'b'), false);
    EXPECT_EQ(text_of(tarn::read_host_text(memory, slot(end - 255))), std::string(255, 'b'));
}

}  // namespace
