// host.cpp: diagnostics, failures, server look-ups, the clock and waits, as
// the host gives them. Relies on glibc: the reentrant host, service and
// protocol look-ups, getaddrinfo, gettimeofday, clock_gettime, poll,
// non-blocking connects and a pthread mutex.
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
#include <pthread.h>
#include <unistd.h>

const char *program_name = "horal";

namespace {

// The one buffer all diagnostics are formed in, and the lock that lets the
// threads of several sources share it. Room for the longest argument the
// kernel passes (128 KiB) twice, as program name and as host name, plus the
// message and its reason: no diagnostic of a real run is cut, and none
// needs the heap.
constexpr std::size_t arg_max = 131072;
struct diagnostics {
    pthread_mutex_t lock;
    char buffer[2 * arg_max + 4096];
    std::size_t used;
};

// The services of a run, looked up once: every source asks the same ones,
// and each look-up reads the databases anew.
struct known_service {
    const char *service;
    const char *proto_name;
    in_port_t port;
    int protocol;
};
struct service_memo {
    pthread_mutex_t lock;
    std::array<known_service, 4> known;
    std::size_t count;
};

// What the host module keeps for the whole run, shared by the threads of
// every source, each part under its lock: static, not on a stack, because
// it outlives every call and a thread's stack is small.
struct host_state {
    diagnostics diag;
    service_memo services;
};
host_state shared = {{PTHREAD_MUTEX_INITIALIZER, {}, 0}, {PTHREAD_MUTEX_INITIALIZER, {}, 0}};
diagnostics &diag = shared.diag;

// The label of the source this thread asks, when several are asked at once:
// one for each thread.
thread_local const char *thread_label = nullptr;

// Appends to the line being formed, keeping the buffer's last byte for the
// final newline.
__attribute__((format(printf, 1, 0))) void diag_addv(const char *fmt, va_list ap) {
    std::size_t room = sizeof diag.buffer - 1 - diag.used;
    int n = std::vsnprintf(diag.buffer + diag.used, room, fmt, ap);
    if (n > 0)
        diag.used += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

__attribute__((format(printf, 1, 2))) void diag_add(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
}

// Starts a line: the lock is held until diag_write, so that the whole
// diagnostic goes out with one call and lines of several writers never
// interleave.
void diag_begin() {
    (void)pthread_mutex_lock(&diag.lock);
    diag.used = 0;
    diag_add("%s: ", program_name);
}

void diag_write() {
    diag.buffer[diag.used++] = '\n';
    (void)host_write_all(STDERR_FILENO, diag.buffer, diag.used);  // nowhere else to report
    (void)pthread_mutex_unlock(&diag.lock);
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

__attribute__((format(printf, 3, 0))) void fail_with(host_failure *f, int reason, const char *fmt,
                                                     va_list ap) {
    f->reason = reason;
    f->subject = nullptr;
    (void)std::vsnprintf(f->text.data(), f->text.size(), fmt, ap);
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
    diag_begin();
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_add(": %s", std::strerror(reason));
    diag_write();
    std::exit(status);
}

void host_errx(int status, const char *fmt, ...) {
    diag_begin();
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_write();
    std::exit(status);
}

void host_warnx(const char *fmt, ...) {
    diag_begin();
    if (thread_label != nullptr)
        diag_add("%s: ", thread_label);
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_write();
}

void host_set_thread_label(const char *label) { thread_label = label; }

void host_fail(host_failure *f, const char *fmt, ...) {
    int reason = errno;
    va_list ap;
    va_start(ap, fmt);
    fail_with(f, reason, fmt, ap);
    va_end(ap);
}

void host_failx(host_failure *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fail_with(f, -1, fmt, ap);
    va_end(ap);
}

void host_fail_exit(const host_failure *f) {
    diag_begin();
    if (f->subject != nullptr)
        diag_add("%s: ", f->subject);
    diag_add("%s", f->text.data());
    if (f->reason >= 0)
        diag_add(": %s", std::strerror(f->reason));
    diag_write();
    std::exit(1);
}

void host_fail_text(const host_failure *f, char *out, std::size_t size) {
    std::size_t len = std::strlen(f->text.data());
    if (len > 0 && f->text[len - 1] == '\n')
        len--;  // the reason follows on the same line
    (void)std::snprintf(out, size, "%s%s%.*s%s%s", f->subject != nullptr ? f->subject : "",
                        f->subject != nullptr ? ": " : "", static_cast<int>(len), f->text.data(),
                        f->reason >= 0 ? ": " : "", f->reason >= 0 ? std::strerror(f->reason) : "");
}

void host_fail_warn(const host_failure *f, const char *label) {
    diag_begin();
    if (f->subject == nullptr)
        diag_add("%s: ", label);
    // The diagnostics' buffer holds the text, which may name a long host.
    host_fail_text(f, diag.buffer + diag.used, sizeof diag.buffer - 1 - diag.used);
    diag.used += std::strlen(diag.buffer + diag.used);
    diag_write();
}

namespace {

// Adds addr (len bytes) to *list unless it is there already or the list is
// full. An IPv4-mapped IPv6 address counts as the IPv4 address.
void host_add_address(host_addresses *list, const sockaddr *addr, socklen_t len) {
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
    host_address_set_port(&a, 0);
    for (const host_address &b : list->items())
        if (b.len == a.len && host_same_address(&b.addr, b.len, &a))
            return;
    (void)list->push(a);  // a ninth address is dropped
}

// The IPv4 addresses of host from the host lookup, into *list. 0, or the
// lookup's h_errno.
unsigned host_lookup_ipv4(const char *host, host_addresses *list) {
    hostent entry{};
    hostent *found = nullptr;
    int code = 0;
    char stack_buffer[8192];
    char *buffer = stack_buffer;
    std::size_t size = sizeof stack_buffer;
    // A hosts file with many aliases needs more room: grow it on the heap.
    while (gethostbyname_r(host, &entry, buffer, size, &found, &code) == ERANGE &&
           size < (std::size_t{1} << 20)) {
        if (buffer != stack_buffer)
            std::free(buffer);
        size *= 4;
        buffer = static_cast<char *>(std::malloc(size));
        if (buffer == nullptr)
            return NO_RECOVERY;
    }
    if (found != nullptr && found->h_addrtype == AF_INET) {
        for (char **p = found->h_addr_list; *p != nullptr; p++) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, *p, sizeof v4.sin_addr);
            host_add_address(list, reinterpret_cast<const sockaddr *>(&v4), sizeof v4);
        }
    }
    if (buffer != stack_buffer)
        std::free(buffer);
    return found != nullptr ? 0 : static_cast<unsigned>(code);
}

}  // namespace

bool host_lookup_addresses(const char *host, host_addresses *out, host_failure *f) {
    out->count = 0;
    // A name with a colon is an IPv6 literal, which no IPv4 lookup can know.
    bool ipv6_literal = std::strchr(host, ':') != nullptr;
    host_addresses ipv4{};
    unsigned ipv4_error = ipv6_literal ? HOST_NOT_FOUND : host_lookup_ipv4(host, &ipv4);
    int saved_errno = errno;
    // Then the IPv6 ones, from one lookup of both families: it answers from
    // the hosts file at once where an IPv6-only one would wait for the
    // resolver. A dotted IPv4 address has no others to find.
    host_addresses ipv6{};
    bool ipv6_only = false;
    in_addr dotted{};
    if (inet_pton(AF_INET, host, &dotted) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = ipv6_literal ? AI_NUMERICHOST : 0;
        addrinfo *found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
            ipv6_only = true;
            for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
                if (ai->ai_family == AF_INET6)
                    host_add_address(&ipv6, ai->ai_addr, ai->ai_addrlen);
                else if (ai->ai_family == AF_INET)
                    ipv6_only = false;
            }
            freeaddrinfo(found);
        }
    }
    // glibc answers the IPv4 lookup of a name that has only a "::1" line
    // with 127.0.0.1, an address the name does not have.
    if (!ipv6_only)
        for (const host_address &a : ipv4.items())
            (void)out->push(a);
    for (const host_address &a : ipv6.items())
        host_add_address(out, reinterpret_cast<const sockaddr *>(&a.addr), a.len);
    if (out->count > 0)
        return true;
    errno = saved_errno;  // the reason carries no meaning: the lookup's own errno
    host_fail(f, "rc = %u\n", ipv4_error != 0 ? ipv4_error : 4U);
    f->subject = host;
    return false;
}

