// envelope.cpp: NTS as an envelope of the SNTP engine: a source begins
// with a kept session or a key establishment, seals each request and opens
// each reply through the session, judges what the server says by NTS's
// rules, and checks the certificate dates of the sample that sets the
// clock. Relies on the key establishment, the extension fields, the rules
// and the kept sessions beside it.
#include "nts/nts.h"

#include "protocol/protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {


nts_client *client_of(sntp_source *src) { return static_cast<nts_client *>(src->envelope_state); }
const nts_client *client_of(const sntp_source *src) {
    return static_cast<const nts_client *>(src->envelope_state);
}






// A server's refusal that the state remembers, as the source's failure.
void fail_refused_kept(const nts_client *c, os_failure *f) {
    char at[40], until[40], name[320];
    nts_utc_text(c->records.refused_us, at, sizeof at);
    nts_utc_text(c->records.refused_us + nts_state_refusal_hold_us, until, sizeof until);
    nts_state_file_name(c->state_key.data(), name, sizeof name);
    os_failx(f,
             "NTS: the server refused service (kiss code %s) at %s: not asked again before %s "
             "(remove %s/%s to ask it sooner)",
             c->records.refused_code.data(), at, until, c->shared->state->dir, name);
}

// The session of this source: a kept one, taken before the run's first
// request; else the key-establishment server (looked up, or the addresses
// given), one key establishment, and the NTP server it names. A server
// whose refusal the state remembers is not asked.
bool nts_begin(sntp_source *src, os_failure *f) {
    nts_client *c = client_of(src);
    c->ke_started = false;
    c->requests_sent = 0;
    bool kept = c->shared->state != nullptr;
    if (kept && c->refused_kept) {
        fail_refused_kept(c, f);
        return false;
    }
    if (kept && c->origin == nts_origin::kept)
        return true;
    if (!nts_tls_ready(c->shared, f) || !nts_client_start(c, src->host, src->given, f))
        return false;
    c->ke_started = true;
    sntp_source_label(src, &c->ke_server.address.item[0]);
    sntp_source_prepare_leaps(src);
    if (nts_establish(c, proto_ke_bound_ms, f) != nts_ke_end::established)
        return false;
    sntp_source_label(src, &c->ke_server.address.item[c->ke_index]);
    os_server server{};
    if (!nts_ntp_server(c, &server, f))
        return false;
    sntp_source_set_server(src, &server);
    return true;
}

// After a RATE that the state remembers, one request a run.
bool nts_may_send(const sntp_source *src) {
    const nts_client *c = client_of(src);
    return !(c->rate_kept && c->requests_sent > 0);
}

// A key establishment waits on the network: a kept session (or a refusal
// it remembers) does not, and a session with cookies left needs none.
bool nts_blocks(const sntp_source *src, bool beginning) {
    const nts_client *c = client_of(src);
    if (beginning)
        return !(c->shared->state != nullptr && (c->refused_kept || c->origin == nts_origin::kept));
    return nts_may_send(src) && nts_needs_session(c);
}

// When the session needs more: a new key establishment within what is
// left of the window, to the same address first; the NTP server moves with
// it. One the window's end cuts short ends with the window's own failure.
// No second request after a remembered RATE (nts_may_send).
bool nts_prepare(sntp_source *src, os_failure *f) {
    nts_client *c = client_of(src);
    if (!nts_may_send(src)) {
        char at[40];
        nts_utc_text(c->records.rate_us, at, sizeof at);
        os_failx(f,
                 "NTS: no reply to the one request a run that the server's RATE of %s allows",
                 at);
        return false;
    }
    if (!nts_needs_session(c))
        return true;
    if (!c->ke_started) {
        // A kept session ran out: the key-establishment server is found now.
        if (!nts_tls_ready(c->shared, f) || !nts_ke_server_find(c, src->host, src->given, f))
            return false;
        c->ke_started = true;
    }
    double left_s = 0;
    if (!sntp_source_window_left(src, &left_s, f))
        return false;
    if (left_s <= 0) {
        sntp_source_window_failure(src, f);
        return false;
    }
    auto left_ms = static_cast<std::int64_t>(left_s * 1000);
    nts_ke_end end = nts_establish(c, std::min(left_ms, proto_ke_bound_ms), f);
    if (end != nts_ke_end::established) {
        if (end == nts_ke_end::timed_out && left_ms < proto_ke_bound_ms)
            sntp_source_window_failure(src, f);
        return false;
    }
    os_server server{};
    if (!nts_ntp_server(c, &server, f))
        return false;
    sntp_source_set_server(src, &server);
    return true;
}

bool nts_seal(sntp_source *src, std::span<const unsigned char, ntp_packet_size> header,
              std::span<unsigned char, sntp_max_datagram> out, std::size_t *len, os_failure *f) {
    return nts_make_request(client_of(src), header, out, len, f);
}

void nts_sent(sntp_source *src) {
    nts_client *c = client_of(src);
    c->requests_sent++;
    nts_request_sent(c);
}

sntp_opened nts_open_datagram(sntp_source *src, std::span<const unsigned char> datagram,
                              sntp_reject *) {
    nts_client *c = client_of(src);
    switch (nts_take_reply(c, datagram)) {
    case nts_reply_kind::genuine:
        c->last_nak = false;
        return sntp_opened::reply;
    case nts_reply_kind::nak:
        return sntp_opened::nak;
    case nts_reply_kind::not_ours:
        break;
    }
    return sntp_opened::not_ours;
}

