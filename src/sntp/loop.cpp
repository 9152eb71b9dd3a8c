// loop.cpp: the SNTP engine's loop: drives every source of a run on the
// calling thread, with one poll over their sockets and the ends of their
// waits; a step an envelope says may block runs in a thread of its own.
// Relies on the system's sockets, clock, waits, bounds, notices and threads.
#include "sntp/sntp.h"

#include "protocol/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A datagram socket for the first address from *index on whose family the
// host can open; *index is moved to it. -1 when none can be had.
int open_socket(const os_server *server, std::size_t *index) {
    for (; *index < server->address.count; ++*index) {
        int sock = socket(server->address.item[*index].addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                          server->protocol);
        if (sock != -1) {
            // The kernel's receive time of each datagram: a reply's arrival
            // is when it came, not when this thread was scheduled to read
            // it. Without it the reading after receipt stands.
            int on = 1;
            (void)setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            return sock;
        }
        if (errno != EAFNOSUPPORT)
            return -1;
    }
    return -1;
}

// The kernel's receive time of a datagram, from the control messages of
// *msg, into *stamp; false when there is none.
bool kernel_stamp(msghdr *msg, timespec *stamp) {
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            std::memcpy(stamp, CMSG_DATA(c), sizeof(timespec));
            return true;
        }
    }
    return false;
}

// The clock a window is measured on: monotonic with several sources.
bool clock_now(bool monotonic, int leap_flag, double *now, os_failure *f) {
    if (monotonic) {
        *now = os_monotonic_s();
        return true;
    }
    return ntp_clock_now(ntp_epoch_offset, leap_flag, now, f);
}

bool window_now(const sntp_source *src, double *now, os_failure *f) {
    return clock_now(src->sampling.monotonic, src->sampling.leap_flag, now, f);
}

// The lines of the source of e from now on: held and labelled for its
// owner, or at once.
void lines_of(const sntp_loop_entry *e) {
    os_hold_lines(e->held);
    os_set_thread_label(e->held != nullptr ? e->src->label.data() : nullptr);
}

void lines_off() {
    os_hold_lines(nullptr);
    os_set_thread_label(nullptr);
}

void close_socket(sntp_loop_entry *e) {
    if (e->sock != -1)
        close(e->sock);
    e->sock = -1;
}

bool is_waiting(sntp_phase p) { return p == sntp_phase::reply || p == sntp_phase::pause; }

bool has_ended(sntp_phase p) {
    return p == sntp_phase::done || p == sntp_phase::failed || p == sntp_phase::dropped;
}

void *helper_main(void *arg) {
    auto *e = static_cast<sntp_loop_entry *>(arg);
    sntp_source *src = e->src;
    lines_of(e);
    e->helper_ok = e->helper_beginning ? src->envelope->begin(src, &src->failure)
                                       : src->envelope->prepare(src, &src->failure);
    lines_off();
    __atomic_store_n(&e->helping, 2, __ATOMIC_RELEASE);
    os_notice();
    return nullptr;
}

void step_ended(sntp_loop_entry *e, bool beginning, bool ok) {
    if (beginning)
        sntp_source_begun(e->src, ok);
    else
        sntp_source_prepared(e->src, ok);
}

// The envelope's begin (beginning) or prepare: in a thread of its own when
// it may block and the loop has helpers, else here. False while a thread
// runs it.
bool run_step(const sntp_loop *l, sntp_loop_entry *e, bool beginning) {
    sntp_source *src = e->src;
    const sntp_envelope *env = src->envelope;
    if (l->helpers && env->blocks != nullptr && env->blocks(src, beginning) && os_notice_arm()) {
        e->helper_beginning = beginning;
        __atomic_store_n(&e->helping, 1, __ATOMIC_RELEASE);
        if (os_thread_start(&e->helper, env->helper_stack, helper_main, e) == 0)
            return false;
        __atomic_store_n(&e->helping, 0, __ATOMIC_RELEASE);  // no thread: the step runs here, as a run of one would
    }
    step_ended(e, beginning, beginning ? env->begin(src, &src->failure)
                                       : env->prepare(src, &src->failure));
    return true;
}

