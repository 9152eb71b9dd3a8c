// Fuzz entry for a received datagram: the first 8 bytes are the transmit
// stamp of the one request sent, the rest is the datagram, which a plain
// source takes as the program does (the envelope's opening, the judging,
// the sample) and, when valid, goes through the offset conversion and the
// encoder. The clock is the tests' fake one, stopped a quarter second
// after the request that the seeds answer (made by make_corpus.py), so that
// an accepted input stays accepted on every run.
#include "../unit/fake_clock.h"
#include "../unit/feed.h"
#include "sntp/sntp.h"

#include <array>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    if (size < 8)
        return 0;
    fake_now = {1000000000, 500000};
    fake_step_us = 0;
    const double sent[] = {ntp_timestamp_decode(std::span<const unsigned char, 8>(data, 8))};
    const double arrival = 3208988800.5;  // the fake clock's reading
    static sntp_source src;
    const sntp_attempt &a = feed_plain(&src, sent, std::span(data + 8, size - 8), arrival);
    if (!a.valid)
        return 0;
    const ntp_record &rec = src.rec;
    double offset = a.sample.offset, error = a.sample.error;
    // What must hold of every accepted reply: the offset is that of its own
    // four stamps, and its error bound lies from 0 to the round trip (within
    // the rounding of stamps up to 2^33 s apart).
    double t1 = rec.originate_timestamp, t2 = rec.receive_timestamp;
    double t3 = rec.transmit_timestamp, t4 = rec.arrival_time;
    if (offset != ((t2 - t1) + (t3 - t4)) / 2 || !(error >= 0) ||
        !(error <= (t4 - t1) + 0x1p-18))
        std::abort();
    timeval new_time{}, adjustment{};
    os_failure f{};
    if (!ntp_offset_to_timeval(offset, &new_time, &adjustment, &f))
        std::abort();  // the fake clock never fails
    std::array<unsigned char, ntp_packet_size> out{};
    ntp_packet_encode(out, &rec);
    return 0;
}
