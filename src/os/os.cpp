// os.cpp: diagnostics, failures, server look-ups, the clock and waits, as
// the operating system gives them. Relies on glibc: the reentrant host, service and
// protocol look-ups, getaddrinfo, gettimeofday, clock_gettime, poll,
// non-blocking connects and a pthread mutex.
#include "os/os.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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

// The bounds of the run: --timeout's end and, once the run of several
// sources is decided, its stop time (monotonic milliseconds, -1 for none;
// read without the lock), and the lock and condition that bounded look-ups
// wait on.
struct bounds_state {
    pthread_mutex_t lock;
    pthread_cond_t changed;  // on the monotonic clock
    std::int64_t deadline;
    const char *deadline_text;
    int stop_fd;              // an eventfd, readable once stop_at is set
    std::int64_t stop_at;
    int notice_fd;            // an eventfd, readable once a helper thread gave notice
};

// What the os module keeps for the whole run, shared by the threads of
// every source, each part under its lock: static, not on a stack, because
// it outlives every call and a thread's stack is small. The diagnostics'
// buffer starts as zeros, apart from the rest: beside values that do not
// (the bounds' -1s) its 256 KiB would be part of the program's file and
// mapped in at every start, half a megabyte of the memory of a run.
struct os_state {
    service_memo services;
    bounds_state bounds;
};
diagnostics diag = {PTHREAD_MUTEX_INITIALIZER, {}, 0};
os_state shared = {{PTHREAD_MUTEX_INITIALIZER, {}, 0},
                     {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, "", -1, -1, -1}};

// The label of the source this thread asks, when several are asked at once:
// one for each thread.
thread_local const char *thread_label = nullptr;
// Where this thread's lines are held for its owner to write in order, or
// null: they go out at once.
thread_local os_held *thread_held = nullptr;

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
    if (os_held *h = thread_held) {
        // Whole lines only: one that does not fit is cut, and said so.
        std::size_t room = h->text.size() - h->used;
        if (diag.used <= room && !h->cut) {
            std::memcpy(h->text.data() + h->used, diag.buffer, diag.used);
            h->used += diag.used;
        } else {
            h->cut = true;
        }
    } else {
        (void)os_write_all(STDERR_FILENO, diag.buffer, diag.used);  // nowhere else to report
    }
    (void)pthread_mutex_unlock(&diag.lock);
}

std::int64_t monotonic_ms() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The condition of the bounds waits on the monotonic clock, as every bound
// is measured; set up before the first bounded look-up.
void bounds_condition_init() {
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_destroy(&shared.bounds.changed);
    (void)pthread_cond_init(&shared.bounds.changed, &attr);
    (void)pthread_condattr_destroy(&attr);
}

// Moves n bytes between fd and buf with read or write until all are done.
template <typename Buffer, typename Transfer>
bool os_transfer_all(int fd, Buffer *buf, std::size_t n, Transfer transfer) {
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

__attribute__((format(printf, 3, 0))) void fail_with(os_failure *f, int reason, const char *fmt,
                                                     va_list ap) {
    f->reason = reason;
    f->subject = nullptr;
    (void)std::vsnprintf(f->text.data(), f->text.size(), fmt, ap);
}

}  // namespace

bool os_write_all(int fd, const char *buf, std::size_t n) {
    return os_transfer_all(fd, buf, n, write);
}

bool os_read_full(int fd, unsigned char *buf, std::size_t n) {
    return os_transfer_all(fd, buf, n, read);
}