void fail(sntp_source *src) { src->phase = sntp_phase::failed; }

// The socket of e for the first address from *index on that the system can
// open (*index moved to it). False, the source failed, when none can be had.
bool open_for(sntp_loop_entry *e, std::size_t *index) {
    e->sock = open_socket(&e->src->server, index);
    if (e->sock != -1)
        return true;
    os_fail(&e->src->failure, "Could not create socket\n");
    fail(e->src);
    return false;
}

// The sampling's start: a socket for its first address, its window.
void start(sntp_loop_entry *e) {
    sntp_source *src = e->src;
    std::size_t index = 0;
    if (!open_for(e, &index))
        return;
    double window_s = os_run_left_s(proto_sampling_window_s);
    double now = 0;
    if (!clock_now(src->base != nullptr, src->leap_flag, &now, &src->failure))
        return fail(src);
    sntp_source_start(src, index, now, window_s);
    e->sock_moved = src->sampling.moved;
}

// After silent attempts: a socket for the next address, else it stays.
void move_on(sntp_loop_entry *e) {
    sntp_source *src = e->src;
    const sntp_sampling *s = &src->sampling;
    std::size_t next = s->index + 1;
    int next_sock = open_socket(&src->server, &next);
    if (next_sock == -1 && (errno == EMFILE || errno == ENFILE)) {
        // At the descriptor limit the current socket must make room.
        close_socket(e);
        next = s->index + 1;
        next_sock = open_socket(&src->server, &next);
        if (next_sock == -1) {
            next = s->index;
            e->sock = open_socket(&src->server, &next);  // stay where we were
            return sntp_source_moved(src, s->index);
        }
    }
    if (next_sock == -1)
        return sntp_source_moved(src, s->index);
    close_socket(e);
    e->sock = next_sock;
    sntp_source_moved(src, next);
    e->sock_moved = s->moved;
}

// One request: its socket follows the address asked (a new session may
// have moved it), it is stamped with the clock, sealed and sent.
void send_request(sntp_loop_entry *e) {
    sntp_source *src = e->src;
    if (e->sock_moved != src->sampling.moved) {
        close_socket(e);
        std::size_t index = src->sampling.index;
        if (!open_for(e, &index))
            return;
        sntp_source_moved(src, index);
        e->sock_moved = src->sampling.moved;
    }
    double wall = 0;
    if (!ntp_clock_now(ntp_epoch_offset, src->leap_flag, &wall, &src->failure))
        return fail(src);
    double mono = src->base != nullptr ? os_monotonic_s() : 0;
    if (!sntp_source_request(src, wall, mono))
        return;
    const os_address *asked = sntp_source_asked(src);
    ssize_t n = sendto(e->sock, src->request.data(), src->request_len, 0,
                       reinterpret_cast<const sockaddr *>(&asked->addr), asked->len);
    if (n <= 0)
        os_warn_errno("horal", "Unable to send NTP packet to server");
    sntp_source_sent(src, n > 0);
    e->deadline = os_deadline_ms(src->wait_ms);
}

