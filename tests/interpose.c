/* interpose.c: LD_PRELOAD library of the end-to-end tests. Each behaviour is
 * off unless its environment variable is set:
 *   HORAL_TEST_NOW=S.U       gettimeofday returns this frozen UTC time
 *   HORAL_TEST_TRANSIT=S.U[,S.U...]  each recvfrom advances the frozen clock
 *                            by the next of these (the last one repeats)
 *   HORAL_TEST_SHIFT=[-]S.U  gettimeofday and clock_gettime(CLOCK_REALTIME)
 *                            return the real clock plus this
 *   HORAL_TEST_STEPS=A:S[:P]  A seconds after the start (the monotonic clock),
 *                            and then every P seconds, the wall clock of
 *                            gettimeofday and clock_gettime(CLOCK_REALTIME)
 *                            is stepped by S seconds; the monotonic clock is not
 *   HORAL_TEST_PTHREAD_FAIL=K  the K-th call of pthread_create fails (EAGAIN);
 *                            K+ : the K-th and every later one
 *   HORAL_TEST_NO_KERNEL_STAMPS=1  setsockopt refuses the SO_TIMESTAMP* options,
 *                            so that a peer stamps its packets with the
 *                            (shifted) clock instead of the kernel's
 *   HORAL_TEST_GTOD_FAIL=N   gettimeofday fails (EPERM) from its N-th call on
 *   HORAL_TEST_SET_LOG=PATH  every call that can change the clock appends a
 *                            line to PATH and succeeds, instead of reaching
 *                            the kernel: "settimeofday SEC USEC", "adjtime
 *                            SEC USEC", "clock_settime SEC NSEC", "adjtimex
 *                            MODES STATUS MAXERROR ESTERROR", "clock_adjtime
 *                            MODES"; an adjtimex that only reads (modes 0) is
 *                            answered from the kernel status kept here
 *   HORAL_TEST_KERNEL_STATUS=N  that status at the start (default 64,
 *                            STA_UNSYNC: not synchronised); writes change it
 *   HORAL_TEST_ADJTIMEX_FAIL=1  adjtimex writes fail (EPERM)
 *   HORAL_TEST_SET_FAIL=1    settimeofday and adjtime fail (EPERM), recorded
 *                            all the same
 *                            (with HORAL_TEST_SET_LOG, the permission check
 *                            syscall(SYS_settimeofday, NULL, NULL) is answered
 *                            here too, unrecorded: EPERM with this, else 0)
 *   HORAL_TEST_KILL_ON_MARK=SIG  the adjtimex write that clears STA_UNSYNC
 *                            sends SIG to the process once it is recorded
 *   HORAL_TEST_SENDTO_FAIL=N the first N sendto calls fail with ENETUNREACH
 *   HORAL_TEST_RECVFROM_FAIL=N  the first N recvfrom or recvmsg calls fail
 *                            (ECONNREFUSED)
 *   HORAL_TEST_STAMP_AGE_US=N  recvmsg's kernel receive stamp (SCM_TIMESTAMPNS)
 *                            is made N microseconds before the moment of the
 *                            receipt on CLOCK_REALTIME as clock_gettime here
 *                            gives it; without this, a stamp is kept only
 *                            while the wall clock is the kernel's (no
 *                            HORAL_TEST_NOW, _SHIFT or _STEPS), else it is
 *                            given a type no one reads
 *   HORAL_TEST_STAMP_EARLIER_US=N  recvmsg's kernel receive stamp is moved N
 *                            microseconds earlier than the kernel made it
 *   HORAL_TEST_WAIT_FAIL=N   the first N poll calls fail (ENOMEM)
 *   HORAL_TEST_SIGNAL_US=N   SIGALRM every N microseconds, to a handler
 *                            installed without SA_RESTART, so waits see EINTR
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

static int64_t frozen_us = -1; /* microseconds since 1970, or -1 */
static const char *transit_list; /* the transits still to come */
static long sendto_failures;
static long recvfrom_failures;
static long wait_failures;
static int64_t shift_us;
static long gtod_fail_from;
static long gtod_calls;
static int no_kernel_stamps;
static int64_t steps_after_us = -1, step_us, steps_period_us;
static int64_t start_mono_us;
static long pthread_fail_at;
static int pthread_fail_on;  /* every call from pthread_fail_at on */
static int kernel_status = STA_UNSYNC;
static int adjtimex_fails;
static int set_fails;
static int kill_on_mark;
static long stamp_age_us = -1;
static long stamp_earlier_us = -1;
static long pthread_calls;

