// Calls the shipped library's update entry point as the host does, over the
// scripted flight's active frames or over inactive ones, with the link up and
// sending to a loopback receiver, for a per-frame instruction count under
// callgrind (see bench/run.sh): a figure that, unlike time, does not depend on
// what else the machine is doing.
//
//   update_count active|inactive FRAMES
#include "host/flight.h"
#include "host/rig_host.h"
#include "os/os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    const bool active = argc > 1 && std::strcmp(argv[1], "inactive") != 0;
    const long frames = argc > 2 ? std::atol(argv[2]) : 100000;
    rig_host::RigHost rig(rig_host::RigHost::default_library_path(), 1 << 20);
    const host_os::UdpSocket receiver = host_os::open_udp("127.0.0.1", 0);

    std::vector<std::uint32_t> records;
    const rig_host::Flight flight = rig_host::scripted_flight();
    for (std::size_t i = 0; i < flight.frames.size(); ++i) {
        const std::uint32_t address = rig_host::guest_base + 0x1000 + 64 * static_cast<std::uint32_t>(i);
        rig_host::FrameRecord record = flight.frames[i];
        if (!active) record.active = 0;
        rig.write_record(address, record);
        if (!active || record.active != 0) records.push_back(address);
    }
    rig.configure(true, "127.0.0.1", static_cast<std::int32_t>(host_os::local_port(receiver.get())), 50);

    std::uint8_t datagram[256];
    long received = 0;
    for (long frame = 0; frame < frames; ++frame) {
        rig.set_register(4, records[static_cast<std::size_t>(frame) % records.size()]);
        rig.call_update();
        // Drained as it goes, so no send meets a full receive buffer.
        while (host_os::receive(receiver.get(), datagram, sizeof datagram, 0) >= 0) ++received;
    }
    std::printf("%ld %s updates, %ld datagrams received\n", frames, active ? "active" : "inactive", received);
    return 0;
}