// One datagram on the socket of e, whose source awaits a reply.
void receive(sntp_loop_entry *e) {
    sntp_source *src = e->src;
    const sntp_envelope *env = src->envelope;
    unsigned char buf[sntp_max_receive];
    sockaddr_storage from{};
    iovec data{buf, std::min(env->receive_size, sizeof buf)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(e->sock, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n < 0) {
        os_warnx("Unable to receive NTP packet from server");
        return sntp_source_expired(src);
    }
    sntp_arrival at{};
    at.stamped = kernel_stamp(&msg, &at.stamp);
    // The arrival, before the opening where the envelope decrypts: its
    // time is not in the offset.
    if (env->arrival_first) {
        if (!ntp_clock_now(ntp_epoch_offset, src->leap_flag, &at.wall, &src->failure))
            return fail(src);
        at.wall_age = sntp_stamp_age(at.stamped, &at.stamp);
    }
    if (src->base != nullptr) {
        at.mono = os_monotonic_s();
        at.mono_age = sntp_stamp_age(at.stamped, &at.stamp);
    }
    if (!os_same_address(&from, msg.msg_namelen, sntp_source_asked(src))) {
        if (env->one_datagram)
            sntp_source_expired(src);
        return;
    }
    std::span<const unsigned char> datagram(buf, static_cast<std::size_t>(n));
    if (!sntp_source_datagram(src, datagram))
        return;
    if (!env->arrival_first) {
        if (!ntp_clock_now(ntp_epoch_offset, src->leap_flag, &at.wall, &src->failure))
            return fail(src);
        at.wall_age = sntp_stamp_age(at.stamped, &at.stamp);
    }
    sntp_source_reply(src, datagram, &at);
}

// Between attempts: the address moves on when it is due, and the machine
// says what comes next at the window's clock.
void between_attempts(sntp_loop_entry *e) {
    sntp_source *src = e->src;
    if (src->move_due)
        move_on(e);
    double now = 0;
    if (!window_now(src, &now, &src->failure))
        return fail(src);
    sntp_source_next(src, now, os_stopped());
    if (src->phase == sntp_phase::pause)
        e->deadline = os_deadline_ms(src->wait_ms);
}

// Moves the source of e on until it waits, a thread runs its step, or its
// owner must hear of it: true with *ev then.
bool drive(const sntp_loop *l, sntp_loop_entry *e, sntp_loop_event *ev) {
    sntp_source *src = e->src;
    int helping = __atomic_load_n(&e->helping, __ATOMIC_ACQUIRE);
    if (helping == 1)
        return false;
    if ((has_ended(src->phase) || src->phase == sntp_phase::begun) && e->told)
        return false;
    e->told = false;
    lines_of(e);
    if (helping == 2) {
        (void)pthread_join(e->helper, nullptr);
        __atomic_store_n(&e->helping, 0, __ATOMIC_RELEASE);
        step_ended(e, e->helper_beginning, e->helper_ok);
    }
    for (;;) {
        switch (src->phase) {
        case sntp_phase::begin:
        case sntp_phase::prepare:
            if (run_step(l, e, src->phase == sntp_phase::begin))
                continue;
            lines_off();
            return false;
        case sntp_phase::begun:
            lines_off();
            e->told = true;
            *ev = {sntp_news::begun, src};
            return true;
        case sntp_phase::start:
            start(e);
            continue;
        case sntp_phase::next:
            between_attempts(e);
            continue;
        case sntp_phase::send:
            send_request(e);
            continue;
        case sntp_phase::reply:
        case sntp_phase::pause:
            lines_off();
            return false;
        case sntp_phase::done:
        case sntp_phase::failed:
        case sntp_phase::dropped:
            close_socket(e);
            lines_off();
            e->told = true;
            *ev = {sntp_news::ended, src};
            return src->phase != sntp_phase::dropped;
        }
    }
}

// Each wait that came to its end, or that the run's stop ends.
void wake_expired(sntp_loop *l) {
    bool stopped = os_stopped();
    for (sntp_loop_entry &e : std::span(l->entry.item.data(), l->entry.count)) {
        if (!is_waiting(e.src->phase) || (!stopped && os_ms_left(e.deadline) > 0))
            continue;
        lines_of(&e);
        if (e.src->phase == sntp_phase::reply)
            sntp_source_expired(e.src);
        else
            e.src->phase = sntp_phase::next;
        lines_off();
    }
}

// A poll that failed: a signal starts the wait of an envelope that takes
// one datagram again in full; another failure ends every attempt's wait.
void poll_failed(sntp_loop *l) {
    int e_poll = errno;
    for (sntp_loop_entry &e : std::span(l->entry.item.data(), l->entry.count)) {
        if (e.src->phase != sntp_phase::reply)
            continue;
        if (e_poll == EINTR) {
            if (e.src->envelope->one_datagram)
                e.deadline = os_deadline_ms(e.src->wait_ms);
            continue;
        }
        lines_of(&e);
        os_warnx("select() failed");  // kept byte for byte: scripts and tests match it
        sntp_source_expired(e.src);
        lines_off();
    }
}

}  // namespace

