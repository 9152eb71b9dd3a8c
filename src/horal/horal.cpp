// horal.cpp: the command line and the run flow: one query, the clock stepped
// or slewed to its result, the date line and the offset line, or the JSON
// report. Relies on getopt, strftime with the TZ rules, and settimeofday and
// adjtime, which take UTC on this host.
#include "horal/horal.h"

#include "os/os.h"
#include "ntpleaps/ntpleaps.h"
#include "report/report.h"
#include "sources/sources.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sys/syscall.h>
#include <sys/timex.h>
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
#error "HORAL_VERSION: the build system gives the version"
#endif
#ifndef HORAL_WITH_NTS
#error "HORAL_WITH_NTS: the build system says whether the NTS modules are built"
#endif

// Long options: capabilities beyond the short ones, none of them a letter.
enum {
    opt_nts = 256, opt_nts_ca, opt_nts_state, opt_server, opt_pool, opt_min_sources, opt_slew, opt_max_step,
    opt_max_step_synced, opt_kernel_sync, opt_json, opt_timeout, opt_check, opt_burst, opt_help,
    opt_version
};
// Every long option once: its name, whether it takes an argument, and its
// lines of --help, in the order --help gives them (options that share a
// prefix keep getopt's order among them, which its messages follow).
struct horal_long_option {
    const char *name;
    int has_arg;
    int id;
    const char *help;
    bool needs_nts;  // --help offers it only in a build with NTS
};
constexpr horal_long_option horal_long_options[] = {
    {"nts", no_argument, opt_nts, "  --nts: ask by NTS-protected NTPv4 (RFC 8915); implies -n\n", true},
    {"nts-ca", required_argument, opt_nts_ca,
     "  --nts-ca FILE: trust the certificates in FILE (PEM) for --nts\n", true},
    {"nts-state", required_argument, opt_nts_state,
     "  --nts-state DIR: keep NTS sessions in DIR for the next runs (--nts)\n", true},
    {"server", required_argument, opt_server,
     "  --server HOST: ask HOST too, at the same time (repeatable; -n or --nts)\n", false},
    {"pool", no_argument, opt_pool, "  --pool: each address of each host is a source of its own\n",
     false},
    {"min-sources", required_argument, opt_min_sources,
     "  --min-sources N: at least N sources must agree (default: a majority)\n", false},
    {"slew", no_argument, opt_slew,
     "  --slew: slew offsets under 0.5 s instead of stepping (-n or --nts)\n", false},
    {"burst", no_argument, opt_burst,
     "  --burst: up to 4 exchanges, the one of least delay kept (-n; always\n"
     "           with --nts or several sources)\n",
     false},
    {"max-step", required_argument, opt_max_step,
     "  --max-step SECONDS: change nothing if the offset is larger\n", false},
    {"max-step-synced", required_argument, opt_max_step_synced,
     "  --max-step-synced SECONDS: the same, while the kernel says the clock is synchronised\n",
     false},
    {"kernel-sync", no_argument, opt_kernel_sync,
     "  --kernel-sync: tell the kernel the clock is synchronised when changing it\n", false},
    {"timeout", required_argument, opt_timeout,
     "  --timeout SECONDS: end every wait within SECONDS (0.1 to 30) of the start\n", false},
    {"json", no_argument, opt_json, "  --json: print the figures as one JSON object instead\n",
     false},
    {"check", no_argument, opt_check,
     "  --check: check the options, the files they name and the right to set\n"
     "           the clock, then exit (0: ready, 1: cannot run, 2: may not set)\n",
     false},
    {"help", no_argument, opt_help, "  --help: this text\n", false},
    {"version", no_argument, opt_version, "  --version: the version of horal\n", false},
};
// The table as getopt_long reads it.
constexpr auto getopt_options = [] {
    std::array<option, std::size(horal_long_options) + 1> out{};
    for (std::size_t i = 0; i < std::size(horal_long_options); i++)
        out[i] = {horal_long_options[i].name, horal_long_options[i].has_arg, nullptr,
                  horal_long_options[i].id};
    return out;
}();

// Offsets smaller than this are slewed with --slew; larger ones stepped.
constexpr double slew_limit_s = 0.5;
// The smallest --max-step: a microsecond, the resolution of the offsets (the
// largest, 2^32 seconds, about 136 years, is checked on its digits).
constexpr double max_step_least_s = 0.000001;
// The range of --timeout.
constexpr double timeout_least_s = 0.1;
constexpr double timeout_most_s = 30.0;

