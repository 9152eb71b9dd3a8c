// lookup.cpp: the addresses of a server's name and its service's port:
// both families, duplicates and IPv4-mapped addresses folded, each look-up
// bounded by the run in a thread of its own that its caller may abandon;
// and the addresses as values (equal, the same source, as text). Relies on
// glibc's reentrant host, service and protocol look-ups and getaddrinfo.
#include "os/os.h"

#include "os/shared.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pthread.h>

namespace {

// addr (len bytes) as one os_address, an IPv4-mapped IPv6 address as the
// IPv4 address. False for another family.
bool os_address_of(const sockaddr *addr, socklen_t len, os_address *a) {
    *a = os_address{};
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a->addr);
            v4->sin_family = AF_INET;
            std::memcpy(&v4->sin_addr, v6->sin6_addr.s6_addr + 12, sizeof v4->sin_addr);
            a->len = sizeof(sockaddr_in);
        } else {
            std::memcpy(&a->addr, v6, sizeof *v6);
            a->len = sizeof(sockaddr_in6);
        }
    } else if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a->addr, addr, sizeof(sockaddr_in));
        a->len = sizeof(sockaddr_in);
    } else {
        return false;
    }
    os_address_set_port(a, 0);
    return true;
}

bool os_set_has(const os_address_set *s, const os_address &a) {
    for (std::size_t i = 0; i < s->count; i++)
        if (os_address_equal(&s->item[i], &a))
            return true;
    return false;
}

// The IPv4 addresses of host from the host lookup, into *list. 0, or the
// lookup's h_errno.
unsigned os_lookup_ipv4(const char *host, os_address_set *list) {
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
            os_address a{};
            if (os_address_of(reinterpret_cast<const sockaddr *>(&v4), sizeof v4, &a))
                (void)os_set_add(list, a);  // without memory the address is dropped
        }
    }
    if (buffer != stack_buffer)
        std::free(buffer);
    return found != nullptr ? 0 : static_cast<unsigned>(code);
}

// The look-up itself, unbounded.
bool os_lookup_now(const char *host, bool confirmed, os_address_set *out, os_failure *f) {
    out->count = 0;
    // A dotted IPv4 address is its one address, as the host lookup gives it
    // without asking any database; that lookup costs a run of several
    // sources by address some 15 us a source.
    in_addr v4_address{};
    bool dotted = inet_pton(AF_INET, host, &v4_address) == 1;
    if (dotted) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr = v4_address;
        os_address a{};
        if (os_address_of(reinterpret_cast<const sockaddr *>(&v4), sizeof v4, &a) &&
            os_set_add(out, a))
            return true;
    }
    // A name with a colon is an IPv6 literal, which no IPv4 lookup can know.
    bool ipv6_literal = std::strchr(host, ':') != nullptr;
    os_address_set ipv4{}, ipv6{}, both_ipv4{};
    unsigned ipv4_error = ipv6_literal ? HOST_NOT_FOUND : os_lookup_ipv4(host, &ipv4);
    int saved_errno = errno;
    // Then the IPv6 ones, from one lookup of both families: it answers from
    // the hosts file at once where an IPv6-only one would wait for the
    // resolver. A dotted IPv4 address has no others to find.
    bool both_answered = false;
    if (!dotted) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = ipv6_literal ? AI_NUMERICHOST : 0;
        addrinfo *found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
            both_answered = true;
            for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
                os_address a{};
                if (!os_address_of(ai->ai_addr, ai->ai_addrlen, &a))
                    continue;
                (void)os_set_add(ai->ai_family == AF_INET6 ? &ipv6 : &both_ipv4, a);
            }
            freeaddrinfo(found);
        }
    }
    // glibc answers the IPv4 lookup of a name that has a "::1" line with
    // 127.0.0.1, an address the name does not have: a name that the lookup
    // of both families knows by no IPv4 address has none, and with
    // confirmed only those that lookup knows count.
    for (std::size_t i = 0; i < ipv4.count; i++) {
        bool keep = !both_answered || (confirmed ? os_set_has(&both_ipv4, ipv4.item[i])
                                                 : both_ipv4.count > 0);
        if (keep)
            (void)os_set_add(out, ipv4.item[i]);
    }
    for (std::size_t i = 0; i < ipv6.count; i++)
        (void)os_set_add(out, ipv6.item[i]);
    os_set_free(&ipv4);
    os_set_free(&ipv6);
    os_set_free(&both_ipv4);
    if (out->count > 0)
        return true;
    errno = saved_errno;  // the reason carries no meaning: the lookup's own errno
    os_fail(f, "rc = %u\n", ipv4_error != 0 ? ipv4_error : 4U);
    f->subject = host;
    return false;
}

}  // namespace

