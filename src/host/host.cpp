// host.cpp: diagnostics, server look-ups, the clock and waits, as the host
// gives them. Relies on glibc: gethostbyname, getservbyname, getprotobyname,
// gettimeofday, clock_gettime, poll and non-blocking connects.
#include "host/host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

const char *program_name = "horal";

namespace {

// Room for the longest argument the kernel passes (128 KiB) twice, as
// program name and as host name, plus the message and its reason: no
// diagnostic of a real run is cut, and none needs the heap.
constexpr std::size_t arg_max = 131072;
char diag_buffer[2 * arg_max + 4096];

// Advances *used by what a formatting call wrote at diag_buffer + *used,
// keeping the buffer's last byte for the final newline.
void diag_advance(std::size_t *used, int n) {
    std::size_t room = sizeof diag_buffer - 1 - *used;
    if (n > 0)
        *used += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

// Forms the whole diagnostic first and writes it with one call, so that
// lines of several writers never interleave.
__attribute__((format(printf, 1, 0))) void write_diagnostic(const char *fmt, va_list ap,
                                                            const int *reason) {
    std::size_t used = 0;
    diag_advance(&used, std::snprintf(diag_buffer, sizeof diag_buffer - 1, "%s: ", program_name));
    diag_advance(&used, std::vsnprintf(diag_buffer + used, sizeof diag_buffer - 1 - used, fmt, ap));
    if (reason != nullptr)
        diag_advance(&used, std::snprintf(diag_buffer + used, sizeof diag_buffer - 1 - used,
                                          ": %s", std::strerror(*reason)));
    diag_buffer[used++] = '\n';
    (void)host_write_all(STDERR_FILENO, diag_buffer, used);  // nowhere else to report
}

std::int64_t monotonic_ms() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Moves n bytes between fd and buf with read or write until all are done.
template <typename Buffer, typename Transfer>
bool host_transfer_all(int fd, Buffer *buf, std::size_t n, Transfer transfer) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = transfer(fd, buf + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool host_write_all(int fd, const char *buf, std::size_t n) {
    return host_transfer_all(fd, buf, n, write);
}

bool host_read_full(int fd, unsigned char *buf, std::size_t n) {
    return host_transfer_all(fd, buf, n, read);
}

void host_err(int status, const char *fmt, ...) {
    int reason = errno;
    va_list ap;
    va_start(ap, fmt);
    write_diagnostic(fmt, ap, &reason);
    va_end(ap);
    std::exit(status);
}

void host_errx(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_diagnostic(fmt, ap, nullptr);
    va_end(ap);
    std::exit(status);
}

void host_warnx(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_diagnostic(fmt, ap, nullptr);
    va_end(ap);
}

namespace {

// Sets the port (network order) of an address of either family.
void host_address_set_port(sockaddr_storage *a, in_port_t port) {
    if (a->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(a)->sin_port = port;
    else
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = port;
}

// Adds addr (len bytes) with port to *server unless it is there already or
// the list is full. An IPv4-mapped IPv6 address counts as the IPv4 address.
void host_add_address(host_server *server, const sockaddr *addr, socklen_t len, in_port_t port) {
    host_address a{};
    if (addr->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a.addr);
            v4->sin_family = AF_INET;
            std::memcpy(&v4->sin_addr, v6->sin6_addr.s6_addr + 12, sizeof v4->sin_addr);
            a.len = sizeof(sockaddr_in);
        } else {
            std::memcpy(&a.addr, v6, sizeof *v6);
            a.len = sizeof(sockaddr_in6);
        }
    } else if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a.addr, addr, sizeof(sockaddr_in));
        a.len = sizeof(sockaddr_in);
    } else {
        return;
    }
    host_address_set_port(&a.addr, port);
    for (std::size_t i = 0; i < server->count; i++) {
        const host_address &b = server->address[i];
        if (b.len == a.len && host_same_address(&b.addr, b.len, &a))
            return;
    }
    if (server->count < server->address.size())
        server->address[server->count++] = a;
}

}  // namespace