static int64_t real_monotonic_us(void) {
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    struct timespec ts;
    real(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* The shift of the wall clock now: HORAL_TEST_SHIFT and the steps so far. */
static int64_t wall_shift_us(void) {
    if (steps_after_us < 0)
        return shift_us;
    int64_t since = real_monotonic_us() - start_mono_us;
    if (since < steps_after_us)
        return shift_us;
    int64_t steps = steps_period_us > 0 ? 1 + (since - steps_after_us) / steps_period_us : 1;
    return shift_us + steps * step_us;
}

/* "S", "S.U" or "-S.U" with up to six digits of fraction, in microseconds. */
static int64_t parse_us(const char *text) {
    int negative = *text == '-';
    if (negative || *text == '+')
        text++;
    char *end;
    int64_t us = strtoll(text, &end, 10) * 1000000;
    if (*end == '.') {
        int64_t scale = 100000;
        for (const char *p = end + 1; *p >= '0' && *p <= '9' && scale > 0; p++, scale /= 10)
            us += (*p - '0') * scale;
    }
    return negative ? -us : us;
}

static void on_alarm(int sig) { (void)sig; }

/* Adds the wall clock's shift to a reading of *sec and *frac units of 1/per_second. */
static void shift_reading(int64_t *sec, int64_t *frac, int64_t per_second) {
    int64_t total = *sec * per_second + *frac + wall_shift_us() * (per_second / 1000000);
    *sec = total / per_second;
    *frac = total % per_second;
    if (*frac < 0) {
        *frac += per_second;
        *sec -= 1;
    }
}

__attribute__((constructor)) static void interpose_init(void) {
    const char *v;
    if ((v = getenv("HORAL_TEST_NOW")) != NULL)
        frozen_us = parse_us(v);
    transit_list = getenv("HORAL_TEST_TRANSIT");
    if ((v = getenv("HORAL_TEST_SENDTO_FAIL")) != NULL)
        sendto_failures = atol(v);
    if ((v = getenv("HORAL_TEST_RECVFROM_FAIL")) != NULL)
        recvfrom_failures = atol(v);
    if ((v = getenv("HORAL_TEST_WAIT_FAIL")) != NULL)
        wait_failures = atol(v);
    if ((v = getenv("HORAL_TEST_SHIFT")) != NULL)
        shift_us = parse_us(v);
    if ((v = getenv("HORAL_TEST_NO_KERNEL_STAMPS")) != NULL)
        no_kernel_stamps = *v == '1';
    if ((v = getenv("HORAL_TEST_GTOD_FAIL")) != NULL)
        gtod_fail_from = atol(v);
    if ((v = getenv("HORAL_TEST_STEPS")) != NULL) {
        start_mono_us = real_monotonic_us();
        steps_after_us = parse_us(v);
        const char *colon = strchr(v, ':');
        step_us = colon != NULL ? parse_us(colon + 1) : 0;
        const char *period = colon != NULL ? strchr(colon + 1, ':') : NULL;
        steps_period_us = period != NULL ? parse_us(period + 1) : 0;
    }
    if ((v = getenv("HORAL_TEST_PTHREAD_FAIL")) != NULL) {
        pthread_fail_at = atol(v);
        pthread_fail_on = strchr(v, '+') != NULL;
    }
    if ((v = getenv("HORAL_TEST_KERNEL_STATUS")) != NULL)
        kernel_status = atoi(v);
    if ((v = getenv("HORAL_TEST_ADJTIMEX_FAIL")) != NULL)
        adjtimex_fails = *v == '1';
    if ((v = getenv("HORAL_TEST_SET_FAIL")) != NULL)
        set_fails = *v == '1';
    if ((v = getenv("HORAL_TEST_KILL_ON_MARK")) != NULL)
        kill_on_mark = atoi(v);
    if ((v = getenv("HORAL_TEST_STAMP_AGE_US")) != NULL)
        stamp_age_us = atol(v);
    if ((v = getenv("HORAL_TEST_STAMP_EARLIER_US")) != NULL)
        stamp_earlier_us = atol(v);
    if ((v = getenv("HORAL_TEST_SIGNAL_US")) != NULL) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, NULL);
        long us = atol(v);
        struct itimerval it = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
        setitimer(ITIMER_REAL, &it, NULL);
    }
}

int gettimeofday(struct timeval *tv, void *tz) {
    static int (*real)(struct timeval *, void *);
    if (real == NULL)
        real = (int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
    gtod_calls++;
    if (gtod_fail_from > 0 && gtod_calls >= gtod_fail_from) {
        errno = EPERM;
        return -1;
    }
    if (frozen_us >= 0) {
        tv->tv_sec = frozen_us / 1000000;
        tv->tv_usec = frozen_us % 1000000;
        return 0;
    }
    int r = real(tv, tz);
    if (r == 0 && wall_shift_us() != 0) {
        int64_t sec = tv->tv_sec, usec = tv->tv_usec;
        shift_reading(&sec, &usec, 1000000);
        tv->tv_sec = sec;
        tv->tv_usec = usec;
    }
    return r;
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int r = real(clock, ts);
    if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) &&
        wall_shift_us() != 0) {
        int64_t sec = ts->tv_sec, nsec = ts->tv_nsec;
        shift_reading(&sec, &nsec, 1000000000);
        ts->tv_sec = sec;
        ts->tv_nsec = nsec;
    }
    return r;
}

