// report.h: the report of one run as data: one line on standard output
// holding one JSON object (RFC 8259), for scripts and monitoring.
#pragma once

#include "os/os.h"
#include "sources/sources.h"

#include <array>
#include <sys/time.h>

// What one run measured and did.
struct report_run {
    const char *server;          // the operand as given
    const char *protocol;        // "time", "sntp" or "nts"
    bool has_time;               // false when several sources give no single largest group
    timeval new_time;            // the time the clock is (or would be) set to
    double offset;               // seconds, server minus local clock
    bool whole_seconds;          // RFC 868: the offset is a whole number, no error bound
    double error;                // the error bound, seconds
    bool have_address;
    os_address address;          // the address that answered
    int stratum;                 // -1 when unknown
    bool leap_corrected;
    const char *action;          // "stepped", "slewed", "none", "refused", "failed" or "denied"
    std::array<char, 1024> reason;  // when failed: why the clock could not be changed; when
                                    // denied: the server's refusal
    const sources_outcome *sources;  // each source
};

// Writes the report to fd as one line. False with errno when it cannot be
// written.
[[nodiscard]] bool report_write(int fd, const report_run *r);

// For tests: s as a JSON string, quotes included, into out (at most size
// bytes, NUL-terminated): '"', '\' and U+0000 to U+001F escaped, bytes that
// are not UTF-8 written as U+FFFD. The length it needs, which may be more
// than size.
[[nodiscard]] std::size_t report_json_string(const char *s, char *out, std::size_t size);