void os_set_free(os_address_set *s) {
    std::free(s->item);
    *s = os_address_set{};
}

bool os_set_add(os_address_set *s, const os_address &a) {
    if (os_set_has(s, a))
        return true;
    if (s->count == s->capacity) {
        std::size_t more = s->capacity == 0 ? 8 : 2 * s->capacity;
        auto *grown = static_cast<os_address *>(std::realloc(s->item, more * sizeof(os_address)));
        if (grown == nullptr)
            return false;
        s->item = grown;
        s->capacity = more;
    }
    s->item[s->count++] = a;
    return true;
}

bool os_address_equal(const os_address *a, const os_address *b) {
    if (a->addr.ss_family != b->addr.ss_family)
        return false;
    if (a->addr.ss_family == AF_INET) {
        const auto *x = reinterpret_cast<const sockaddr_in *>(&a->addr);
        const auto *y = reinterpret_cast<const sockaddr_in *>(&b->addr);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->addr.ss_family == AF_INET6) {
        const auto *x = reinterpret_cast<const sockaddr_in6 *>(&a->addr);
        const auto *y = reinterpret_cast<const sockaddr_in6 *>(&b->addr);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

namespace {

// A look-up that a helper thread runs, so that its caller can stop
// waiting: the job belongs to whoever is left, the waiter or the helper.
struct lookup_job {
    char *host;  // a copy: the job may outlive its caller
    bool confirmed;
    os_address_set found;
    os_failure failure;
    bool ok;
    bool done;
    bool abandoned;
    lookup_job *next;  // in the queue
};

// The look-ups waiting for a helper, oldest first, under the bounds' lock
// with the jobs' ends. A helper looks them up in turn: a hosts file
// answers each in some tens of microseconds, and starting a thread costs
// its starter as much, so there is one helper for every four look-ups
// open (eight names, two helpers). When the queue has not moved for
// lookup_patience_ms the resolver is slow or does not answer: every
// look-up still queued gets a helper of its own, so that such a name holds
// back only itself and a slow resolver's answers come in together. A
// helper ends when the queue is empty.
struct lookup_queue {
    lookup_job *first;
    lookup_job *last;
    std::size_t open;     // queued or being looked up
    std::size_t helpers;  // running
    std::int64_t moved;   // monotonic ms: a job taken or a helper started
};
lookup_queue lookups;

constexpr std::size_t lookups_per_helper = 4;
constexpr std::int64_t lookup_patience_ms = 2;
constexpr std::size_t lookup_stack_size = std::size_t{512} * 1024;

void lookup_job_free(lookup_job *job) {
    os_set_free(&job->found);
    std::free(job->host);
    std::free(job);
}

// The next job, or null when the queue is empty and the calling helper
// ends. Under the lock.
lookup_job *lookup_next() {
    lookup_job *job = lookups.first;
    if (job == nullptr) {
        lookups.helpers--;
        return nullptr;
    }
    lookups.first = job->next;
    if (lookups.first == nullptr)
        lookups.last = nullptr;
    lookups.moved = os_monotonic_ms();
    return job;
}

void *lookup_helper(void *) {
    for (;;) {
        (void)pthread_mutex_lock(&os_shared.bounds.lock);
        lookup_job *job = lookup_next();
        bool gone = job != nullptr && job->abandoned;  // while it waited
        if (gone)
            lookups.open--;
        (void)pthread_mutex_unlock(&os_shared.bounds.lock);
        if (job == nullptr)
            return nullptr;
        if (gone) {
            lookup_job_free(job);
            continue;
        }
        bool ok = os_lookup_now(job->host, job->confirmed, &job->found, &job->failure);
        (void)pthread_mutex_lock(&os_shared.bounds.lock);
        lookups.open--;
        bool abandoned = job->abandoned;
        job->ok = ok;
        job->done = true;
        (void)pthread_cond_broadcast(&os_shared.bounds.changed);
        (void)pthread_mutex_unlock(&os_shared.bounds.lock);
        os_notice();
        if (abandoned)
            lookup_job_free(job);
    }
}

// One more helper, counted before it starts; uncounted again when none can
// be had (errno then).
bool lookup_helper_start() {
    pthread_t thread{};
    int e = os_thread_start(&thread, lookup_stack_size, lookup_helper, nullptr, true);
    if (e == 0)
        return true;
    (void)pthread_mutex_lock(&os_shared.bounds.lock);
    lookups.helpers--;
    (void)pthread_mutex_unlock(&os_shared.bounds.lock);
    errno = e;
    return false;
}

}  // namespace

bool os_lookup_all(const char *host, bool confirmed, os_address_set *out, os_failure *f) {
    // An address literal never waits for a resolver.
    in_addr dotted{};
    bool literal = std::strchr(host, ':') != nullptr || inet_pton(AF_INET, host, &dotted) == 1;
    if (literal || (__atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0 &&
                    os_shared.bounds.stop_fd < 0))
        return os_lookup_now(host, confirmed, out, f);
    os_lookup *job = os_lookup_start(host, confirmed);
    // No thread to abandon it in: the look-up runs here, bounded only by
    // the resolver's own time-outs.
    if (job == nullptr)
        return os_lookup_now(host, confirmed, out, f);
    os_lookup *const jobs[] = {job};
    if (!os_lookup_wait(jobs, -1)) {
        os_lookup_abandon(job);
        os_failx(f, "the look-up did not finish within %s s", os_shared.bounds.deadline_text);
        f->subject = host;
        return false;
    }
    return os_lookup_take(job, host, out, f);
}

os_lookup *os_lookup_start(const char *host, bool confirmed) {
    auto *job = static_cast<lookup_job *>(std::calloc(1, sizeof(lookup_job)));
    char *copy = strdup(host);
    if (job == nullptr || copy == nullptr) {
        std::free(job);
        std::free(copy);
        return nullptr;
    }
    job->host = copy;
    job->confirmed = confirmed;
    if (__atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0 && os_shared.bounds.stop_fd < 0)
        os_bounds_init();
    (void)pthread_mutex_lock(&os_shared.bounds.lock);
    (lookups.last != nullptr ? lookups.last->next : lookups.first) = job;
    lookups.last = job;
    lookups.open++;
    bool start = lookups.open > lookups_per_helper * lookups.helpers;
    if (start) {
        lookups.helpers++;
        lookups.moved = os_monotonic_ms();
    }
    (void)pthread_mutex_unlock(&os_shared.bounds.lock);
    if (!start || lookup_helper_start())
        return reinterpret_cast<os_lookup *>(job);
    // No more helpers: the job waits for the ones running; with none, the
    // caller looks the name up itself and the job leaves the queue
    // (whatever waits with it still waits for a helper).
    int e = errno;
    (void)pthread_mutex_lock(&os_shared.bounds.lock);
    if (lookups.helpers > 0) {
        (void)pthread_mutex_unlock(&os_shared.bounds.lock);
        return reinterpret_cast<os_lookup *>(job);
    }
    lookup_job **at = &lookups.first;
    lookup_job *before = nullptr;
    while (*at != job) {
        before = *at;
        at = &(*at)->next;
    }
    *at = job->next;
    if (lookups.last == job)
        lookups.last = before;
    lookups.open--;
    (void)pthread_mutex_unlock(&os_shared.bounds.lock);
    lookup_job_free(job);
    errno = e;
    return nullptr;
}

std::int64_t os_lookup_tend() {
    (void)pthread_mutex_lock(&os_shared.bounds.lock);
    std::size_t more = 0;
    if (lookups.first != nullptr &&
        (lookups.helpers == 0 || os_ms_left(lookups.moved + lookup_patience_ms) == 0)) {
        for (const lookup_job *j = lookups.first; j != nullptr; j = j->next)
            more++;
        lookups.helpers += more;
        lookups.moved = os_monotonic_ms();
    }
    std::int64_t due = lookups.first != nullptr ? lookups.moved + lookup_patience_ms : -1;
    (void)pthread_mutex_unlock(&os_shared.bounds.lock);
    for (std::size_t i = 0; i < more; i++)
        (void)lookup_helper_start();  // without, the queue waits for those running
    return due;
}

bool os_lookup_wait(std::span<os_lookup *const> jobs, std::int64_t until) {
    bounds_state &b = os_shared.bounds;
    bool any = false;
    for (;;) {
        std::int64_t due = os_lookup_tend();
        (void)pthread_mutex_lock(&b.lock);
        for (os_lookup *j : jobs)
            any = any || (j != nullptr && reinterpret_cast<lookup_job *>(j)->done);
        std::int64_t end = os_run_end();
        if (until >= 0 && (end < 0 || until < end))
            end = until;
        if (any || (end >= 0 && os_ms_left(end) == 0)) {
            (void)pthread_mutex_unlock(&b.lock);
            return any;
        }
        if (due >= 0 && (end < 0 || due < end))
            end = due;
        if (end < 0) {
            (void)pthread_cond_wait(&b.changed, &b.lock);
        } else {
            timespec at = os_timespec_at(end);
            (void)pthread_cond_timedwait(&b.changed, &b.lock, &at);
        }
        (void)pthread_mutex_unlock(&b.lock);
    }
}

bool os_lookup_done(os_lookup *job) {
    (void)pthread_mutex_lock(&os_shared.bounds.lock);
    bool done = reinterpret_cast<lookup_job *>(job)->done;
    (void)pthread_mutex_unlock(&os_shared.bounds.lock);
    return done;
}

bool os_lookup_take(os_lookup *handle, const char *host, os_address_set *out,
                    os_failure *f) {
    auto *job = reinterpret_cast<lookup_job *>(handle);
    bool ok = job->ok;
    if (ok) {
        os_set_free(out);
        *out = job->found;
        job->found = os_address_set{};
    } else {
        *f = job->failure;
        f->subject = host;
    }
    lookup_job_free(job);
    return ok;
}

void os_lookup_abandon(os_lookup *handle) {
    auto *job = reinterpret_cast<lookup_job *>(handle);
    (void)pthread_mutex_lock(&os_shared.bounds.lock);
    bool done = job->done;
    job->abandoned = !done;
    (void)pthread_mutex_unlock(&os_shared.bounds.lock);
    if (done)
        lookup_job_free(job);
}

bool os_lookup_addresses(const char *host, os_addresses *out, os_failure *f) {
    out->count = 0;
    os_address_set all{};
    bool ok = os_lookup_all(host, false, &all, f);
    for (std::size_t i = 0; i < all.count && !out->full(); i++)
        (void)out->push(all.item[i]);  // a ninth address is dropped
    os_set_free(&all);
    return ok;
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

void os_lookup_service(const char *service, const char *proto_name,
                       std::uint16_t fallback_port, int fallback_protocol, in_port_t *port,
                       int *protocol) {
    service_memo &services = os_shared.services;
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

bool os_lookup_server(const char *host, const char *service, const char *proto_name,
                      std::uint16_t fallback_port, int fallback_protocol, os_server *server,
                      os_failure *f) {
    if (!os_lookup_addresses(host, &server->address, f))
        return false;
    in_port_t port = 0;
    os_lookup_service(service, proto_name, fallback_port, fallback_protocol, &port,
                      &server->protocol);
    os_set_port(server, port);
    return true;
}

void os_address_set_port(os_address *a, in_port_t port) {
    if (a->addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&a->addr)->sin_port = port;
    else
        reinterpret_cast<sockaddr_in6 *>(&a->addr)->sin6_port = port;
}

void os_set_port(os_server *server, in_port_t port) {
    for (std::size_t i = 0; i < server->address.count; i++)
        os_address_set_port(&server->address.item[i], port);
}

bool os_same_address(const sockaddr_storage *from, socklen_t len, const os_address *a) {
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

void os_address_text(const os_address *a, char *out, std::size_t size) {
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&a->addr), a->len, out,
                    static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) != 0)
        (void)std::snprintf(out, size, "?");
}