void os_err(int status, const char *fmt, ...) {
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

void os_errx(int status, const char *fmt, ...) {
    diag_begin();
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_write();
    std::exit(status);
}

void os_warnx(const char *fmt, ...) {
    diag_begin();
    if (thread_label != nullptr)
        diag_add("%s: ", thread_label);
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_write();
}

void os_warn_errno(const char *word, const char *message) {
    if (thread_label == nullptr) {
        // The fixed word, not the program's name: kept byte for byte, as
        // scripts and tests match it.
        std::perror(word);
        os_warnx("%s", message);
        return;
    }
    int reason = errno;
    diag_begin();
    diag_add("%s: %s\n%s: %s: %s", thread_label, std::strerror(reason), program_name, thread_label,
             message);
    diag_write();
}

void os_set_thread_label(const char *label) { thread_label = label; }

void os_hold_lines(os_held *h) { thread_held = h; }

void os_write_held(const os_held *h) {
    (void)pthread_mutex_lock(&diag.lock);
    (void)os_write_all(STDERR_FILENO, h->text.data(), h->used);
    (void)pthread_mutex_unlock(&diag.lock);
    if (h->cut)
        os_warnx("(more lines of this source were cut)");
}

void os_fail(os_failure *f, const char *fmt, ...) {
    int reason = errno;
    va_list ap;
    va_start(ap, fmt);
    fail_with(f, reason, fmt, ap);
    va_end(ap);
}

void os_failx(os_failure *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fail_with(f, -1, fmt, ap);
    va_end(ap);
}

void os_fail_exit(const os_failure *f) {
    diag_begin();
    if (f->subject != nullptr)
        diag_add("%s: ", f->subject);
    diag_add("%s", f->text.data());
    if (f->reason >= 0)
        diag_add(": %s", std::strerror(f->reason));
    diag_write();
    std::exit(1);
}

void os_fail_text(const os_failure *f, char *out, std::size_t size) {
    std::size_t len = std::strlen(f->text.data());
    if (len > 0 && f->text[len - 1] == '\n')
        len--;  // the reason follows on the same line
    (void)std::snprintf(out, size, "%s%s%.*s%s%s", f->subject != nullptr ? f->subject : "",
                        f->subject != nullptr ? ": " : "", static_cast<int>(len), f->text.data(),
                        f->reason >= 0 ? ": " : "", f->reason >= 0 ? std::strerror(f->reason) : "");
}

void os_fail_warn(const os_failure *f, const char *label) {
    diag_begin();
    if (f->subject == nullptr && label != nullptr)
        diag_add("%s: ", label);
    // The diagnostics' buffer holds the text, which may name a long host.
    os_fail_text(f, diag.buffer + diag.used, sizeof diag.buffer - 1 - diag.used);
    diag.used += std::strlen(diag.buffer + diag.used);
    diag_write();
}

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
    // A name with a colon is an IPv6 literal, which no IPv4 lookup can know.
    bool ipv6_literal = std::strchr(host, ':') != nullptr;
    os_address_set ipv4{}, ipv6{}, both_ipv4{};
    unsigned ipv4_error = ipv6_literal ? HOST_NOT_FOUND : os_lookup_ipv4(host, &ipv4);
    int saved_errno = errno;
    // Then the IPv6 ones, from one lookup of both families: it answers from
    // the hosts file at once where an IPv6-only one would wait for the
    // resolver. A dotted IPv4 address has no others to find.
    bool both_answered = false;
    in_addr dotted{};
    if (inet_pton(AF_INET, host, &dotted) != 1) {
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

// A look-up in a thread of its own, so that its caller can stop waiting:
// the job belongs to whoever is left, the waiter or the thread.
struct lookup_job {
    char *host;  // a copy: the job may outlive its caller
    bool confirmed;
    os_address_set found;
    os_failure failure;
    bool ok;
    bool done;
    bool abandoned;
};

constexpr std::size_t lookup_stack_size = std::size_t{512} * 1024;

void lookup_job_free(lookup_job *job) {
    os_set_free(&job->found);
    std::free(job->host);
    std::free(job);
}

void *lookup_thread(void *arg) {
    auto *job = static_cast<lookup_job *>(arg);
    bool ok = os_lookup_now(job->host, job->confirmed, &job->found, &job->failure);
    (void)pthread_mutex_lock(&shared.bounds.lock);
    bool abandoned = job->abandoned;
    job->ok = ok;
    job->done = true;
    (void)pthread_cond_broadcast(&shared.bounds.changed);
    (void)pthread_mutex_unlock(&shared.bounds.lock);
    os_notice();
    if (abandoned)
        lookup_job_free(job);
    return nullptr;
}

// The end of every bound of the run: --timeout's and the stop's; -1 for none.
std::int64_t run_end() {
    std::int64_t deadline = __atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE);
    std::int64_t stop = __atomic_load_n(&shared.bounds.stop_at, __ATOMIC_ACQUIRE);
    if (deadline < 0 || (stop >= 0 && stop < deadline))
        return stop;
    return deadline;
}

timespec monotonic_timespec(std::int64_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return ts;
}

}  // namespace

