/* tarn_motion_rig: the library's interface for the program that hosts the
 * game. Plain C, for hosts in C or C++; see docs/host.md.
 *
 * The library exports exactly three names. Look them up by name after
 * loading the DLL (GetProcAddress); no import library is shipped. For
 * drovel_api_version, GetProcAddress returns the variable's address: read
 * the value through it.
 *
 * The library checks no address against the guest memory block: a record or
 * a text that does not lie wholly inside it is an access violation in the
 * host (docs/host.md).
 */
#ifndef TARN_MOTION_RIG_H
#define TARN_MOTION_RIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte 0 of the host's guest memory block: guest address 0x80000000. */
typedef uint8_t* tarn_guest_memory;

/* The host's record of the guest's registers. It begins with the general
 * registers as 64-bit slots, each holding its 32-bit guest value sign-extended;
 * the library reads registers 4 to 7 (byte offsets 32 to 63) and nothing
 * else. The host's own state may follow. */
typedef struct tarn_guest_context {
    uint64_t gpr[32];
} tarn_guest_context;

/* The game's per-frame record, fifteen aligned 32-bit words in guest memory,
 * each in host byte order. Vectors are in the game's own space and units. */
typedef struct tarn_frame_record {
    int32_t active;      /* 0x00 nonzero: in play */
    int32_t unused;      /* 0x04 never read */
    int32_t frame_step;  /* 0x08 1/60-second ticks this frame covers (1 to 4) */
    int32_t health;      /* 0x0C a drop is an impact */
    int32_t boost_brake; /* 0x10 above 0 boosting, below 0 braking */
    float position[3];   /* 0x14 game units */
    float forward[3];    /* 0x20 any length */
    float up[3];         /* 0x2C any length */
    int32_t bank_input;  /* 0x38 -80 to 80 is full deflection */
} tarn_frame_record;

/* Version of this interface: 1. (With the Linux build a host may link
 * against the library and read it directly.) */
extern const uint32_t drovel_api_version;

/* Register 4: telemetry on (nonzero) or off; 5: guest address of the
 * destination IPv4 address text (0: the default 127.0.0.1; the text is read
 * up to its zero byte, at most 255 bytes); 6: UDP port; 7: boost shake
 * strength in percent. Any thread, any time. */
void tarn_motion_rig_configure(tarn_guest_memory memory, tarn_guest_context* context);

/* Register 4: guest address of the frame's tarn_frame_record, used as given
 * (no null case). Once per frame; calls must not overlap one another. */
void tarn_motion_rig_update(tarn_guest_memory memory, tarn_guest_context* context);

typedef void (*tarn_entry_point)(tarn_guest_memory memory, tarn_guest_context* context);

#ifdef __cplusplus
}
#endif

#endif