namespace {

void lookup_service(const char *service, const char *proto_name, std::uint16_t fallback_port,
                    int fallback_protocol, in_port_t *port, int *protocol) {
    char buffer[1024];
    servent entry{};
    servent *found = nullptr;
    *port = htons(fallback_port);
    if (getservbyname_r(service, proto_name, &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr) {
        // The services database holds the port in network order already.
        *port = static_cast<in_port_t>(found->s_port);
        proto_name = found->s_proto;
    }
    char proto_buffer[1024];
    protoent proto{};
    protoent *known = nullptr;
    *protocol = getprotobyname_r(proto_name, &proto, proto_buffer, sizeof proto_buffer, &known) == 0 &&
                        known != nullptr
                    ? known->p_proto
                    : fallback_protocol;
}

}  // namespace

void host_lookup_service(const char *service, const char *proto_name,
                         std::uint16_t fallback_port, int fallback_protocol, in_port_t *port,
                         int *protocol) {
    service_memo &services = shared.services;
    (void)pthread_mutex_lock(&services.lock);
    for (const known_service &k : std::span(services.known.data(), services.count)) {
        if (std::strcmp(k.service, service) == 0 && std::strcmp(k.proto_name, proto_name) == 0) {
            *port = k.port;
            *protocol = k.protocol;
            (void)pthread_mutex_unlock(&services.lock);
            return;
        }
    }
    lookup_service(service, proto_name, fallback_port, fallback_protocol, port, protocol);
    if (services.count < services.known.size())
        services.known[services.count++] = {service, proto_name, *port, *protocol};
    (void)pthread_mutex_unlock(&services.lock);
}

bool host_lookup_server(const char *host, const char *service, const char *proto_name,
                        std::uint16_t fallback_port, int fallback_protocol, host_server *server,
                        host_failure *f) {
    if (!host_lookup_addresses(host, &server->address, f))
        return false;
    in_port_t port = 0;
    host_lookup_service(service, proto_name, fallback_port, fallback_protocol, &port,
                        &server->protocol);
    host_set_port(server, port);
    return true;
}

void host_address_set_port(host_address *a, in_port_t port) {
    if (a->addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&a->addr)->sin_port = port;
    else
        reinterpret_cast<sockaddr_in6 *>(&a->addr)->sin6_port = port;
}

void host_set_port(host_server *server, in_port_t port) {
    for (std::size_t i = 0; i < server->address.count; i++)
        host_address_set_port(&server->address.item[i], port);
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

void host_address_text(const host_address *a, char *out, std::size_t size) {
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&a->addr), a->len, out,
                    static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) != 0)
        (void)std::snprintf(out, size, "?");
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
// False with errno the reason.
bool host_connect(int sock, const host_address *a, std::int64_t deadline) {
    int flags = fcntl(sock, F_GETFL);
    if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
        return false;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&a->addr), a->len) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    if (!host_wait_until(sock, POLLOUT, deadline))
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) == -1)
        return false;
    if (error != 0) {
        errno = error;  // the connect's own reason, for the caller's message
        return false;
    }
    return true;
}

}  // namespace

