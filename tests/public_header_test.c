/* The public header stands alone in plain C and lays out the register record
 * and the frame record as the library reads them. */
#include "tarn_motion_rig.h"

#include <stddef.h>

_Static_assert(offsetof(tarn_guest_context, gpr) == 0, "registers first");
_Static_assert(offsetof(tarn_guest_context, gpr[4]) == 32, "register 4 at byte 32");
_Static_assert(offsetof(tarn_guest_context, gpr[7]) == 56, "register 7 at byte 56");
_Static_assert(sizeof(tarn_frame_record) == 60, "fifteen words");
_Static_assert(offsetof(tarn_frame_record, frame_step) == 0x08, "frame_step");
_Static_assert(offsetof(tarn_frame_record, health) == 0x0C, "health");
_Static_assert(offsetof(tarn_frame_record, boost_brake) == 0x10, "boost_brake");
_Static_assert(offsetof(tarn_frame_record, position) == 0x14, "position");
_Static_assert(offsetof(tarn_frame_record, forward) == 0x20, "forward");
_Static_assert(offsetof(tarn_frame_record, up) == 0x2C, "up");
_Static_assert(offsetof(tarn_frame_record, bank_input) == 0x38, "bank_input");

int main(void)
{
    /* Called through the header's declarations: telemetry off (register 4
     * zero, a null text), then a frame, which the library then skips. */
    static uint8_t memory[256];
    tarn_guest_context context = {{0}};
    const tarn_entry_point entry_points[] = {tarn_motion_rig_configure, tarn_motion_rig_update};
    entry_points[0](memory, &context);
    entry_points[1](memory, &context);
    return drovel_api_version != 1;
}
