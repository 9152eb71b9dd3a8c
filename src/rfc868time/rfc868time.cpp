// rfc868time.cpp: the RFC 868 exchange: connect, one read of 4 bytes, close.
// Relies on the BSD name lookups, a TCP socket and gettimeofday; the connect
// and the read are each bounded, so a silent peer cannot hold the run.
#include "rfc868time/rfc868time.h"

#include "horal/horal.h"
#include "ntpleaps/ntpleaps.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t time_port_fallback = 37;
constexpr int tcp_protocol_fallback = 6;

std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd shows one of events or the deadline passes. 1: ready.
// 0: the deadline passed, errno ETIMEDOUT. -1: the wait failed, errno set.
int rfc868_wait(int fd, short events, std::int64_t deadline_ms) {
    for (;;) {
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// connect() bounded by rfc868_wait_ms. 0, or -1 with errno the reason.
int rfc868_connect(int sock, const sockaddr_in *server) {
    int flags = fcntl(sock, F_GETFL);
    if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
        return -1;
    if (connect(sock, reinterpret_cast<const sockaddr *>(server), sizeof *server) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    if (rfc868_wait(sock, POLLOUT, monotonic_ms() + rfc868_wait_ms) != 1)
        return -1;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) == -1)
        return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

std::int64_t rfc868_server_seconds(std::uint32_t reply) {
    return static_cast<std::uint32_t>(reply - rfc868_epoch_difference);
}

void rfc868_results(std::int64_t server_seconds, std::int64_t s, std::int64_t label_seconds,
                    timeval *new_time, timeval *adjustment) {
    adjustment->tv_sec = server_seconds - label_seconds;
    adjustment->tv_usec = 0;
    new_time->tv_sec = s + adjustment->tv_sec;
    new_time->tv_usec = 0;
}

void time_protocol_query(const char *host, timeval *new_time, timeval *adjustment,
                         int leap_flag) {
    sockaddr_in server{};
    int protocol = horal_lookup_server(host, "time", "tcp", time_port_fallback,
                                       tcp_protocol_fallback, &server);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (sock == -1)
        horal_err(1, "Could not create socket\n");
    if (rfc868_connect(sock, &server) == -1)
        horal_err(1, "Could not connect socket\n");

    // One read: a reply that arrives in pieces is as short as one that ends.
    unsigned char reply[4];
    if (rfc868_wait(sock, POLLIN, monotonic_ms() + rfc868_wait_ms) != 1)
        horal_err(1, "Could not read data");
    ssize_t got = read(sock, reply, sizeof reply);
    if (got != static_cast<ssize_t>(sizeof reply)) {
        if (got >= 0)
            errno = 0;
        horal_err(1, "Could not read data");
    }
    close(sock);

    std::uint32_t wire;
    std::memcpy(&wire, reply, sizeof wire);
    std::int64_t server_seconds = rfc868_server_seconds(ntohl(wire));

    timeval now{};
    if (gettimeofday(&now, nullptr) == -1)
        horal_err(1, "Could not get local time of day");
    tai64_label local_label = tai64_from_seconds(now.tv_sec);
    if (leap_flag)
        (void)leap_label_to_utc(&local_label);  // without a table the reading stays as it is
    auto label_seconds = static_cast<std::int64_t>(tai64_value(local_label) - tai64_unix_base);
    rfc868_results(server_seconds, now.tv_sec, label_seconds, new_time, adjustment);
}
