// sources.cpp: the sources of one SNTP or NTS query, and the state each of
// them keeps. Relies on the SNTP client and NTS's envelope.
#include "sources/sources.h"

namespace {

// What a source keeps for its query: the SNTP state and, for NTS, a client
// with 90 KiB of buffers. Static, not on the stack: the NTS buffers are
// touched only as far as they are used, and a thread's stack is small.
struct source_slot {
    sntp_source src;
    nts_client nts;
};
source_slot slot;
// The NTS module and the trust anchors of the run.
nts_shared shared;

}  // namespace

void sources_query(const sources_request *r, timeval *new_time, timeval *adjustment,
                   sntp_result *details) {
    if (r->kind == sntp_kind::plain) {
        sntp_query(r->host, new_time, adjustment, r->leap_flag, details);
        return;
    }
    nts_open(r->ca_file, &shared);
    leap_correction_enabled = r->leap_flag;
    slot.nts.shared = &shared;
    sntp_source_init(&slot.src, r->host, sntp_kind::nts, &slot.nts, nullptr);
    host_failure failure;
    if (!sntp_source_query(&slot.src, details, &failure))
        host_fail_exit(&failure);
    ntp_offset_to_timeval(details->offset, new_time, adjustment);
}