// A limit of --max-step or --max-step-synced, as given.
enum class step_text { valid, invalid, below_a_microsecond };
struct step_limit {
    const char *text;  // as given, or null
    double seconds;
    step_text parsed;  // the worst of every occurrence
    bool whole;        // every occurrence a whole number of seconds
};

// What the command line asks for.
struct horal_options {
    int use_sntp, leap_flag, print_only, set_only, show_offset;
    bool use_nts;
    sources_request request;  // the hosts, the pool, --min-sources, --nts-ca
    std::size_t servers;      // of --server, beyond the operand
    bool min_sources_given;
    bool min_sources_invalid;  // some --min-sources was not a valid figure
    bool slew;
    step_limit max_step;         // --max-step
    step_limit max_step_synced;  // --max-step-synced: only while the kernel says synchronised
    bool kernel_sync;
    bool json;
    const char *timeout;      // as given, or null
    double timeout_s;
    bool timeout_invalid;
    bool check;  // --check: the run is checked, not made
    const char *host;
};

// The usage text's first line (a format of program_name) and the short
// options' lines. "-a", which no option is: kept byte for byte, as scripts
// and tests match it.
constexpr const char *usage_line = "Usage: %s [-ncpsa] host\n";
constexpr const char *usage_options = "  -n: use SNTP instead of RFC868 time protocol\n"
                                      "  -c: correct leap second count\n"
                                      "  -p: just print, don't set\n"
                                      "  -s: just set, don't print\n"
                                      "  -v: verbose output\n";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // usage_line, a literal with one %s
void print_usage(FILE *to) {
    (void)std::fprintf(to, usage_line, program_name);
    (void)std::fputs(usage_options, to);
}
#pragma GCC diagnostic pop

// A full, closed or unwritable standard output must not pass for success.
[[noreturn]] void horal_output_failed() { os_err(1, "Could not write to standard output"); }

// Ends the run when standard output was closed when it began.
void horal_check_stdout() {
    if (stdout_was_closed) {
        errno = EBADF;  // the reason of a descriptor that was closed: opened since on /dev/null
        horal_output_failed();
    }
}

// Writes n bytes of text to standard output, or ends the run saying why not.
void horal_write_stdout(const char *text, std::size_t n) {
    horal_check_stdout();
    if (!os_write_all(STDOUT_FILENO, text, n))
        horal_output_failed();
}

// --help: the usage text and the long options, on standard output.
int print_help() {
    std::size_t used = 0;
    auto add = [&used](const char *text) {
        std::size_t room = sizeof output_buffer - used;
        int n = std::snprintf(output_buffer + used, room, "%s", text);
        used += n > 0 ? std::min(static_cast<std::size_t>(n), room - 1) : 0;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // usage_line, a literal with one %s
    int n = std::snprintf(output_buffer, sizeof output_buffer, usage_line, program_name);
#pragma GCC diagnostic pop
    used = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof output_buffer - 1) : 0;
    add(usage_options);
    for (const horal_long_option &o : horal_long_options)
        if (HORAL_WITH_NTS || !o.needs_nts)
            add(o.help);
    horal_write_stdout(output_buffer, used);
    return 0;
}

int print_version() {
    int n = std::snprintf(output_buffer, sizeof output_buffer, "horal %s\n", HORAL_VERSION);
    horal_write_stdout(output_buffer, static_cast<std::size_t>(n));
    return 0;
}

// A command line the parser took but that cannot be run: "<program>:
// <message>", then the usage text; the status is 1.
__attribute__((format(printf, 1, 2))) int horal_usage_error(const char *fmt, ...) {
    char message[256];
    va_list ap;
    va_start(ap, fmt);
    (void)std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    os_warnx("%s", message);
    print_usage(stderr);
    return 1;
}

// N of --min-sources: a whole number from 1 to 8, or 0 when it is not one.
int horal_min_sources(const char *text) {
    if (text[0] < '1' || text[0] > '8' || text[1] != '\0')
        return 0;
    return text[0] - '0';
}