bool os_lookup_all(const char *host, bool confirmed, os_address_set *out, os_failure *f) {
    // An address literal never waits for a resolver.
    in_addr dotted{};
    bool literal = std::strchr(host, ':') != nullptr || inet_pton(AF_INET, host, &dotted) == 1;
    if (literal || (__atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0 &&
                    shared.bounds.stop_fd < 0))
        return os_lookup_now(host, confirmed, out, f);
    os_lookup *job = os_lookup_start(host, confirmed);
    // No thread to abandon it in: the look-up runs here, bounded only by
    // the resolver's own time-outs.
    if (job == nullptr)
        return os_lookup_now(host, confirmed, out, f);
    os_lookup *const jobs[] = {job};
    if (!os_lookup_wait(jobs, -1)) {
        os_lookup_abandon(job);
        os_failx(f, "the look-up did not finish within %s s", shared.bounds.deadline_text);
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
    if (__atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0 && shared.bounds.stop_fd < 0)
        bounds_condition_init();
    pthread_t thread{};
    if (int e = os_thread_start(&thread, lookup_stack_size, lookup_thread, job, true); e != 0) {
        lookup_job_free(job);
        errno = e;
        return nullptr;
    }
    return reinterpret_cast<os_lookup *>(job);
}

bool os_lookup_wait(std::span<os_lookup *const> jobs, std::int64_t until) {
    bounds_state &b = shared.bounds;
    (void)pthread_mutex_lock(&b.lock);
    bool any = false;
    for (;;) {
        for (os_lookup *j : jobs)
            any = any || (j != nullptr && reinterpret_cast<lookup_job *>(j)->done);
        std::int64_t end = run_end();
        if (until >= 0 && (end < 0 || until < end))
            end = until;
        if (any || (end >= 0 && os_ms_left(end) == 0))
            break;
        if (end < 0) {
            (void)pthread_cond_wait(&b.changed, &b.lock);
        } else {
            timespec at = monotonic_timespec(end);
            (void)pthread_cond_timedwait(&b.changed, &b.lock, &at);
        }
    }
    (void)pthread_mutex_unlock(&b.lock);
    return any;
}

bool os_lookup_done(os_lookup *job) {
    (void)pthread_mutex_lock(&shared.bounds.lock);
    bool done = reinterpret_cast<lookup_job *>(job)->done;
    (void)pthread_mutex_unlock(&shared.bounds.lock);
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
    (void)pthread_mutex_lock(&shared.bounds.lock);
    bool done = job->done;
    job->abandoned = !done;
    (void)pthread_mutex_unlock(&shared.bounds.lock);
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

// An instrumented build's frames are larger, and its runtime asks more of
// a thread's stack before the thread runs (ThreadSanitizer: 900 KiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t stack_scale = 8;
#else
constexpr std::size_t stack_scale = 1;
#endif

void os_hold_signals(sigset_t *before) {
    sigset_t held;
    (void)sigemptyset(&held);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        (void)sigaddset(&held, sig);
    (void)pthread_sigmask(SIG_BLOCK, &held, before);
}

void os_release_signals(const sigset_t *before) {
    (void)pthread_sigmask(SIG_SETMASK, before, nullptr);
}

int os_thread_start(pthread_t *thread, std::size_t stack_size, void *(*fn)(void *), void *arg,
                      bool detached) {
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0)
        return r;
    (void)pthread_attr_setstacksize(&attr, stack_size * stack_scale);
    if (detached)
        (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A new thread takes the mask of the one that makes it.
    sigset_t before;
    os_hold_signals(&before);
    r = pthread_create(thread, &attr, fn, arg);
    os_release_signals(&before);
    (void)pthread_attr_destroy(&attr);
    return r;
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

bool os_clock_read(timeval *now, os_failure *f) {
    if (gettimeofday(now, nullptr) == 0)
        return true;
    os_fail(f, "Could not get local time of day");
    return false;
}

double os_monotonic_s() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void os_limit_run(std::int64_t ms, const char *text) {
    bounds_condition_init();
    shared.bounds.deadline_text = text;
    __atomic_store_n(&shared.bounds.deadline, monotonic_ms() + ms, __ATOMIC_RELEASE);
}

const char *os_run_bound_text() {
    return __atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0
               ? nullptr
               : shared.bounds.deadline_text;
}

std::int64_t os_run_left_ms() {
    std::int64_t deadline = __atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE);
    return deadline < 0 ? std::numeric_limits<std::int64_t>::max() : os_ms_left(deadline);
}

double os_run_left_s(double most) {
    std::int64_t deadline = __atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE);
    if (deadline < 0)
        return most;
    return std::clamp(static_cast<double>(deadline) / 1000 - os_monotonic_s(), 0.0, most);
}

bool os_stop_arm() {
    if (shared.bounds.stop_fd >= 0)
        return true;
    if (__atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0)
        bounds_condition_init();
    shared.bounds.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return shared.bounds.stop_fd >= 0;
}

void os_stop_at(std::int64_t deadline) {
    bounds_state &b = shared.bounds;
    (void)pthread_mutex_lock(&b.lock);
    if (b.stop_at < 0) {
        __atomic_store_n(&b.stop_at, deadline, __ATOMIC_RELEASE);
        std::uint64_t one = 1;
        (void)!write(b.stop_fd, &one, sizeof one);  // stays readable: every wait sees it
        (void)pthread_cond_broadcast(&b.changed);
    }
    (void)pthread_mutex_unlock(&b.lock);
}

bool os_stopped() {
    std::int64_t stop = __atomic_load_n(&shared.bounds.stop_at, __ATOMIC_ACQUIRE);
    return stop >= 0 && monotonic_ms() >= stop;
}

int os_stop_fd() { return shared.bounds.stop_fd; }

bool os_notice_arm() {
    bounds_state &b = shared.bounds;
    (void)pthread_mutex_lock(&b.lock);
    if (b.notice_fd < 0)
        __atomic_store_n(&b.notice_fd, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), __ATOMIC_RELEASE);
    (void)pthread_mutex_unlock(&b.lock);
    return b.notice_fd >= 0;
}

