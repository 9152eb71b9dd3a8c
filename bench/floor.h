/* floor.h: what the floor clients share: the local clock and a received
 * 64-bit stamp, both in NTP seconds. */
#include <stdint.h>
#include <sys/time.h>

static double now(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + 2208988800.0 + tv.tv_usec * 1e-6;
}

static double stamp(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v / 4294967296.0;
}