int setsockopt(int sock, int level, int name, const void *value, socklen_t len) {
    static int (*real)(int, int, int, const void *, socklen_t);
    if (real == NULL)
        real = (int (*)(int, int, int, const void *, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    if (no_kernel_stamps && level == SOL_SOCKET &&
        (name == SO_TIMESTAMP || name == SO_TIMESTAMPNS || name == SO_TIMESTAMPING
#ifdef SO_TIMESTAMP_NEW
         || name == SO_TIMESTAMP_NEW || name == SO_TIMESTAMPNS_NEW || name == SO_TIMESTAMPING_NEW
#endif
         )) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return real(sock, level, name, value, len);
}

/* Appends one line to the log of clock changes; 0, or -1 when it cannot. */
static int log_clock_call(const char *log, const char *call, long long a, long long b, int two) {
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return -1;
    char line[96];
    int n = two ? snprintf(line, sizeof line, "%s %lld %lld\n", call, a, b)
                : snprintf(line, sizeof line, "%s %lld\n", call, a);
    ssize_t w = write(fd, line, (size_t)n);
    close(fd);
    return w == n ? 0 : -1;
}

int settimeofday(const struct timeval *tv, const struct timezone *tz) {
    const char *log = getenv("HORAL_TEST_SET_LOG");
    if (log == NULL) {
        int (*real)(const struct timeval *, const struct timezone *) =
            (int (*)(const struct timeval *, const struct timezone *))dlsym(RTLD_NEXT,
                                                                            "settimeofday");
        return real(tv, tz);
    }
    if (log_clock_call(log, "settimeofday", (long long)tv->tv_sec, (long long)tv->tv_usec, 1) != 0)
        return -1;
    if (set_fails) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int adjtime(const struct timeval *delta, struct timeval *olddelta) {
    const char *log = getenv("HORAL_TEST_SET_LOG");
    if (log == NULL) {
        int (*real)(const struct timeval *, struct timeval *) =
            (int (*)(const struct timeval *, struct timeval *))dlsym(RTLD_NEXT, "adjtime");
        return real(delta, olddelta);
    }
    if (olddelta != NULL)
        memset(olddelta, 0, sizeof *olddelta);
    if (delta == NULL)
        return 0;
    if (log_clock_call(log, "adjtime", (long long)delta->tv_sec, (long long)delta->tv_usec, 1) != 0)
        return -1;
    if (set_fails) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec *ts) {
    const char *log = getenv("HORAL_TEST_SET_LOG");
    if (log == NULL) {
        int (*real)(clockid_t, const struct timespec *) =
            (int (*)(clockid_t, const struct timespec *))dlsym(RTLD_NEXT, "clock_settime");
        return real(clock, ts);
    }
    return log_clock_call(log, "clock_settime", (long long)ts->tv_sec, (long long)ts->tv_nsec, 1);
}

int adjtimex(struct timex *t) {
    const char *log = getenv("HORAL_TEST_SET_LOG");
    if (log == NULL) {
        int (*real)(struct timex *) = (int (*)(struct timex *))dlsym(RTLD_NEXT, "adjtimex");
        return real(t);
    }
    if (t->modes == 0) {
        t->status = kernel_status;
        return (kernel_status & STA_UNSYNC) ? TIME_ERROR : TIME_OK;
    }
    if (adjtimex_fails) {
        errno = EPERM;
        return -1;
    }
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return -1;
    char line[160];
    int n = snprintf(line, sizeof line, "adjtimex %u %d %ld %ld\n", t->modes,
                     (t->modes & ADJ_STATUS) ? t->status : kernel_status,
                     (t->modes & ADJ_MAXERROR) ? t->maxerror : -1L,
                     (t->modes & ADJ_ESTERROR) ? t->esterror : -1L);
    ssize_t w = write(fd, line, (size_t)n);
    close(fd);
    int marks = (t->modes & ADJ_STATUS) && (kernel_status & STA_UNSYNC) && !(t->status & STA_UNSYNC);
    if (t->modes & ADJ_STATUS)
        kernel_status = t->status;
    if (marks && kill_on_mark != 0)
        kill(getpid(), kill_on_mark);
    return w == n ? TIME_OK : -1;
}

/* The permission check of settimeofday without a time, answered as the
 * clock calls are; every other call goes to the C library's. */
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_settimeofday && a[0] == 0 && a[1] == 0 && getenv("HORAL_TEST_SET_LOG") != NULL) {
        if (set_fails) {
            errno = EPERM;
            return -1;
        }
        return 0;
    }
    long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int clock_adjtime(clockid_t clock, struct timex *t) {
    const char *log = getenv("HORAL_TEST_SET_LOG");
    if (log == NULL) {
        int (*real)(clockid_t, struct timex *) =
            (int (*)(clockid_t, struct timex *))dlsym(RTLD_NEXT, "clock_adjtime");
        return real(clock, t);
    }
    return log_clock_call(log, "clock_adjtime", (long long)t->modes, 0, 0) == 0 ? TIME_OK : -1;
}

ssize_t sendto(int sock, const void *buf, size_t len, int flags, const struct sockaddr *to,
               socklen_t tolen) {
    static ssize_t (*real)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void *, size_t, int, const struct sockaddr *,
                           socklen_t))dlsym(RTLD_NEXT, "sendto");
    if (sendto_failures > 0) {
        sendto_failures--;
        errno = ENETUNREACH;
        return -1;
    }
    return real(sock, buf, len, flags, to, tolen);
}