int os_notice_fd() { return __atomic_load_n(&shared.bounds.notice_fd, __ATOMIC_ACQUIRE); }

void os_notice() {
    int fd = os_notice_fd();
    std::uint64_t one = 1;
    if (fd >= 0)
        (void)!write(fd, &one, sizeof one);
}

void os_notice_clear() {
    std::uint64_t count = 0;
    if (os_notice_fd() >= 0)
        (void)!read(os_notice_fd(), &count, sizeof count);
}

const std::int64_t *os_stop_time() { return &shared.bounds.stop_at; }

std::int64_t os_deadline_ms(std::int64_t ms) {
    std::int64_t deadline = monotonic_ms() + ms;
    std::int64_t bound = __atomic_load_n(&shared.bounds.deadline, __ATOMIC_ACQUIRE);
    return bound >= 0 && bound < deadline ? bound : deadline;
}

std::int64_t os_ms_left(std::int64_t deadline) {
    std::int64_t left = deadline - monotonic_ms();
    return left > 0 ? left : 0;
}

namespace {

// One non-blocking connect of sock to *a, waited for until deadline.
// False with errno the reason.
bool os_connect(int sock, const os_address *a, std::int64_t deadline) {
    int flags = fcntl(sock, F_GETFL);
    if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
        return false;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&a->addr), a->len) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    if (!os_wait_until(sock, POLLOUT, deadline))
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

