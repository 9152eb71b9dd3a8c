// bounds.cpp: the clock and the run's bounds: the one reader of the wall
// clock, the monotonic clock, --timeout's end, the stop of a decided run,
// the notices of helper threads, and every wait and connect within them.
// Relies on gettimeofday, clock_gettime, eventfd, poll and non-blocking
// connects.
#include "os/os.h"

#include "os/shared.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Keeps one set of time bounds for the whole run and makes waits and connects end within them.
// Times are milliseconds on the monotonic clock, and -1 marks a time or descriptor not yet set.
// os_limit_run sets the deadline and os_stop_at a stop time, which wakes waits through the
// descriptor os_stop_arm made beforehand. A connect passes its absolute end from os_connect_any
// through os_connect_to and os_wait_until down to os_wait, which polls and watches for the stop.
os_state os_shared = {{PTHREAD_MUTEX_INITIALIZER, {}, 0},
                      {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, "", -1, -1, -1}};

std::int64_t os_monotonic_ms() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Rebuilds the condition variable on the monotonic clock, since the static initializer leaves it
// on the realtime clock. Destroying it is only valid while no thread waits on it, so this belongs
// before helper threads start.
void os_bounds_init() {
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_destroy(&os_shared.bounds.changed);
    (void)pthread_cond_init(&os_shared.bounds.changed, &attr);
    (void)pthread_condattr_destroy(&attr);
}

// The earlier of the two bounds that are set, or -1 with neither. Deadline 10000 and stop 4000
// give 4000; deadline -1 gives the stop time, itself perhaps -1.
std::int64_t os_run_end() {
    std::int64_t deadline = __atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE);
    std::int64_t stop = __atomic_load_n(&os_shared.bounds.stop_at, __ATOMIC_ACQUIRE);
    if (deadline < 0 || (stop >= 0 && stop < deadline))
        return stop;
    return deadline;
}

// 12345 becomes 12 s and 345000000 ns. A negative ms would give a negative tv_nsec, which is
// invalid, so handle the -1 of os_run_end first.
timespec os_timespec_at(std::int64_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return ts;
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
    os_bounds_init();
    // The pointer is kept, not the characters, so the text must outlive the run. It is stored
    // before the release store of the deadline, so a reader that sees the deadline sees the text
    // too.
    os_shared.bounds.deadline_text = text;
    __atomic_store_n(&os_shared.bounds.deadline, os_monotonic_ms() + ms, __ATOMIC_RELEASE);
}

const char *os_run_bound_text() {
    return __atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0
               ? nullptr
               : os_shared.bounds.deadline_text;
}

std::int64_t os_run_left_ms() {
    std::int64_t deadline = __atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE);
    // Without a deadline this is the largest int64; adding the current time to it would overflow.
    return deadline < 0 ? std::numeric_limits<std::int64_t>::max() : os_ms_left(deadline);
}

double os_run_left_s(double most) {
    std::int64_t deadline = __atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE);
    if (deadline < 0)
        return most;
    // With a deadline of 5000 ms, 3.5 s on the clock and most 10, this gives 1.5; past the
    // deadline it gives 0. most must not be negative, as std::clamp needs its bounds in order.
    return std::clamp(static_cast<double>(deadline) / 1000 - os_monotonic_s(), 0.0, most);
}

bool os_stop_arm() {
    if (os_shared.bounds.stop_fd >= 0)
        return true;
    // With a deadline set, os_limit_run has already put the condition variable on the monotonic
    // clock.
    if (__atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE) < 0)
        os_bounds_init();
    os_shared.bounds.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return os_shared.bounds.stop_fd >= 0;
}

void os_stop_at(std::int64_t deadline) {
    bounds_state &b = os_shared.bounds;
    (void)pthread_mutex_lock(&b.lock);
    // The first stop time wins and later calls change nothing. The time is stored before the
    // write, so a wait woken by the descriptor finds it set.
    if (b.stop_at < 0) {
        __atomic_store_n(&b.stop_at, deadline, __ATOMIC_RELEASE);
        std::uint64_t one = 1;
        (void)!write(b.stop_fd, &one, sizeof one);  // stays readable: every wait sees it
        (void)pthread_cond_broadcast(&b.changed);
    }
    (void)pthread_mutex_unlock(&b.lock);
}

bool os_stopped() {
    std::int64_t stop = __atomic_load_n(&os_shared.bounds.stop_at, __ATOMIC_ACQUIRE);
    return stop >= 0 && os_monotonic_ms() >= stop;
}

int os_stop_fd() { return os_shared.bounds.stop_fd; }

