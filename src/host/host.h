// host.h: what the host gives every module: the diagnostics on program_name,
// the server look-ups, the one reader of the clock and the bounded waits.
// Relies on glibc's resolver, poll, gettimeofday and CLOCK_MONOTONIC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

// Argument 0 exactly as passed; prefix of every diagnostic, of the usage line
// and of the offset line.
extern const char *program_name;

// "<program_name>: <message>: <reason>\n" on standard error, then exit(status).
// The reason is the text of errno as it was when the call began.
[[noreturn]] void host_err(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "<program_name>: <message>\n" on standard error, then exit(status).
[[noreturn]] void host_errx(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "<program_name>: <message>\n" on standard error.
void host_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes n bytes of buf to fd, going on after signals and short writes.
// False with errno set when a write fails.
bool host_write_all(int fd, const char *buf, std::size_t n);
// Reads n bytes from fd into buf unless the file ends first. True when all
// n arrived.
bool host_read_full(int fd, unsigned char *buf, std::size_t n);

// One address of a server, with its port, of either family.
struct host_address {
    sockaddr_storage addr;
    socklen_t len;
};

// The addresses of one server, in the order they are asked, and the protocol
// number for its socket.
constexpr std::size_t host_max_addresses = 8;
struct host_server {
    std::array<host_address, host_max_addresses> address;
    std::size_t count;
    int protocol;
};

// Looks host up, the service over proto_name (fallback_port, in host order,
// when absent) and its protocol (fallback_protocol when absent), and fills
// *server: the host's IPv4 addresses in the order of the host lookup, then
// its IPv6 ones, without duplicates, at most host_max_addresses. An IPv6
// literal (with a %scope where it needs one) is a host of that one address.
// A host without an address ends the process: "<host>: rc = <h_errno>\n"
// with a reason, h_errno being what the IPv4 lookup gave.
void host_lookup_server(const char *host, const char *service, const char *proto_name,
                        std::uint16_t fallback_port, int fallback_protocol, host_server *server);

// Sets the port (host order) of every address of *server.
void host_set_port(host_server *server, std::uint16_t port);

// True when a datagram's source (from, len) is the address and port of *a.
bool host_same_address(const sockaddr_storage *from, socklen_t len, const host_address *a);

// The clock: UTC seconds and microseconds since 1970. Ends the process with
// status 1, "Could not get local time of day" and errno's reason, when the
// host refuses it.
void host_clock_read(timeval *now);

// A point on the monotonic clock ms milliseconds from now.
std::int64_t host_deadline_ms(std::int64_t ms);
// Milliseconds left until deadline (0 once it has passed).
std::int64_t host_ms_left(std::int64_t deadline);

// A stream socket connected to the first of the server's addresses that
// takes a connection, all tried within total_ms: one that refuses is left at
// once, one that hangs gets an equal share of the time left, the last all
// that is left. The socket is non-blocking. -1 with errno the last reason
// when none connects; *no_socket when no address even got a socket.
int host_connect_any(const host_server *server, std::int64_t total_ms, bool *no_socket);

// One wait of up to timeout_ms for fd to show one of events (POLLIN,
// POLLOUT). 1: ready. 0: the time passed. -1: the wait failed, errno set
// (EINTR when a signal came).
int host_wait(int fd, short events, std::int64_t timeout_ms);
// Waits for events until deadline, going on after signals. True when ready;
// false with errno ETIMEDOUT when the deadline passed, or the wait's errno.
bool host_wait_until(int fd, short events, std::int64_t deadline);