int os_connect_to(const os_address *a, int protocol, std::int64_t deadline,
                    bool *no_socket) {
    *no_socket = false;
    int sock = socket(a->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (sock == -1) {
        *no_socket = true;
        return -1;
    }
    if (os_connect(sock, a, deadline))
        return sock;
    int reason = errno;
    close(sock);
    errno = reason;  // the connect's reason, not the close's
    return -1;
}

int os_connect_any(const os_server *server, std::size_t start, std::int64_t total_ms,
                     std::size_t *index, bool *no_socket) {
    std::int64_t deadline = os_deadline_ms(total_ms);
    std::size_t count = server->address.count;
    bool have_socket = false;
    int reason = 0;
    *no_socket = false;
    for (std::size_t tried = 0; tried < count; tried++) {
        std::size_t i = (start + tried) % count;
        std::int64_t share = os_ms_left(deadline) / static_cast<std::int64_t>(count - tried);
        std::int64_t until = tried + 1 == count ? deadline : os_deadline_ms(share);
        bool failed_socket = false;
        int sock = os_connect_to(&server->address.item[i], server->protocol, until,
                                   &failed_socket);
        if (sock != -1) {
            *index = i;
            return sock;
        }
        if (failed_socket) {
            if (errno == EAFNOSUPPORT && tried + 1 < count)
                continue;  // this host cannot speak the family: the next address
            if (!have_socket) {
                *no_socket = true;
                return -1;
            }
            break;
        }
        have_socket = true;
        reason = errno;
    }
    errno = reason;  // the last address's reason, for the caller's message
    return -1;
}

os_wait_result os_wait(int fd, short events, std::int64_t timeout_ms) {
    const bounds_state &b = shared.bounds;
    if (b.stop_fd < 0 && __atomic_load_n(&b.deadline, __ATOMIC_ACQUIRE) < 0) {
        pollfd p{fd, events, 0};
        // An error or hang-up on the descriptor is news for the reader too.
        int r = poll(&p, 1, static_cast<int>(timeout_ms));
        return r < 0 ? os_wait_result::failed : r > 0 ? os_wait_result::ready
                                                        : os_wait_result::timed_out;
    }
    std::int64_t end = os_deadline_ms(timeout_ms);
    for (;;) {
        std::int64_t stop = __atomic_load_n(&b.stop_at, __ATOMIC_ACQUIRE);
        if (stop >= 0 && os_ms_left(stop) == 0)
            return os_wait_result::stopped;
        std::int64_t until = stop >= 0 && stop < end ? stop : end;
        // Until a stop time is set its descriptor is watched too; then the
        // wait only bounds itself by it.
        pollfd p[2] = {{fd, events, 0}, {b.stop_fd, POLLIN, 0}};
        nfds_t n = stop < 0 && b.stop_fd >= 0 ? 2 : 1;
        int r = poll(p, n, static_cast<int>(os_ms_left(until)));
        if (r < 0)
            return os_wait_result::failed;
        if (r > 0 && p[0].revents != 0)
            return os_wait_result::ready;
        if (r == 0 && until == end)
            return os_wait_result::timed_out;
    }
}

bool os_wait_until(int fd, short events, std::int64_t deadline) {
    for (;;) {
        std::int64_t left = os_ms_left(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;  // "Connection timed out" after the caller's message
            return false;
        }
        os_wait_result r = os_wait(fd, events, left);
        if (r == os_wait_result::ready)
            return true;
        if (r == os_wait_result::stopped) {
            errno = ECANCELED;  // the run was decided without this source
            return false;
        }
        if (r == os_wait_result::failed && errno != EINTR)
            return false;
    }
}