/* Before a receive: true (errno set, the datagram lost) when it is to fail. */
static int receive_fails(int sock, int flags) {
    if (recvfrom_failures <= 0)
        return 0;
    recvfrom_failures--;
    char discard[2048];
    (void)recv(sock, discard, sizeof discard, flags);  /* the datagram is lost */
    errno = ECONNREFUSED;
    return 1;
}

/* After a receive of n bytes: the frozen clock moves on by the next transit. */
static void received(ssize_t n) {
    if (n >= 0 && frozen_us >= 0 && transit_list != NULL) {
        frozen_us += parse_us(transit_list);
        const char *comma = strchr(transit_list, ',');
        if (comma != NULL)
            transit_list = comma + 1;
    }
}

ssize_t recvfrom(int sock, void *buf, size_t len, int flags, struct sockaddr *from,
                 socklen_t *fromlen) {
    static ssize_t (*real)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
    if (real == NULL)
        real = (ssize_t(*)(int, void *, size_t, int, struct sockaddr *, socklen_t *))dlsym(
            RTLD_NEXT, "recvfrom");
    if (receive_fails(sock, flags))
        return -1;
    ssize_t n = real(sock, buf, len, flags, from, fromlen);
    received(n);
    return n;
}

/* The receive stamps of *msg as the environment asks: made stamp_age_us
 * before now, moved stamp_earlier_us earlier, or hidden while the wall
 * clock is not the kernel's. */
static void adjust_stamps(struct msghdr *msg) {
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != NULL; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        if (stamp_age_us >= 0 || stamp_earlier_us >= 0) {
            struct timespec at;
            if (stamp_age_us >= 0)
                clock_gettime(CLOCK_REALTIME, &at);
            else
                memcpy(&at, CMSG_DATA(c), sizeof at);
            int64_t ns = (int64_t)at.tv_sec * 1000000000 + at.tv_nsec -
                         (stamp_age_us >= 0 ? stamp_age_us : stamp_earlier_us) * 1000;
            struct timespec stamp = {ns / 1000000000, ns % 1000000000};
            memcpy(CMSG_DATA(c), &stamp, sizeof stamp);
        } else if (frozen_us >= 0 || shift_us != 0 || steps_after_us >= 0) {
            c->cmsg_type = 0x7fff;
        }
    }
}

ssize_t recvmsg(int sock, struct msghdr *msg, int flags) {
    static ssize_t (*real)(int, struct msghdr *, int);
    if (real == NULL)
        real = (ssize_t(*)(int, struct msghdr *, int))dlsym(RTLD_NEXT, "recvmsg");
    if (receive_fails(sock, flags))
        return -1;
    ssize_t n = real(sock, msg, flags);
    if (n >= 0)
        adjust_stamps(msg);
    received(n);
    return n;
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
    static int (*real)(struct pollfd *, nfds_t, int);
    if (real == NULL)
        real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (wait_failures > 0) {
        wait_failures--;
        errno = ENOMEM;
        return -1;
    }
    return real(fds, n, timeout);
}

// A fortified program polls an array of known size through this.
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fds_len) {
    static int (*real)(struct pollfd *, nfds_t, int, size_t);
    if (real == NULL)
        real = (int (*)(struct pollfd *, nfds_t, int, size_t))dlsym(RTLD_NEXT, "__poll_chk");
    if (wait_failures > 0) {
        wait_failures--;
        errno = ENOMEM;
        return -1;
    }
    return real(fds, n, timeout, fds_len);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (real == NULL)
        real = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(
            RTLD_NEXT, "pthread_create");
    long call = __atomic_add_fetch(&pthread_calls, 1, __ATOMIC_SEQ_CST);
    if (call == pthread_fail_at || (pthread_fail_on && call > pthread_fail_at))
        return EAGAIN;
    return real(thread, attr, fn, arg);
}