bool sntp_loop_add(sntp_loop *l, sntp_source *src, os_held *held) {
    sntp_loop_entry e{};
    e.src = src;
    e.held = held;
    e.sock = -1;
    return l->entry.push(e);
}

sntp_loop_event sntp_loop_run(sntp_loop *l, std::int64_t until) {
    std::span entries(l->entry.item.data(), l->entry.count);
    for (;;) {
        sntp_loop_event ev{sntp_news::idle, nullptr};
        for (sntp_loop_entry &e : entries)
            if (drive(l, &e, &ev))
                return ev;
        // One poll: each socket awaiting a reply and the notices, until the
        // first wait ends, the run stops, or until.
        std::array<pollfd, sntp_loop_max + 1> fds{};
        std::array<sntp_loop_entry *, sntp_loop_max> of{};
        nfds_t n = 0;
        bool waiting = false;
        std::int64_t end = until;
        for (sntp_loop_entry &e : entries) {
            bool helped = __atomic_load_n(&e.helping, __ATOMIC_ACQUIRE) != 0;
            waiting = waiting || helped || is_waiting(e.src->phase);
            if (!is_waiting(e.src->phase))
                continue;
            end = end < 0 ? e.deadline : std::min(end, e.deadline);
            if (e.src->phase == sntp_phase::reply && e.sock != -1) {
                of[n] = &e;
                fds[n++] = {e.sock, POLLIN, 0};
            }
        }
        if (!waiting && until < 0)
            return {sntp_news::idle, nullptr};
        std::int64_t stop = __atomic_load_n(os_stop_time(), __ATOMIC_ACQUIRE);
        bool stop_ahead = stop >= 0 && !os_stopped();
        if (stop_ahead)
            end = end < 0 ? stop : std::min(end, stop);
        nfds_t socks = n;
        if (os_notice_fd() >= 0)
            fds[n++] = {os_notice_fd(), POLLIN, 0};
        int r = poll(fds.data(), n, end < 0 ? -1 : static_cast<int>(os_ms_left(end)));
        if (r < 0) {
            poll_failed(l);
            continue;
        }
        for (nfds_t i = 0; i < socks; i++) {
            if (fds[i].revents == 0 || of[i]->src->phase != sntp_phase::reply)
                continue;
            lines_of(of[i]);
            receive(of[i]);
            lines_off();
        }
        wake_expired(l);
        if (n > socks && fds[socks].revents != 0) {
            os_notice_clear();
            return {sntp_news::notice, nullptr};
        }
        if ((until >= 0 && os_ms_left(until) == 0) || (stop_ahead && os_stopped()))
            return {sntp_news::time, nullptr};
    }
}

bool sntp_source_window_left(const sntp_source *src, double *left_s, os_failure *f) {
    double now = 0;
    if (!window_now(src, &now, f))
        return false;
    *left_s = std::max(0.0, src->sampling.deadline - now);
    return true;
}

bool sntp_source_query(sntp_source *src, sntp_result *out, os_failure *f) {
    static sntp_loop one;  // a run of one source: no helpers
    one.entry.count = 0;
    one.helpers = false;
    (void)sntp_loop_add(&one, src, nullptr);
    while (!has_ended(src->phase) && sntp_loop_run(&one, -1).news != sntp_news::idle) {
    }
    return sntp_source_outcome(src, out, f);
}