// Seconds as digits with an optional fraction, or -1 when text is not that.
double horal_seconds(const char *text) {
    std::size_t digits = std::strspn(text, "0123456789");
    if (digits == 0)
        return -1;
    if (text[digits] == '.') {
        std::size_t fraction = std::strspn(text + digits + 1, "0123456789");
        if (fraction == 0)
            return -1;
        digits += 1 + fraction;
    }
    if (text[digits] != '\0')
        return -1;
    return std::strtod(text, nullptr);
}

// One occurrence of --max-step or --max-step-synced into *limit: digits
// with an optional fraction, more than 0 and at most 2^32 however written
// (its digits are read, not only the double they round to), and at least
// a microsecond.
void horal_step_limit(const char *text, step_limit *limit) {
    limit->text = text;
    limit->seconds = horal_seconds(text);
    std::size_t digits = std::strspn(text, "0123456789");
    const char *fraction = text[digits] == '.' ? text + digits + 1 : "";
    bool fraction_zero = fraction[std::strspn(fraction, "0")] == '\0';
    // The whole seconds without their leading zeros, against 4294967296.
    const char *whole = text + std::strspn(text, "0");
    std::size_t whole_digits = static_cast<std::size_t>(text + digits - whole);
    int versus = whole_digits != 10 ? (whole_digits < 10 ? -1 : 1)
                                    : std::strncmp(whole, "4294967296", 10);
    bool above = versus > 0 || (versus == 0 && !fraction_zero);
    bool nothing = whole_digits == 0 && fraction_zero;
    step_text parsed = limit->seconds < 0 || above || nothing ? step_text::invalid
                       : limit->seconds < max_step_least_s    ? step_text::below_a_microsecond
                                                              : step_text::valid;
    if (parsed == step_text::invalid || limit->parsed == step_text::valid)
        limit->parsed = parsed;
    limit->whole = limit->whole && fraction_zero;
}

// The usage error of a limit that cannot be used, or -1.
int horal_check_limit(const char *name, const step_limit *limit, bool whole_seconds) {
    if (limit->text == nullptr)
        return -1;
    if (limit->parsed == step_text::invalid)
        return horal_usage_error("%s takes seconds, more than 0 and at most 4294967296", name);
    if (limit->parsed == step_text::below_a_microsecond)
        return horal_usage_error("%s takes at least 0.000001 seconds", name);
    // RFC 868's offsets are whole seconds: 1.5 cannot be told from 1 or 2.
    if (whole_seconds && !limit->whole)
        return horal_usage_error("%s takes whole seconds with RFC 868", name);
    return -1;
}

// SECONDS of --timeout: 0.1 to 30; 0 when it is not that.
double horal_timeout(const char *text) {
    double v = horal_seconds(text);
    return v >= timeout_least_s && v <= timeout_most_s ? v : 0;
}

// The rules between options once all are read: -1 when the run may go
// on, or the status of its usage error.
int horal_check_options(const horal_options *o) {
    if (o->servers + 1 > sources_max)
        return horal_usage_error("too many sources: at most %zu, the host included", sources_max);
    if (o->min_sources_invalid)
        return horal_usage_error("--min-sources takes a whole number from 1 to %zu", sources_max);
    if ((o->servers > 0 || o->request.pool) && !o->use_sntp)
        return horal_usage_error("--server and --pool need -n or --nts");
    if (o->min_sources_given && !o->use_sntp)
        return horal_usage_error("--min-sources needs -n or --nts");
    if (!o->request.pool && static_cast<std::size_t>(o->request.min_sources) > o->servers + 1)
        return horal_usage_error("--min-sources %d is more than the sources named (%zu)",
                                 o->request.min_sources, o->servers + 1);
    if (o->slew && !o->use_sntp)
        return horal_usage_error("--slew needs -n or --nts");
    if (o->request.burst && !o->use_sntp)
        return horal_usage_error("--burst needs -n or --nts");
    int status = horal_check_limit("--max-step", &o->max_step, !o->use_sntp);
    if (status < 0)
        status = horal_check_limit("--max-step-synced", &o->max_step_synced, !o->use_sntp);
    if (status >= 0)
        return status;
    if (o->timeout_invalid)
        return horal_usage_error("--timeout takes seconds, from 0.1 to 30");
    return -1;
}

