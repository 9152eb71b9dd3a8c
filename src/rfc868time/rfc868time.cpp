// rfc868time.cpp: the RFC 868 exchange: connect, one read of 4 bytes, close.
// Relies on the system's look-ups, waits and clock, and a TCP socket; the
// connect and the read are each bounded, so a silent peer cannot hold the run.
#include "rfc868time/rfc868time.h"

#include "protocol/protocol.h"

#include "os/os.h"
#include "ntpleaps/ntpleaps.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::int64_t rfc868_server_seconds(std::uint32_t reply) {
    return static_cast<std::uint32_t>(reply - proto_time_epoch_offset);
}

void rfc868_results(std::int64_t server_seconds, std::int64_t s, std::int64_t label_seconds,
                    timeval *new_time, timeval *adjustment) {
    adjustment->tv_sec = server_seconds - label_seconds;
    adjustment->tv_usec = 0;
    new_time->tv_sec = s + adjustment->tv_sec;
    new_time->tv_usec = 0;
}

bool time_protocol_query(const char *host, timeval *new_time, timeval *adjustment,
                         int leap_flag, os_address *answered, os_failure *f) {
    os_server server{};
    if (!os_lookup_server(host, "time", "tcp", proto_time_port, proto_tcp,
                          &server, f))
        return false;
    bool no_socket = false;
    std::size_t connected = 0;
    int sock = os_connect_any(&server, 0, proto_time_connect_ms, &connected, &no_socket);
    if (sock == -1) {
        os_fail(f, no_socket ? "Could not create socket\n" : "Could not connect socket\n");
        return false;
    }

    // One read: a reply that arrives in pieces is as short as one that ends.
    unsigned char reply[4];
    if (!os_wait_until(sock, POLLIN, os_deadline_ms(proto_time_read_ms))) {
        os_fail(f, "Could not read data");
        return false;  // the socket is left to the end of the process
    }
    ssize_t got = read(sock, reply, sizeof reply);
    if (got != static_cast<ssize_t>(sizeof reply)) {
        if (got >= 0)
            errno = 0;  // a short reply has no reason of its own: "Success", not a stale one
        os_fail(f, "Could not read data");
        return false;
    }
    close(sock);
    *answered = server.address.item[connected];

    std::int64_t server_seconds = rfc868_server_seconds(be32_at(reply, 0));

    timeval now{};
    if (!os_clock_read(&now, f))
        return false;
    auto label_seconds = static_cast<std::int64_t>(leap_clock_seconds(now.tv_sec, leap_flag));
    rfc868_results(server_seconds, now.tv_sec, label_seconds, new_time, adjustment);
    return true;
}
