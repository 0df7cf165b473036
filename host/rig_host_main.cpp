// rig-host: loads the motion rig library the way a game's host does,
// configures it to send to a loopback receiver of its own, flies a few
// seconds of frames through it and prints what arrives.
#include "os.h"
#include "rig_host.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string library = rig_host::RigHost::default_library_path();
    double seconds = 3.0;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and ends in the usage message
        // with exit status 2.
        if (arg == "--library" && i + 1 < argc) {
            options.library = argv[++i];
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: rig-host [--library PATH] [--seconds S]\n");
            std::exit(2);
        }
    }
    return options;
}

float read_f32(const unsigned char* bytes, int offset)
{
    float value;
    // Copying avoids an unaligned or type-punned read from the byte buffer.
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    // Port 0 lets the system pick a free port. The receiver must exist before configure is called,
    // because local_port supplies the number the library is told to send to.
    const host_os::Socket receiver = host_os::open_udp("127.0.0.1", 0);
    if (receiver == host_os::no_socket) {
        std::fprintf(stderr, "rig-host: cannot open a loopback receiver\n");
        return 1;
    }
    try {
        rig_host::RigHost rig(options.library);
        rig.configure(true, "127.0.0.1", host_os::local_port(receiver), 50);

        // The fraction is dropped: 3 seconds make 180 frames, and 0.99 seconds make 59.
        const int frames = static_cast<int>(options.seconds * 60.0);
        const auto start = std::chrono::steady_clock::now();
        int received = 0;
        for (int frame = 0; frame < frames; ++frame) {
            // A slow banked circle, boosting every other second.
            const float angle = static_cast<float>(frame) / 120.0f;
            rig_host::FrameRecord record;
            record.position[0] = 400.0f * std::sin(angle);
            record.position[2] = -400.0f * std::cos(angle);
            // This is the direction of travel, the derivative of the position above: at angle 0
            // the craft is at (0, -400) in x and z and heads along +x. At 1/120 radian a frame on
            // a radius of 400 it covers about 3.3 units a frame.
            record.forward[0] = std::cos(angle);
            record.forward[2] = std::sin(angle);
            // Leaves `up` slightly longer than 1, which the record's layout allows, as it takes
            // vectors of any length.
            record.up[0] = 0.2f;
            record.bank_input = 30;
            record.boost_brake = (frame / 60) % 2;
            rig.update(record);

            unsigned char datagram[512];
            // Waits up to 100 ms for this frame's datagram before the next frame is flown, taking
            // at most one per frame. A timeout or an error is simply not counted, and so shows in
            // the final total.
            const int length = host_os::receive(receiver, datagram, sizeof datagram, 100);
            if (length > 0) ++received;
            // Prints twice a second of flight, and only for the full 192-byte length, so that each
            // offset read below lies inside what arrived.
            if (length == 192 && frame % 30 == 0) {
                std::uint32_t sequence;
                std::memcpy(&sequence, datagram + 8, sizeof sequence);
                std::printf("#%-5u speed %7.2f  yaw %+6.3f  roll %+6.3f  accel %+6.2f %+6.2f %+6.2f  heave %+6.2f\n",
                            sequence, read_f32(datagram, 0x60), read_f32(datagram, 0x98), read_f32(datagram, 0x94),
                            read_f32(datagram, 0x80), read_f32(datagram, 0x84), read_f32(datagram, 0x88),
                            read_f32(datagram, 0xA0));
            }
            // Each deadline is measured from the start, not from the previous frame, so time spent
            // in a frame does not add up to drift. A late frame goes on at once until the schedule
            // is caught up.
            std::this_thread::sleep_until(start + std::chrono::microseconds(16667LL * (frame + 1)));
        }
        std::printf("rig-host: %d frames, %d datagrams received\n", frames, received);
        host_os::close_udp(receiver);
        // Success needs one datagram counted for each frame, which lets a script use the exit
        // status as a check.
        return received == frames ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rig-host: %s\n", error.what());
        return 1;
    }
}