// Reads the command line into *o. -1 to go on with the run, or the status
// to end it with (a usage error, --help, --version).
int horal_parse(int argc, char **argv, horal_options *o) {
    o->max_step.whole = o->max_step_synced.whole = true;
    int opt;
    // '+': options end at the first operand; nothing is reordered.
    while ((opt = getopt_long(argc, argv, "+psncv", getopt_options.data(), nullptr)) != -1) {
        switch (opt) {
        case 'n': o->use_sntp++; break;
        case 'c': o->leap_flag = 1; break;
        case 'p': o->print_only++; break;
        case 's': o->set_only++; break;
        case 'v': o->show_offset++; break;
        case opt_nts: o->use_nts = true, o->use_sntp = 1; break;
        case opt_nts_ca: o->request.ca_file = optarg; break;
        case opt_nts_state: o->request.state_dir = optarg; break;
        case opt_server:
            if (++o->servers < sources_max)
                o->request.host[o->servers] = optarg;
            break;
        case opt_pool: o->request.pool = true; break;
        case opt_min_sources:
            o->min_sources_given = true;
            o->request.min_sources = horal_min_sources(optarg);
            o->min_sources_invalid = o->min_sources_invalid || o->request.min_sources == 0;
            break;
        case opt_slew: o->slew = true; break;
        case opt_max_step: horal_step_limit(optarg, &o->max_step); break;
        case opt_max_step_synced: horal_step_limit(optarg, &o->max_step_synced); break;
        case opt_kernel_sync: o->kernel_sync = true; break;
        case opt_json: o->json = true; break;
        case opt_timeout:
            o->timeout = optarg;
            o->timeout_s = horal_timeout(optarg);
            o->timeout_invalid = o->timeout_invalid || o->timeout_s == 0;
            break;
        case opt_check: o->check = true; break;
        case opt_burst: o->request.burst = true; break;
        case opt_help: return print_help();
        case opt_version: return print_version();
        default: print_usage(stderr); return 1;
        }
    }
    if (optind != argc - 1) {
        print_usage(stderr);
        return 1;
    }
    o->host = argv[argc - 1];
    return horal_check_options(o);
}

// The one place that changes the system clock: a step to new_time, or with
// slew a slew by the adjustment, which adjtime gives the kernel to apply
// gradually; it replaces what an earlier slew left unfinished. False with
// *f when the system refuses it.
[[nodiscard]] bool horal_set_clock(const timeval *new_time, const timeval *adjustment, bool slew,
                                   os_failure *f) {
    if (slew) {
        timeval delta = *adjustment;
        if (adjtime(&delta, nullptr) == -1) {
            os_fail(f, "Could not adjust time");
            return false;
        }
        return true;
    }
    timeval copy = *new_time;
    if (settimeofday(&copy, nullptr) == -1) {
        os_fail(f, "Could not set time of day");
        return false;
    }
    return true;
}

// True when the kernel says the clock is synchronised (STA_UNSYNC clear);
// reading needs no privilege.
bool horal_kernel_synchronised() {
    timex tx{};
    return adjtimex(&tx) != -1 && (tx.status & STA_UNSYNC) == 0;
}

// Tells the kernel the clock is synchronised, within max_error_s and
// est_error_s (at least a microsecond each): STA_UNSYNC cleared alone, so
// that the kernel copies the time to the hardware clock, and anything that
// waits for a synchronised clock goes on. *status gets the status before.
// False with errno when the kernel refuses.
bool horal_kernel_mark(double max_error_s, double est_error_s, int *status) {
    timex now{};
    if (adjtimex(&now) == -1)
        return false;
    *status = now.status;
    // Whole microseconds, rounded up, by casts rather than ceil and lround:
    // the program links no libm, whose mapping alone costs a third of a
    // megabyte a run.
    auto micro = [](double s) {
        double us = s * 1e6;
        auto whole = static_cast<long>(us);
        return std::max(1L, static_cast<double>(whole) < us ? whole + 1 : whole);
    };
    timex mark{};
    mark.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    mark.status = now.status & ~STA_UNSYNC;
    mark.maxerror = micro(max_error_s);
    mark.esterror = micro(est_error_s);
    return adjtimex(&mark) != -1;
}

// Puts the status back, when setting the clock failed after the mark.
void horal_kernel_unmark(int status) {
    timex back{};
    back.modes = ADJ_STATUS;
    back.status = status | STA_UNSYNC;
    (void)adjtimex(&back);  // the run fails for the set already
}

