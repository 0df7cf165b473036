// Runs the motion step alone over the scripted flight's active frames, for
// an instruction count under callgrind (see bench/run.sh): a figure that,
// unlike time, does not depend on what else the machine is doing.
#include "flight.h"
#include "rig_host.h"
#include "tarn_motion_rig.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const long frames = argc > 1 ? std::atol(argv[1]) : 100000;
    rig_host::RigHost rig(rig_host::RigHost::default_library_path(), 1 << 20);
    std::vector<std::uint32_t> active_records;
    const rig_host::Flight flight = rig_host::scripted_flight();
    for (std::size_t i = 0; i < flight.frames.size(); ++i) {
        const std::uint32_t address = rig_host::guest_base + 0x1000 + 64 * static_cast<std::uint32_t>(i);
        rig.write_record(address, flight.frames[i]);
        if (flight.frames[i].active != 0) active_records.push_back(address);
    }
    tarn::RigState state = tarn::initial_rig_state(0);
    float checksum = 0;
    for (long frame = 0; frame < frames; ++frame) {
        const std::uint32_t address = active_records[static_cast<std::size_t>(frame) % active_records.size()];
        const tarn::TelemetryPacket packet = tarn::build_packet(state, rig.memory(), 0xFFFFFFFF00000000ull | address);
        checksum += packet.corner_heave[0];
    }
    std::printf("%ld motion steps (checksum %g)\n", frames, static_cast<double>(checksum));
    return 0;
}