void host_lookup_server(const char *host, const char *service, const char *proto_name,
                        std::uint16_t fallback_port, int fallback_protocol, host_server *server) {
    *server = host_server{};
    // The IPv4 addresses first, in the order the host lookup gives them. A
    // name with a colon is an IPv6 literal, which no IPv4 lookup can know.
    bool ipv6_literal = std::strchr(host, ':') != nullptr;
    hostent *entry = ipv6_literal ? nullptr : gethostbyname(host);
    unsigned ipv4_error = entry == nullptr ? ipv6_literal ? HOST_NOT_FOUND
                                                          : static_cast<unsigned>(h_errno)
                                           : 0;
    int saved_errno = errno;
    in_port_t port = htons(fallback_port);
    if (servent *found = getservbyname(service, proto_name)) {
        // The services database holds the port in network order already.
        port = static_cast<in_port_t>(found->s_port);
        proto_name = found->s_proto;
    }
    protoent *protocol = getprotobyname(proto_name);
    server->protocol = protocol != nullptr ? protocol->p_proto : fallback_protocol;
    if (entry != nullptr && entry->h_addrtype == AF_INET) {
        for (char **p = entry->h_addr_list; *p != nullptr; p++) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, *p, sizeof v4.sin_addr);
            host_add_address(server, reinterpret_cast<const sockaddr *>(&v4), sizeof v4, port);
        }
    }
    // Then the IPv6 ones, from one lookup of both families: it answers from
    // the hosts file at once where an IPv6-only one would wait for the
    // resolver. A dotted IPv4 address has no others to find.
    in_addr dotted{};
    if (inet_pton(AF_INET, host, &dotted) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = ipv6_literal ? AI_NUMERICHOST : 0;
        addrinfo *found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
            for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next)
                if (ai->ai_family == AF_INET6)
                    host_add_address(server, ai->ai_addr, ai->ai_addrlen, port);
            freeaddrinfo(found);
        }
    }
    if (server->count == 0) {
        errno = saved_errno;
        host_err(1, "%s: rc = %u\n", host, ipv4_error != 0 ? ipv4_error : 4U);
    }
}

void host_set_port(host_server *server, std::uint16_t port) {
    for (std::size_t i = 0; i < server->count; i++)
        host_address_set_port(&server->address[i].addr, htons(port));
}

bool host_same_address(const sockaddr_storage *from, socklen_t len, const host_address *a) {
    if (from->ss_family != a->addr.ss_family || len < a->len)
        return false;
    if (from->ss_family == AF_INET) {
        const auto *x = reinterpret_cast<const sockaddr_in *>(from);
        const auto *y = reinterpret_cast<const sockaddr_in *>(&a->addr);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (from->ss_family == AF_INET6) {
        const auto *x = reinterpret_cast<const sockaddr_in6 *>(from);
        const auto *y = reinterpret_cast<const sockaddr_in6 *>(&a->addr);
        return x->sin6_port == y->sin6_port &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

void host_clock_read(timeval *now) {
    if (gettimeofday(now, nullptr) != 0)
        host_err(1, "Could not get local time of day");
}

std::int64_t host_deadline_ms(std::int64_t ms) { return monotonic_ms() + ms; }

std::int64_t host_ms_left(std::int64_t deadline) {
    std::int64_t left = deadline - monotonic_ms();
    return left > 0 ? left : 0;
}

namespace {

// One non-blocking connect of sock to *a, waited for until deadline.
// 0, or -1 with errno the reason.
int host_connect(int sock, const host_address *a, std::int64_t deadline) {
    int flags = fcntl(sock, F_GETFL);
    if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
        return -1;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&a->addr), a->len) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    if (!host_wait_until(sock, POLLOUT, deadline))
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

int host_connect_any(const host_server *server, std::int64_t total_ms, bool *no_socket) {
    std::int64_t deadline = host_deadline_ms(total_ms);
    bool have_socket = false;
    int reason = 0;
    *no_socket = false;
    for (std::size_t i = 0; i < server->count; i++) {
        const host_address *a = &server->address[i];
        int sock = socket(a->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, server->protocol);
        if (sock == -1) {
            if (errno == EAFNOSUPPORT && i + 1 < server->count)
                continue;  // this host cannot speak the family: the next address
            if (!have_socket) {
                *no_socket = true;
                return -1;
            }
            break;
        }
        have_socket = true;
        std::int64_t share = host_ms_left(deadline) / static_cast<std::int64_t>(server->count - i);
        std::int64_t until = i + 1 == server->count ? deadline : host_deadline_ms(share);
        if (host_connect(sock, a, until) == 0)
            return sock;
        reason = errno;
        close(sock);
    }
    errno = reason;
    return -1;
}

int host_wait(int fd, short events, std::int64_t timeout_ms) {
    pollfd p{fd, events, 0};
    // An error or hang-up on the descriptor is news for the reader too.
    int r = poll(&p, 1, static_cast<int>(timeout_ms));
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

bool host_wait_until(int fd, short events, std::int64_t deadline) {
    for (;;) {
        std::int64_t left = host_ms_left(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        int r = host_wait(fd, events, left);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}
