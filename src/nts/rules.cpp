// rules.cpp: NTS's rules for what a genuine reply says: its header (a
// kiss, a server not synchronised), the crypto-NAK policy, and the
// certificate dates against the server's authenticated time. Pure.
#include "nts/nts.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifndef HORAL_BUILD_TIME
#error "HORAL_BUILD_TIME: the build system gives the time this program was built"
#endif

bool nts_after_nak(nts_client *c) {
    bool naks_only = c->session_replies == 0;
    if (naks_only && c->previous_naks_only)
        return false;
    c->previous_naks_only = naks_only;
    nts_pool_drop(&c->ke.cookies);
    return true;
}

void nts_fail_nak(os_failure *f) {
    os_failx(f, "NTS: the server refused the cookie (crypto-NAK)");
}

nts_header_verdict nts_judge_header(std::span<const unsigned char, 48> header) {
    unsigned leap = header[0] >> 6;
    unsigned stratum = header[1];
    nts_header_verdict v{nts_header::accept, stratum, sntp_kiss_code(be32_at(header, 12))};
    // RFC 5905, section 7.4: stratum 0 is a kiss, whatever the leap
    // indicator (chronyd sends every kiss with leap indicator 3).
    if (stratum == 0) {
        // DENY and RSTR say stop asking this server; RATE, ask less often.
        bool stop = std::strcmp(v.code.data(), "DENY") == 0 || std::strcmp(v.code.data(), "RSTR") == 0;
        v.says = stop ? nts_header::refused
                 : std::strcmp(v.code.data(), "RATE") == 0 ? nts_header::rate
                                                            : nts_header::kiss;
    } else if (leap == 3) {
        v.says = nts_header::leap_indicator_3;
    } else if (stratum >= 16) {
        v.says = nts_header::stratum;
    }
    return v;
}

namespace {

// The words of each verdict on a header, a kiss code shown as its four
// letters, anything unprintable as '?'.
struct header_text {
    nts_header says;
    const char *text;
};
constexpr header_text header_texts[] = {
    {nts_header::leap_indicator_3, "NTS: the server is not synchronised (leap indicator 3), reply rejected"},
    {nts_header::stratum, "NTS: the server is not synchronised (stratum %u), reply rejected"},
    {nts_header::kiss, "NTS: the server sent the kiss code %s, reply rejected"},
    {nts_header::rate, "NTS: the server sent the kiss code %s, reply rejected"},
    // The failure: the query of this source ends.
    {nts_header::refused, "NTS: the server refused service (kiss code %s)"},
};

// One text of the table with its figure: the formats are the table's own
// literals above, each with the one conversion its caller gives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void format_text(char *out, std::size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    (void)std::vsnprintf(out, size, format, ap);
    va_end(ap);
}
#pragma GCC diagnostic pop

}  // namespace

void nts_header_text(const nts_header_verdict *v, char *out, std::size_t size) {
    *out = '\0';
    for (const header_text &t : header_texts) {
        if (t.says != v->says)
            continue;
        if (v->says == nts_header::stratum)
            format_text(out, size, t.text, v->stratum);
        else
            format_text(out, size, t.text, v->code.data());
    }
}

bool nts_check_time(const nts_path *path, std::int64_t t, os_failure *f) {
    for (std::size_t i = 0; i < path->certs; i++) {
        bool anchor = i >= path->server_certs;
        if (t < path->not_before[i] && !anchor)
            os_failx(f, "NTS: the server's time is before a certificate of the server becomes valid");
        else if (t > path->not_after[i] && !anchor)
            os_failx(f, "NTS: the server's time is after a certificate of the server expired");
        else if (t < path->not_before[i])
            os_failx(f, "NTS: the server's time is before the trust anchor becomes valid");
        else if (t > path->not_after[i])
            os_failx(f, "NTS: the server's time is after the trust anchor expired");
        else
            continue;
        return false;
    }
    if (t < static_cast<std::int64_t>(HORAL_BUILD_TIME)) {
        os_failx(f, "NTS: the server's time is before this horal was built");
        return false;
    }
    return true;
}
