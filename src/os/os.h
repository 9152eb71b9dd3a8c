// os.h: what the operating system gives every module, a file for each job:
// the diagnostics on program_name and the failures a query ends with
// (diag), the server look-ups (lookup), the threads and the signals they
// hold (thread), the one reader of the clock, the run's bounds and the
// bounded waits (bounds). Relies on glibc's resolver, poll, gettimeofday
// and CLOCK_MONOTONIC; safe to call from several threads.
#pragma once

#include "os/bytes.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <span>
#include <sys/time.h>

// Argument 0 exactly as passed; prefix of every diagnostic, of the usage line
// and of the offset line.
extern const char *program_name;

// "<program_name>: <message>: <reason>\n" on standard error, then exit(status).
// The reason is the text of errno as it was when the call began.
[[noreturn]] void os_err(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "<program_name>: <message>\n" on standard error, then exit(status).
[[noreturn]] void os_errx(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "<program_name>: <message>\n" on standard error; in a thread that asks one
// of several sources, "<program_name>: <label>: <message>\n".
void os_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Two lines about a call that failed: "<word>: <the text of errno>\n", as
// perror writes it, then the warning message. In a thread that asks one of
// several sources both carry "<program_name>: <label>: " and go out together.
void os_warn_errno(const char *word, const char *message);
// The label of this thread's warnings ("<host> (<address>)"), or null. The
// text is read at each warning, so its owner may rewrite it in place.
void os_set_thread_label(const char *label);
// A thread's diagnostic lines, held so that its owner writes them later in
// the order it chooses: whole lines, as many as fit.
struct os_held {
    std::size_t used;  // first: a source that writes no line touches none of text
    bool cut;          // a line did not fit: it and the later ones are lost
    std::array<char, 8192> text;
};
// This thread's lines go into *h from now on, after those it holds (a
// zeroed one holds none); null: they go out at once again.
void os_hold_lines(os_held *h);
// Writes the lines held in *h, and a line that says so when some were cut.
void os_write_held(const os_held *h);

// A failure that ends one query. A query of one source prints it and exits
// as the diagnostics above do; a query of several prints it as a warning
// about that source and goes on with the others.
struct os_failure {
    int reason;                 // errno whose text follows, or -1 for none
    const char *subject;        // printed before the text (a host whose look-up failed), or null
    std::array<char, 640> text; // the message as formatted, its own newline kept
};
// Fills *f with the message; errno, as it is when the call begins, is its reason.
void os_fail(os_failure *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Fills *f with the message and no reason.
void os_failx(os_failure *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Ends the process with status 1: "<program_name>: [<subject>: ]<text>[: <reason>]\n".
[[noreturn]] void os_fail_exit(const os_failure *f);
// The failure as one line of text, without the program's name: "[<subject>:
// ]<text>[: <reason>]" with the text's own newline folded. Into out, cut to size.
void os_fail_text(const os_failure *f, char *out, std::size_t size);
// One warning line about the source label: "<program_name>: <label>: " and
// that text; a failed look-up already names its host: "<program_name>:
// <host>: <text>...". Without a label, the failure's line without the exit.
void os_fail_warn(const os_failure *f, const char *label);

// Writes n bytes of buf to fd, going on after signals and short writes.
// False with errno set when a write fails.
[[nodiscard]] bool os_write_all(int fd, const char *buf, std::size_t n);
// Reads n bytes from fd into buf unless the file ends first. True when all
// n arrived.
[[nodiscard]] bool os_read_full(int fd, unsigned char *buf, std::size_t n);

// One address of a server, with its port, of either family.
struct os_address {
    sockaddr_storage addr;
    socklen_t len;
};

// The addresses of one server, in the order they are asked, and the protocol
// number for its socket.
constexpr std::size_t os_max_addresses = 8;
using os_addresses = fixed_list<os_address, os_max_addresses>;
struct os_server {
    os_addresses address;
    int protocol;
};

// Every address of a name, on the heap: a pool's name may have hundreds.
// Zero-initialised it is empty; os_set_free releases it.
struct os_address_set {
    os_address *item;
    std::size_t count;
    std::size_t capacity;
};
void os_set_free(os_address_set *s);
// Adds a unless the set holds it already (os_address_equal). False when
// there is no memory for it.
bool os_set_add(os_address_set *s, const os_address &a);
// True when a and b are one address and port: the same family and bytes,
// for IPv6 the same scope too.
[[nodiscard]] bool os_address_equal(const os_address *a, const os_address *b);

// Fills *out with the addresses of host: its IPv4 addresses in the order of
// the host lookup, then its IPv6 ones, without duplicates, at most
// os_max_addresses; a name that the lookup of both families knows only by
// IPv6 addresses has no IPv4 ones. An IPv6 literal (with a %scope where it
// needs one) is a host of that one address. The ports are 0. False when
// host has no address, with *f "<host>: rc = <h_errno>\n" and a reason,
// h_errno being what the IPv4 lookup gave. Bounded as os_lookup_all.
[[nodiscard]] bool os_lookup_addresses(const char *host, os_addresses *out,
                                       os_failure *f);
// Every address of host into *out (emptied first), in the same order and
// with the same failure. With confirmed, an IPv4 address counts only when
// the lookup of both families has it too (glibc's IPv4 lookup of a name with
// a "::1" line makes up 127.0.0.1). Within the run's bound (os_limit_run)
// and its stop: a look-up still running then is abandoned in a thread of
// its own, with *f "<host>: the look-up did not finish within <SECONDS> s";
// when no thread can be had for that, the look-up runs on the calling
// thread, bounded only by the resolver's own time-outs.
[[nodiscard]] bool os_lookup_all(const char *host, bool confirmed, os_address_set *out,
                                 os_failure *f);
// A look-up going on in a helper thread while its caller does other
// things, as os_lookup_all does it (confirmed as there). The look-ups
// started wait in a queue that helpers take in turn, one helper for every
// four look-ups open; when the queue has not moved for 2 ms, each one
// still queued gets a helper of its own (os_lookup_tend).
struct os_lookup;
// Queues the look-up of host, with a helper when there are too few; null
// with errno when no helper runs and no thread or memory can be had.
[[nodiscard]] os_lookup *os_lookup_start(const char *host, bool confirmed);
// Starts a helper for each look-up queued when the queue has not moved
// for 2 ms; the
// monotonic time (ms) to call it again, -1 when nothing waits. Whoever
// waits for look-ups calls it (os_lookup_wait does).
std::int64_t os_lookup_tend();
// Waits until a look-up of jobs (null entries passed over) is done, the
// run's stop or bound comes, or until (monotonic milliseconds; -1: none).
// True when one is done.
bool os_lookup_wait(std::span<os_lookup *const> jobs, std::int64_t until);
[[nodiscard]] bool os_lookup_done(os_lookup *job);
// The result of a look-up that is done, as os_lookup_all gives it for
// host; the job is gone after.
[[nodiscard]] bool os_lookup_take(os_lookup *job, const char *host, os_address_set *out,
                                  os_failure *f);
// A look-up no longer waited for: its thread lets it go when it ends.
void os_lookup_abandon(os_lookup *job);
// The port (network order) of service over proto_name (fallback_port, in
// host order, when absent) and the protocol number (fallback_protocol when
// absent).
void os_lookup_service(const char *service, const char *proto_name,
                       std::uint16_t fallback_port, int fallback_protocol, in_port_t *port,
                       int *protocol);
// Both, for a client: the addresses of host with the service's port.
[[nodiscard]] bool os_lookup_server(const char *host, const char *service,
                                    const char *proto_name, std::uint16_t fallback_port,
                                    int fallback_protocol, os_server *server,
                                    os_failure *f);

// The catchable signals that end a run (TERM, INT, HUP, QUIT, USR1, USR2,
// ALRM): held while the kernel's status and the clock must change together.
// Every thread os_thread_start makes holds them for its whole life, so
// that they reach the calling thread, and act when it lets them.
void os_hold_signals(sigset_t *before);
// Lets the held signals act again, as before says: one that came while they
// were held acts now.
void os_release_signals(const sigset_t *before);

// Starts fn(arg) in a thread of its own with a stack of stack_size bytes
// (more in an instrumented build) that the thread library maps, with a
// guard page below it. The thread holds the signals of os_hold_signals.
// 0, or the error number of pthread_create.
[[nodiscard]] int os_thread_start(pthread_t *thread, std::size_t stack_size,
                                  void *(*fn)(void *), void *arg, bool detached = false);

// Sets the port (network order) of one address, or of every address of *server.
void os_address_set_port(os_address *a, in_port_t port);
void os_set_port(os_server *server, in_port_t port);

// True when a datagram's source (from, len) is the address and port of *a.
[[nodiscard]] bool os_same_address(const sockaddr_storage *from, socklen_t len,
                                   const os_address *a);
// The address without its port, as text: dotted IPv4, or IPv6 without
// brackets and with its %scope.
void os_address_text(const os_address *a, char *out, std::size_t size);

// The clock: UTC seconds and microseconds since 1970. False with *f "Could
// not get local time of day" and errno's reason when the system refuses it.
[[nodiscard]] bool os_clock_read(timeval *now, os_failure *f);

// The monotonic clock in seconds, to the nanosecond.
[[nodiscard]] double os_monotonic_s();

// --timeout: every bound of the run ends at the latest ms milliseconds from
// now; text is the figure as given, for the look-up's message.
void os_limit_run(std::int64_t ms, const char *text);
// The figure of --timeout as given, or null when the run has no bound.
[[nodiscard]] const char *os_run_bound_text();
// Milliseconds left of the run's bound, or INT64_MAX when it has none.
[[nodiscard]] std::int64_t os_run_left_ms();
// Seconds left of it to the nanosecond, at most most: a span that ends
// with the bound, not a millisecond after it.
[[nodiscard]] double os_run_left_s(double most);

// The stop of a run of several sources that is decided: once armed, every
// wait also watches for a stop time being set, and ends when it comes.
// False when no descriptor can be had (the run then waits as before).
[[nodiscard]] bool os_stop_arm();
// Sets the stop time (monotonic milliseconds; the first time only) and
// wakes every wait, so that each bounds itself by it.
void os_stop_at(std::int64_t deadline);
// True once the stop time has come.
[[nodiscard]] bool os_stopped();
// The notices of helper threads to the thread that waits on their work (a
// look-up done, a step of a source done): a descriptor that is readable
// once one came, until cleared. False when none can be had.
[[nodiscard]] bool os_notice_arm();
// -1 until armed.
[[nodiscard]] int os_notice_fd();
// From a helper thread: its work is done (nothing when not armed).
void os_notice();
// The waiting thread has seen the notices so far.
void os_notice_clear();
// For the NTS module's waits: the descriptor that becomes readable when a
// stop time is set (-1 when not armed), and the stop time (-1 while none).
[[nodiscard]] int os_stop_fd();
[[nodiscard]] const std::int64_t *os_stop_time();

// A point on the monotonic clock ms milliseconds from now, or the end of
// the run's bound when that comes first.
[[nodiscard]] std::int64_t os_deadline_ms(std::int64_t ms);
// Milliseconds left until deadline (0 once it has passed).
[[nodiscard]] std::int64_t os_ms_left(std::int64_t deadline);

// A stream socket connected to one of the server's addresses, tried in
// turn from start (and then those before it) within total_ms: one that
// refuses is left at once, one that hangs gets an equal share of the time
// left, the last all that is left. The socket is non-blocking and *index is
// the address it reached. -1 with errno the last reason when none connects;
// *no_socket when no address even got a socket.
[[nodiscard]] int os_connect_any(const os_server *server, std::size_t start,
                                 std::int64_t total_ms, std::size_t *index, bool *no_socket);

// A stream socket connected to *a within deadline (monotonic milliseconds),
// non-blocking. -1 with errno the reason when it cannot be had; *no_socket
// when not even a socket could be opened.
[[nodiscard]] int os_connect_to(const os_address *a, int protocol, std::int64_t deadline,
                                bool *no_socket);

// What one wait ends with.
enum class os_wait_result { ready, timed_out, failed, stopped };
// One wait of up to timeout_ms (and at most to the run's bound) for fd to
// show one of events (POLLIN, POLLOUT). failed: errno set (EINTR when a
// signal came). stopped: the run's stop time came (os_stop_at).
[[nodiscard]] os_wait_result os_wait(int fd, short events, std::int64_t timeout_ms);
// Waits for events until deadline, going on after signals. True when ready;
// false with errno ETIMEDOUT when the deadline passed, ECANCELED when the
// run's stop time came, or the wait's errno.
[[nodiscard]] bool os_wait_until(int fd, short events, std::int64_t deadline);
