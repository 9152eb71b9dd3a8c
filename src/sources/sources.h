// sources.h: the sources of one SNTP or NTS query. One source is asked as
// the SNTP client asks it, and every failure ends the process as there.
#pragma once

#include "sntp/sntp.h"

#include <sys/time.h>

// What the driver asks for.
struct sources_request {
    const char *host;
    sntp_kind kind;
    const char *ca_file;  // NTS: the anchors, or null for the system's store
    int leap_flag;
};

// Asks as *r says and fills *new_time and *adjustment, and *details with
// the best sample. Returns only on success: every failure ends the process
// with status 1.
void sources_query(const sources_request *r, timeval *new_time, timeval *adjustment,
                   sntp_result *details);