void horal_write_output(const timeval *new_time, const timeval *adjustment, int use_sntp,
                        int show_offset) {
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
            errno = ERANGE;  // longer than the program's name can make it
            horal_output_failed();
        }
        used += static_cast<std::size_t>(n);
    }
    horal_write_stdout(output_buffer, used);
}

// The report as one line on standard output. False with errno when it
// cannot be written.
[[nodiscard]] bool horal_write_report(const report_run *report) {
    if (stdout_was_closed) {
        errno = EBADF;  // the reason of a descriptor that was closed: opened since on /dev/null
        return false;
    }
    return report_write(STDOUT_FILENO, report);
}

// Ends the run with why it changed nothing, after the report when there is
// one: a report that cannot be written still leaves the reason on
// standard error, then its own failure.
[[noreturn]] void horal_end_refused(const horal_options *o, const report_run *report,
                                    const os_failure *why) {
    bool written = !o->json || o->set_only || horal_write_report(report);
    int reason = errno;
    if (written)
        os_fail_exit(why);
    os_fail_warn(why, nullptr);
    errno = reason;
    horal_output_failed();
}

// The query the options ask for, as the sources module takes it.
sources_request horal_request(const horal_options *o) {
    sources_request request = o->request;
    request.host[0] = o->host;
    request.hosts = o->servers + 1;
    request.protocol = !o->use_sntp ? source_protocol::time
                       : o->use_nts ? source_protocol::nts
                                    : source_protocol::sntp;
    request.leap_flag = o->leap_flag;
    return request;
}

// The query the options ask for: fills the times and the report's figures.
// Returns only with a measurement; *refusal is set when the sources did not
// agree (and then the clock must not be changed).
void horal_query(const horal_options *o, timeval *new_time, timeval *adjustment,
                 report_run *report, sources_outcome *outcome, const os_failure **refusal) {
    *refusal = nullptr;
    sources_request request = horal_request(o);
    sources_query(&request, outcome, new_time, adjustment);
    report->protocol = !o->use_sntp ? "time" : o->use_nts ? "nts" : "sntp";
    report->whole_seconds = !o->use_sntp;
    report->sources = outcome;
    // RFC 868's whole seconds have no error bound and no stratum.
    report->error = outcome->has_time && o->use_sntp ? outcome->error : NAN;
    report->have_address = outcome->has_time;
    report->address = outcome->address;
    report->stratum = outcome->has_time && o->use_sntp ? outcome->stratum : -1;
    if (!outcome->agreed) {
        *refusal = &outcome->refusal;
        if (outcome->denied) {
            // The server refused service: the report says so, for what
            // must not try again at once.
            report->action = "denied";
            report->offset = NAN;
            os_fail_text(*refusal, report->reason.data(), report->reason.size());
            horal_end_refused(o, report, *refusal);
        }
        if (!outcome->measured)
            os_fail_exit(*refusal);  // no figures to report
    }
}

// The offset beyond a limit, as the message gives it: microseconds for
// SNTP, whole seconds for RFC 868.
void horal_beyond(const horal_options *o, double offset, const char *name, const char *limit,
                  os_failure *f) {
    if (o->use_sntp)
        os_failx(f, "Offset %.6f seconds beyond %s %s: the clock is left as it is", offset, name,
                 limit);
    else
        os_failx(f, "Offset %lld seconds beyond %s %s: the clock is left as it is",
                 static_cast<long long>(offset), name, limit);
}

