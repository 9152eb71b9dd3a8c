// feed.h: a plain source driven as the engine's loop drives it, without a
// socket or a clock: requests stamped with given times, then one datagram
// at a given arrival. What the program runs for each reply, in-process.
#pragma once

#include "sntp/sntp.h"

#include <cstring>
#include <span>

// A plain source of one IPv4 address, begun and started at t0 (NTP
// seconds) with a 15 s window; burst gives it the extension runs' rules.
inline void plain_started(sntp_source *src, double t0, bool burst = false) {
    static os_server server;
    server.address.count = 1;
    server.address.item[0].addr.ss_family = AF_INET;
    server.address.item[0].len = sizeof(sockaddr_in);
    sntp_source_init(src, "test", &sntp_plain, nullptr, nullptr, nullptr, 0, burst);
    sntp_source_set_server(src, &server);
    sntp_source_begun(src, true);
    sntp_source_start(src, 0, t0, 15);
}

// A plain source whose requests went out at each of sent (NTP seconds),
// fed datagram at arrival: its attempt (valid with its sample) and the
// record the reply decoded into, in *src.
inline const sntp_attempt &feed_plain(sntp_source *src, std::span<const double> sent,
                                      std::span<const unsigned char> datagram, double arrival) {
    plain_started(src, arrival);
    for (std::size_t i = 0; i < sent.size(); i++) {
        if (i > 0)
            sntp_source_expired(src);  // the earlier request drew nothing
        sntp_source_next(src, arrival, false);
        if (!sntp_source_request(src, sent[i], 0))
            break;
        sntp_source_sent(src, true);
    }
    if (sntp_source_datagram(src, datagram)) {
        sntp_arrival at{};
        at.wall = arrival;
        sntp_source_reply(src, datagram, &at);
    }
    return src->attempt;
}
