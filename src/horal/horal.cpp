// horal.cpp: the command line and the run flow: one query, the clock set from
// its result, the date line and the offset line. Relies on getopt, strftime
// with the TZ rules and settimeofday, which takes UTC on this host.
#include "horal/horal.h"

#include "rfc868time/rfc868time.h"
#include "sntp/sntp.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

constexpr char date_format[] = "%a %b %e %H:%M:%S %Z %Y\n";
constexpr std::size_t date_buffer_size = 80;

// The one place that sets the system clock.
void horal_set_clock(const timeval *new_time) {
    timeval copy = *new_time;
    if (settimeofday(&copy, nullptr) == -1)
        horal_err(1, "Could not set time of day");
}

// The date line of t in local time. The zone abbreviation comes from TZ and
// may be long, so a line that does not fit 80 bytes is formed in a larger one.
std::string horal_date_line(time_t t) {
    tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return {};
    std::string line(date_buffer_size, '\0');
    std::size_t n;
    while ((n = std::strftime(line.data(), line.size(), date_format, &local)) == 0 &&
           line.size() < 65536)
        line.resize(line.size() * 2);
    line.resize(n);
    return line;
}

void horal_write_output(const timeval *new_time, const timeval *adjustment, int use_sntp,
                        int show_offset) {
    std::string date = horal_date_line(new_time->tv_sec);
    // Write errors are collected by the stream and checked once at the end.
    (void)std::fputs(date.c_str(), stdout);
    if (show_offset) {
        if (use_sntp)
            (void)std::printf("%s: adjust local clock by %.6f seconds\n", program_name,
                              static_cast<double>(adjustment->tv_sec) +
                                  static_cast<double>(adjustment->tv_usec) / 1000000.0);
        else
            (void)std::printf("%s: adjust local clock by %ld seconds\n", program_name,
                              static_cast<long>(adjustment->tv_sec));
    }
    // A full or closed standard output must not pass for success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        horal_err(1, "Could not write to standard output");
}

}  // namespace

void print_usage() {
    (void)std::fprintf(stderr, "Usage: %s [-ncpsa] host\n", program_name);
    (void)std::fputs("  -n: use SNTP instead of RFC868 time protocol\n"
                     "  -c: correct leap second count\n"
                     "  -p: just print, don't set\n"
                     "  -s: just set, don't print\n"
                     "  -v: verbose output\n",
                     stderr);
}

int horal_main(int argc, char **argv) {
    if (argc == 0)
        return -1;
    program_name = argv[0];
    int use_sntp = 0, leap_flag = 0, print_only = 0, set_only = 0, show_offset = 0;
    optind = 0;  // a fresh scan, also when called again in one process
    int opt;
    // '+': options end at the first operand; nothing is reordered.
    while ((opt = getopt(argc, argv, "+psncv")) != -1) {
        switch (opt) {
        case 'n': use_sntp++; break;
        case 'c': leap_flag = 1; break;
        case 'p': print_only++; break;
        case 's': set_only++; break;
        case 'v': show_offset++; break;
        default: print_usage(); return 1;
        }
    }
    if (optind != argc - 1) {
        print_usage();
        return 1;
    }
    const char *host = argv[argc - 1];
    timeval new_time{}, adjustment{};
    if (use_sntp)
        sntp_query(host, &new_time, &adjustment, leap_flag);
    else
        time_protocol_query(host, &new_time, &adjustment, leap_flag);
    if (!print_only)
        horal_set_clock(&new_time);
    if (set_only)
        return 0;
    horal_write_output(&new_time, &adjustment, use_sntp, show_offset);
    return 0;
}