// Positive seconds as the nearest whole milliseconds, without libm.
std::int64_t whole_ms(double s) {
    double ms = s * 1000;
    auto whole = static_cast<std::int64_t>(ms);
    return ms - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

// The clock changed as the run decided: the kernel told first with
// --kernel-sync, then the step or the slew; a failure ends the run.
void horal_change_clock(const horal_options *o, const sources_outcome *outcome, bool slew,
                        const timeval *new_time, const timeval *adjustment, report_run *report) {
    double offset = outcome->offset;
    // The kernel is told before the step: what waits for a synchronised
    // clock looks at the kernel's status when the clock is set.
    int status = 0;
    bool marked = false;
    // A signal that ends the run between the mark and the change would
    // leave the kernel saying synchronised about a clock not set: the
    // catchable ones wait until the change is made or the mark undone.
    sigset_t before;
    if (o->kernel_sync) {
        os_hold_signals(&before);
        double max_error = !o->use_sntp       ? 1.0
                           : outcome->several ? outcome->root_distance
                                              : outcome->sample_error;
        double est_error = o->use_sntp ? outcome->sample_error : 1.0;
        marked = horal_kernel_mark(max_error + (slew ? std::fabs(offset) : 0.0), est_error,
                                   &status);
        if (!marked)
            os_warnx("Could not mark the kernel clock synchronised: %s; --max-step-synced "
                     "cannot guard the clock while this fails",
                     std::strerror(errno));
    }
    os_failure failed{};
    bool set = horal_set_clock(new_time, adjustment, slew, &failed);
    if (!set && marked)
        horal_kernel_unmark(status);
    if (o->kernel_sync)
        os_release_signals(&before);
    if (!set) {
        report->action = "failed";
        os_fail_text(&failed, report->reason.data(), report->reason.size());
        horal_end_refused(o, report, &failed);
    }
}

// The run the options ask for, once the command line is read.
int horal_run(const horal_options *o) {
    if (o->timeout != nullptr)
        os_limit_run(whole_ms(o->timeout_s), o->timeout);
    timeval new_time{}, adjustment{};
    report_run report{};
    report.server = o->host;
    report.stratum = -1;
    static sources_outcome outcome;  // eight sources' reports: not on the stack
    const os_failure *refusal = nullptr;
    horal_query(o, &new_time, &adjustment, &report, &outcome, &refusal);
    // The offset as measured decides, and the report gives it; the clock
    // calls and the offset line take its conversion to seconds and
    // microseconds. RFC 868's are whole seconds.
    double offset = outcome.offset;
    bool has_time = outcome.has_time;
    report.has_time = has_time;
    report.new_time = new_time;
    report.offset = has_time ? offset : NAN;
    report.leap_corrected = o->leap_flag && leap_table_loaded();
    os_failure beyond{};
    bool refused = refusal != nullptr;
    if (!refused && o->max_step.text != nullptr && std::fabs(offset) > o->max_step.seconds) {
        horal_beyond(o, offset, "--max-step", o->max_step.text, &beyond);
        refused = true;
    }
    // The first step is free: the limit holds only for a clock the kernel
    // says is synchronised.
    if (!refused && o->max_step_synced.text != nullptr &&
        std::fabs(offset) > o->max_step_synced.seconds && horal_kernel_synchronised()) {
        horal_beyond(o, offset, "--max-step-synced", o->max_step_synced.text, &beyond);
        refused = true;
    }
    bool slew = o->slew && std::fabs(offset) < slew_limit_s;
    report.action = refused ? "refused" : o->print_only ? "none" : slew ? "slewed" : "stepped";
    if (refused)
        horal_end_refused(o, &report, refusal != nullptr ? refusal : &beyond);
    if (!o->print_only)
        horal_change_clock(o, &outcome, slew, &new_time, &adjustment, &report);
    if (o->set_only)
        return 0;
    if (o->json) {
        if (!horal_write_report(&report))
            horal_output_failed();
    } else {
        horal_write_output(&new_time, &adjustment, o->use_sntp, o->show_offset);
    }
    return 0;
}

// --check: the command line is read, the files it names are loaded as the
// run would load them, and the right to set the clock is asked of the
// kernel (settimeofday without a time changes nothing); nothing else is
// done. 0 when the run could go ahead; 1, said as the run would say it,
// when it cannot; 2 when this process may not change the clock.
int horal_check(const horal_options *o) {
    sources_request request = horal_request(o);
    os_failure f{};
    if (!sources_check(&request, &f)) {
        os_fail_warn(&f, nullptr);
        return 1;
    }
    // glibc's settimeofday reads the time it is given: the call is made
    // without it, which the kernel answers with its permission check alone.
    if (!o->print_only && syscall(SYS_settimeofday, nullptr, nullptr) == -1) {
        os_failure clock{};
        os_fail(&clock, "Could not set time of day");
        os_fail_warn(&clock, nullptr);
        return 2;
    }
    return 0;
}

}  // namespace

int horal_main(int argc, char **argv) {
    if (argc == 0)
        return -1;
    if (!horal_guard_std_fds())
        return 1;
    horal_ignore_write_signals();
    program_name = argv[0];
    horal_options options{};
    int status = horal_parse(argc, argv, &options);
    if (status >= 0)
        return status;
    return options.check ? horal_check(&options) : horal_run(&options);
}
