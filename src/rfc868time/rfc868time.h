// rfc868time.h: RFC 868 Time Protocol client. One TCP exchange that yields
// the server's time and the local clock's offset in whole seconds.
#pragma once

#include "os/os.h"

#include <cstdint>
#include <sys/time.h>

// Asks host for the time and fills *new_time and *adjustment, and
// *answered with the address that gave it; with leap_flag the local clock
// reading goes through the leap-second table. False with *f, the failure
// the run ends with.
[[nodiscard]] bool time_protocol_query(const char *host, timeval *new_time, timeval *adjustment,
                                       int leap_flag, os_address *answered, os_failure *f);

// For tests: the 4-byte reply (seconds since 1900) as seconds since 1970, the
// difference modulo 2^32 taken unsigned, so replies map onto 1970 ..
// 2106-02-07 06:28:15 UTC.
[[nodiscard]] std::int64_t rfc868_server_seconds(std::uint32_t reply);
// For tests: the results from the server's seconds, the local clock's
// seconds s and the label seconds (s less the leap seconds taken off, or s
// itself). Both microsecond fields are 0.
void rfc868_results(std::int64_t server_seconds, std::int64_t s, std::int64_t label_seconds,
                    timeval *new_time, timeval *adjustment);
