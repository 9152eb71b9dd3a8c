// horal.cpp: the command line and the run flow: one query, the clock set from
// its result, the date line and the offset line. Relies on getopt, strftime
// with the TZ rules and settimeofday, which takes UTC on this host.
#include "horal/horal.h"

#include "host/host.h"
#include "rfc868time/rfc868time.h"
#include "sources/sources.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {

constexpr char date_format[] = "%a %b %e %H:%M:%S %Z %Y\n";
// The date line and the offset line, formed here and written with one call.
// The zone abbreviation comes from TZ, which the kernel limits to 128 KiB,
// and the offset line carries argument 0, limited alike: the buffer holds
// both, so neither needs the heap.
char output_buffer[3 * 131072];

// Standard output was closed when the run began: a line cannot be written.
bool stdout_was_closed = false;

// Any of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so
// that no socket or file of the run can take its number and receive a
// diagnostic or a date line. False when /dev/null cannot be had.
bool horal_guard_std_fds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            stdout_was_closed = true;
        int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            if (got != -1)
                close(got);
            return false;
        }
    }
    return true;
}

// A write that fails is an error to report, not a signal that kills the
// run after the clock has been set.
void horal_ignore_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, nullptr);
    (void)sigaction(SIGXFSZ, &ignore, nullptr);
}

#ifndef HORAL_VERSION
#define HORAL_VERSION "0.1.0"
#endif

// Long options: capabilities beyond the short ones, none of them a letter.
enum { opt_nts = 256, opt_nts_ca, opt_server, opt_pool, opt_min_sources, opt_help, opt_version };
const option long_options[] = {
    {"nts", no_argument, nullptr, opt_nts},
    {"nts-ca", required_argument, nullptr, opt_nts_ca},
    {"server", required_argument, nullptr, opt_server},
    {"pool", no_argument, nullptr, opt_pool},
    {"min-sources", required_argument, nullptr, opt_min_sources},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE *to) {
    // "-a", which no option is: kept byte for byte, as scripts and tests match it.
    (void)std::fprintf(to, "Usage: %s [-ncpsa] host\n", program_name);
    (void)std::fputs("  -n: use SNTP instead of RFC868 time protocol\n"
                     "  -c: correct leap second count\n"
                     "  -p: just print, don't set\n"
                     "  -s: just set, don't print\n"
                     "  -v: verbose output\n",
                     to);
}

// The status after text on standard output: 1 when it could not be written.
int horal_stdout_status() { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1; }

// --help: the usage text and the long options, on standard output.
int print_help() {
    print_usage(stdout);
    (void)std::fputs("  --nts: ask by NTS-protected NTPv4 (RFC 8915); implies -n\n"
                     "  --nts-ca FILE: trust the certificates in FILE (PEM) for --nts\n"
                     "  --server HOST: ask HOST too, at the same time (repeatable; -n or --nts)\n"
                     "  --pool: each address of each host is a source of its own\n"
                     "  --min-sources N: at least N sources must agree (default: a majority)\n"
                     "  --help: this text\n"
                     "  --version: the version of horal\n",
                     stdout);
    return horal_stdout_status();
}

// The one place that sets the system clock.
void horal_set_clock(const timeval *new_time) {
    timeval copy = *new_time;
    if (settimeofday(&copy, nullptr) == -1)
        host_err(1, "Could not set time of day");
}

// A full, closed or unwritable standard output must not pass for success.
[[noreturn]] void horal_output_failed() { host_err(1, "Could not write to standard output"); }

void horal_write_output(const timeval *new_time, const timeval *adjustment, int use_sntp,
                        int show_offset) {
    if (stdout_was_closed) {
        errno = EBADF;
        horal_output_failed();
    }
    time_t t = new_time->tv_sec;
    tm local{};
    if (localtime_r(&t, &local) == nullptr)
        horal_output_failed();  // a year the rules cannot show; errno says so
    std::size_t used = std::strftime(output_buffer, sizeof output_buffer, date_format, &local);
    if (used == 0) {
        errno = ERANGE;  // longer than any abbreviation the environment can give
        horal_output_failed();
    }
    if (show_offset) {
        char *at = output_buffer + used;
        std::size_t room = sizeof output_buffer - used;
        int n = use_sntp ? std::snprintf(at, room, "%s: adjust local clock by %.6f seconds\n",
                                         program_name,
                                         static_cast<double>(adjustment->tv_sec) +
                                             static_cast<double>(adjustment->tv_usec) / 1000000.0)
                         : std::snprintf(at, room, "%s: adjust local clock by %ld seconds\n",
                                         program_name, static_cast<long>(adjustment->tv_sec));
        if (n < 0 || static_cast<std::size_t>(n) >= room) {
            errno = ERANGE;
            horal_output_failed();
        }
        used += static_cast<std::size_t>(n);
    }
    if (!host_write_all(STDOUT_FILENO, output_buffer, used))
        horal_output_failed();
}