// A server's transmit timestamp (NTP seconds) as seconds since 1970, for
// the certificate dates; beyond 2^62 s it is 2^62.
std::int64_t server_seconds(double transmit) {
    long double seconds = static_cast<long double>(transmit) - ntp_epoch_offset;
    return seconds >= 0x1p62L ? std::int64_t{1} << 62 : static_cast<std::int64_t>(seconds);
}

// A kept session's path against the server's authenticated time: when
// the local clock was behind, the session passed the check at the run's
// start and fails it now. It is dropped, and the next attempt makes a key
// establishment, whose new path is checked in its turn.
bool kept_path_fails(nts_client *c, std::span<const unsigned char, ntp_packet_size> header,
                     sntp_header_verdict *out) {
    double transmit = ntp_timestamp_decode(header.subspan<40, 8>());
    os_failure why{};
    if (c->origin != nts_origin::kept || transmit == 0 ||
        nts_check_time(&c->path, server_seconds(transmit), &why))
        return false;
    c->origin = nts_origin::spent;
    nts_pool_drop(&c->ke.cookies);
    out->rule = sntp_header_rule::reject;
    os_fail_text(&why, out->text.data(), out->text.size());
    std::size_t used = std::strlen(out->text.data());
    (void)std::snprintf(out->text.data() + used, out->text.size() - used,
                        ": the kept session is dropped");
    return true;
}

// The header's rules, and what later runs must remember of them: a
// refusal, a RATE, or an answer without RATE, which clears one.
sntp_header_verdict nts_judge(sntp_source *src,
                              std::span<const unsigned char, ntp_packet_size> header) {
    nts_client *c = client_of(src);
    nts_header_verdict v = nts_judge_header(header);
    sntp_header_verdict out{};
    if (v.says == nts_header::refused) {
        c->refused_now = true;
        c->records.refused_us = nts_wall_us();
        std::memcpy(c->records.refused_code.data(), v.code.data(), 5);
    } else if (v.says == nts_header::rate) {
        c->records.rate_us = nts_wall_us();
    } else {
        c->records.rate_us = 0;
    }
    if (v.says == nts_header::accept && kept_path_fails(c, header, &out))
        return out;
    if (v.says == nts_header::rate && c->rate_kept) {
        // No second request after a RATE the state remembers.
        out.rule = sntp_header_rule::refuse;
        (void)std::snprintf(out.text.data(), out.text.size(),
                            "NTS: the server asked to slow down (RATE)");
        return out;
    }
    out.rule = v.says == nts_header::accept    ? sntp_header_rule::accept
               : v.says == nts_header::refused ? sntp_header_rule::refuse
               : v.says == nts_header::rate    ? sntp_header_rule::slow_down
                                               : sntp_header_rule::reject;
    nts_header_text(&v, out.text.data(), out.text.size());
    return out;
}

// The crypto-NAK policy: an attempt that drew only a NAK drops the cookies
// (the next one makes a new key establishment); two sessions in a row that
// drew only NAKs end the query.
bool nts_after_an_attempts_nak(sntp_source *src, os_failure *f) {
    nts_client *c = client_of(src);
    c->last_nak = true;
    // The server refuses the session's cookies: this one is not kept, and
    // a kept one's cookies are already out of the state.
    c->origin = nts_origin::spent;
    if (nts_after_nak(c))
        return true;
    nts_fail_nak(f);
    return false;
}

void nts_became_best(sntp_source *src) {
    nts_client *c = client_of(src);
    c->best_path = c->path;
}

// A window or a count of failures that ended with a NAK as the last answer
// ends with the NAK's message.
void nts_ended(sntp_source *src, sntp_ending why, os_failure *f) {
    if (why == sntp_ending::slow_down)
        os_failx(f, "NTS: the server asked to slow down (RATE)");
    else if (client_of(src)->last_nak)
        nts_fail_nak(f);
}

// The dates of the chain that vouched for the sample that sets the clock.
bool nts_finish(sntp_source *src, const sntp_result *r, os_failure *f) {
    return nts_check_time(&client_of(src)->best_path, server_seconds(r->sample.transmit), f);
}

}  // namespace




bool nts_source_refused(const sntp_source *src) {
    const nts_client *c = client_of(src);
    return c->refused_now || c->refused_kept;
}

void *nts_source_state(std::size_t k, nts_shared *shared, bool by_address) {
    static std::array<nts_client, sntp_loop_max> clients;  // not on a stack: large
    nts_client *c = &clients[k];
    c->shared = shared;
    c->by_address = by_address;
    c->state_fd = -1;
    return c;
}

const sntp_envelope nts_envelope = {
    .begin = nts_begin,
    .prepare = nts_prepare,
    .blocks = nts_blocks,
    .seal = nts_seal,
    .sent = nts_sent,
    .open = nts_open_datagram,
    .judge = nts_judge,
    .after_nak = nts_after_an_attempts_nak,
    .became_best = nts_became_best,
    .reword_ending = nts_ended,
    .check_result = nts_finish,
    .merges_after_begin = true,          // a key establishment names the NTP server
    .helper_stack = std::size_t{512} * 1024,  // a TLS handshake
    .rules = sntp_rules::zero_reference,  // a server without upstream (orphan mode) sends none
    .version = 4,                        // extension fields need NTPv4
    .receive_size = nts_max_reply + 1,
    .one_datagram = false,               // the genuine reply is waited for
    .arrival_first = true,               // the arrival read before the decryption
    .judges_header = true,               // stratum and leap by its own rules
    .moves = false,                      // stays with the address of its key establishment
    .may_send = nts_may_send,            // one request a run after a kept RATE
};