int host_connect_any(const host_server *server, std::size_t start, std::int64_t total_ms,
                     std::size_t *index, bool *no_socket) {
    std::int64_t deadline = host_deadline_ms(total_ms);
    std::size_t count = server->address.count;
    bool have_socket = false;
    int reason = 0;
    *no_socket = false;
    for (std::size_t tried = 0; tried < count; tried++) {
        std::size_t i = (start + tried) % count;
        const host_address *a = &server->address.item[i];
        int sock = socket(a->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, server->protocol);
        if (sock == -1) {
            if (errno == EAFNOSUPPORT && tried + 1 < count)
                continue;  // this host cannot speak the family: the next address
            if (!have_socket) {
                *no_socket = true;
                return -1;
            }
            break;
        }
        have_socket = true;
        std::int64_t share = host_ms_left(deadline) / static_cast<std::int64_t>(count - tried);
        std::int64_t until = tried + 1 == count ? deadline : host_deadline_ms(share);
        if (host_connect(sock, a, until)) {
            *index = i;
            return sock;
        }
        reason = errno;
        close(sock);
    }
    errno = reason;  // the last address's reason, for the caller's message
    return -1;
}

host_wait_result host_wait(int fd, short events, std::int64_t timeout_ms) {
    pollfd p{fd, events, 0};
    // An error or hang-up on the descriptor is news for the reader too.
    int r = poll(&p, 1, static_cast<int>(timeout_ms));
    return r < 0 ? host_wait_result::failed : r > 0 ? host_wait_result::ready
                                                    : host_wait_result::timed_out;
}

bool host_wait_until(int fd, short events, std::int64_t deadline) {
    for (;;) {
        std::int64_t left = host_ms_left(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;  // "Connection timed out" after the caller's message
            return false;
        }
        host_wait_result r = host_wait(fd, events, left);
        if (r == host_wait_result::ready)
            return true;
        if (r == host_wait_result::failed && errno != EINTR)
            return false;
    }
}