// A command line the parser took but that cannot be run: "<program>:
// <message>", then the usage text; the status is 1.
__attribute__((format(printf, 1, 2))) int horal_usage_error(const char *fmt, ...);

// N of --min-sources: a whole number from 1 to 8, or 0 when it is not one.
int horal_min_sources(const char *text) {
    if (text[0] < '1' || text[0] > '8' || text[1] != '\0')
        return 0;
    return text[0] - '0';
}

}  // namespace

int horal_main(int argc, char **argv) {
    if (argc == 0)
        return -1;
    if (!horal_guard_std_fds())
        return 1;
    horal_ignore_write_signals();
    program_name = argv[0];
    int use_sntp = 0, leap_flag = 0, print_only = 0, set_only = 0, show_offset = 0, use_nts = 0;
    const char *nts_ca = nullptr;
    sources_request request{};
    std::size_t servers = 0;  // of --server, beyond the operand
    bool min_sources_given = false;
    int opt;
    // '+': options end at the first operand; nothing is reordered.
    while ((opt = getopt_long(argc, argv, "+psncv", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'n': use_sntp++; break;
        case 'c': leap_flag = 1; break;
        case 'p': print_only++; break;
        case 's': set_only++; break;
        case 'v': show_offset++; break;
        case opt_nts: use_nts = use_sntp = 1; break;
        case opt_nts_ca: nts_ca = optarg; break;
        case opt_server:
            if (++servers < sources_max)
                request.host[servers] = optarg;
            break;
        case opt_pool: request.pool = true; break;
        case opt_min_sources:
            min_sources_given = true;
            request.min_sources = horal_min_sources(optarg);
            break;
        case opt_help: return print_help();
        case opt_version:
            (void)std::printf("horal %s\n", HORAL_VERSION);
            return horal_stdout_status();
        default: print_usage(stderr); return 1;
        }
    }
    if (optind != argc - 1) {
        print_usage(stderr);
        return 1;
    }
    if (servers + 1 > sources_max)
        return horal_usage_error("too many sources: at most %zu, the host included", sources_max);
    if (min_sources_given && request.min_sources == 0)
        return horal_usage_error("--min-sources takes a whole number from 1 to %zu", sources_max);
    if ((servers > 0 || request.pool) && !use_sntp)
        return horal_usage_error("--server and --pool need -n or --nts");
    if (!request.pool && static_cast<std::size_t>(request.min_sources) > servers + 1)
        return horal_usage_error("--min-sources %d is more than the sources named (%zu)",
                                 request.min_sources, servers + 1);
    const char *host = argv[argc - 1];
    timeval new_time{}, adjustment{};
    if (use_sntp) {
        request.host[0] = host;
        request.hosts = servers + 1;
        request.kind = use_nts ? sntp_kind::nts : sntp_kind::plain;
        request.ca_file = nts_ca;
        request.leap_flag = leap_flag;
        sources_outcome outcome;
        sources_query(&request, &outcome, &new_time, &adjustment);
        if (!outcome.agreed)
            host_fail_exit(&outcome.refusal);
    } else {
        time_protocol_query(host, &new_time, &adjustment, leap_flag);
    }
    if (!print_only)
        horal_set_clock(&new_time);
    if (set_only)
        return 0;
    horal_write_output(&new_time, &adjustment, use_sntp, show_offset);
    return 0;
}

namespace {

int horal_usage_error(const char *fmt, ...) {
    char message[256];
    va_list ap;
    va_start(ap, fmt);
    (void)std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    host_warnx("%s", message);
    print_usage(stderr);
    return 1;
}

}  // namespace