bool os_notice_arm() {
    bounds_state &b = os_shared.bounds;
    (void)pthread_mutex_lock(&b.lock);
    // Made under the lock, so two threads arming at once share one descriptor; the store is atomic
    // because os_notice_fd reads it without the lock.
    if (b.notice_fd < 0)
        __atomic_store_n(&b.notice_fd, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), __ATOMIC_RELEASE);
    (void)pthread_mutex_unlock(&b.lock);
    return b.notice_fd >= 0;
}

int os_notice_fd() { return __atomic_load_n(&os_shared.bounds.notice_fd, __ATOMIC_ACQUIRE); }

void os_notice() {
    int fd = os_notice_fd();
    std::uint64_t one = 1;
    if (fd >= 0)
        (void)!write(fd, &one, sizeof one);
}

// One read resets the eventfd's counter, however many notices were added, and returns at once when
// there are none. Clear before looking at what the helpers left: a notice arriving in between then
// stays readable.
void os_notice_clear() {
    std::uint64_t count = 0;
    if (os_notice_fd() >= 0)
        (void)!read(os_notice_fd(), &count, sizeof count);
}

const std::int64_t *os_stop_time() { return &os_shared.bounds.stop_at; }

// At 1000 with ms 5000, a run deadline of 4000 gives 4000, and none gives 6000. The stop time is
// left out here; os_wait applies it.
std::int64_t os_deadline_ms(std::int64_t ms) {
    std::int64_t deadline = os_monotonic_ms() + ms;
    std::int64_t bound = __atomic_load_n(&os_shared.bounds.deadline, __ATOMIC_ACQUIRE);
    return bound >= 0 && bound < deadline ? bound : deadline;
}

std::int64_t os_ms_left(std::int64_t deadline) {
    std::int64_t left = deadline - os_monotonic_ms();
    // Never negative, because poll takes a negative timeout as no limit.
    return left > 0 ? left : 0;
}

namespace {

// One non-blocking connect of sock to *a, waited for until deadline.
// False with errno the reason.
bool os_connect(int sock, const os_address *a, std::int64_t deadline) {
    int flags = fcntl(sock, F_GETFL);
    // The socket stays non-blocking after a successful connect, so the caller receives it in that
    // mode.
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
    // POLLOUT also reports a connect that failed; only SO_ERROR tells the two apart.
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
        // Shares out the time left among the addresses left. With 9000 ms and three addresses the
        // first gets 3000; if it fails after 1000, the second gets 8000 / 2 = 4000, and the last
        // gets all that remains.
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
            // errno still holds the reason socket() failed. If an earlier address did get a
            // socket, its connect error is reported instead.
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
    const bounds_state &b = os_shared.bounds;
    // With neither a deadline nor a stop descriptor, a single poll is enough.
    if (b.stop_fd < 0 && __atomic_load_n(&b.deadline, __ATOMIC_ACQUIRE) < 0) {
        pollfd p{fd, events, 0};
        // An error or hang-up on the descriptor is news for the reader too.
        int r = poll(&p, 1, static_cast<int>(timeout_ms));
        return r < 0 ? os_wait_result::failed : r > 0 ? os_wait_result::ready
                                                        : os_wait_result::timed_out;
    }
    std::int64_t end = os_deadline_ms(timeout_ms);
    for (;;) {
        // Read again on each turn, since another thread may set the stop during the poll.
        std::int64_t stop = __atomic_load_n(&b.stop_at, __ATOMIC_ACQUIRE);
        if (stop >= 0 && os_ms_left(stop) == 0)
            return os_wait_result::stopped;
        std::int64_t until = stop >= 0 && stop < end ? stop : end;
        // Until a stop time is set its descriptor is watched too; then the
        // wait only bounds itself by it.
        pollfd p[2] = {{fd, events, 0}, {b.stop_fd, POLLIN, 0}};
        // The stop descriptor is never drained, so watching it once the stop is set would make
        // every poll return at once.
        nfds_t n = stop < 0 && b.stop_fd >= 0 ? 2 : 1;
        int r = poll(p, n, static_cast<int>(os_ms_left(until)));
        if (r < 0)
            return os_wait_result::failed;
        if (r > 0 && p[0].revents != 0)
            return os_wait_result::ready;
        // Otherwise go round again: the stop was just set, or its time has come. With end 9000 and
        // a stop of 4000 set at 3000, the first poll wakes, the second runs out at 4000, and the
        // next turn returns stopped.
        if (r == 0 && until == end)
            return os_wait_result::timed_out;
    }
}

// Take deadline from os_deadline_ms: with one later than the run's, os_wait would time out at once
// on each turn until it passed.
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
        // A signal's EINTR only starts another turn, with the time left worked out afresh.
        if (r == os_wait_result::failed && errno != EINTR)
            return false;
    }
}

