// keep.cpp: NTS sessions kept between runs (--nts-state): each source's
// entry taken, with every cookie, before the run's first request and
// written back after its last reply, all under one lock of the folder; and
// the dates the entries carry. Relies on the state folder and the clock.
#include "nts/nts.h"

#include "protocol/protocol.h"

#include <climits>
#include <cstdio>
#include <ctime>

namespace {

// The state entry's key of this source: its name as given, and for a
// pool's source its address. Not its NTS-KE port: that comes from the
// services database, whose first look-up in a run costs more than the
// rest of a run with a kept session, and a kept session never uses it.
void state_key_of(nts_client *c, const sntp_source *src) {
    char address[proto_address_text_size] = "";
    if (c->by_address && src->given != nullptr && src->given->count > 0)
        os_address_text(&src->given->item[0], address, sizeof address);
    (void)std::snprintf(c->state_key.data(), c->state_key.size(), "%s%s%s", src->host,
                        address[0] != '\0' ? "," : "", address);
}

// The session of a kept entry as this source's: its keys, its one cookie,
// its path, its NTP server; no look-up and no key establishment.
void adopt(sntp_source *src, nts_client *c, const nts_state_entry &e) {
    c->host = src->host;
    c->ke_index = 0;
    c->previous_naks_only = false;
    c->last_nak = false;
    c->best_path = nts_path{};
    c->ke.server[0] = '\0';
    c->ke.port = 0;
    c->ke_time_us = e.ke_time_us;
    nts_session_start(c, nts_origin::kept, e.c2s.data(), e.s2c.data(), &e.cookies, &e.path);
    // The NTP server as it was asked, its port kept: no look-up at all.
    os_server server{};
    (void)server.address.push(e.ntp);
    server.protocol = proto_udp;
    sntp_source_set_server(src, &server);
    sntp_source_label(src, &e.ntp);
    sntp_source_prepare_leaps(src);
}

nts_client *client_of(sntp_source *src) { return static_cast<nts_client *>(src->envelope_state); }

}  // namespace

std::int64_t nts_wall_us() {
    timeval now{};
    os_failure ignored{};
    if (!os_clock_read(&now, &ignored) || now.tv_sec < 0 || now.tv_sec > INT64_MAX / 2000000)
        return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

void nts_utc_text(std::int64_t at_us, char *out, std::size_t size) {
    time_t t = static_cast<time_t>(at_us / 1000000);
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr || strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        (void)std::snprintf(out, size, "%lld s after 1970", static_cast<long long>(t));
}

void nts_take_kept(nts_shared *shared, std::span<sntp_source *const> srcs) {
    for (sntp_source *src : srcs) {
        nts_client *c = client_of(src);
        c->origin = nts_origin::none;
        c->refused_kept = c->rate_kept = c->refused_now = false;
        c->records = nts_state_records{};
    }
    nts_state *state = shared->state;
    if (state == nullptr || !nts_state_lock(state))
        return;
    std::int64_t now = nts_wall_us();
    static nts_state_entry e;  // 12 KiB: not on a stack; only the calling thread takes
    for (sntp_source *src : srcs) {
        nts_client *c = client_of(src);
        state_key_of(c, src);
        nts_state_took took = nts_state_take(state, c->state_key.data(), now, &e, &c->state_fd);
        c->records = e.records;
        c->rate_kept = e.records.rate_us != 0;
        c->refused_kept = took == nts_state_took::refused;
        if (took == nts_state_took::session)
            adopt(src, c, e);
    }
    nts_state_unlock(state);
}

void nts_keep_all(nts_shared *shared, std::span<sntp_source *const> srcs) {
    nts_state *state = shared->state;
    if (state == nullptr || !nts_state_lock(state))
        return;
    static nts_state_entry e;
    for (sntp_source *src : srcs) {
        nts_client *c = client_of(src);
        nts_state_entry_clear(&e);
        e.key = c->state_key;
        e.records = c->records;
        bool fresh = c->origin == nts_origin::fresh;
        bool session = (fresh || c->origin == nts_origin::kept) && src->server.address.count > 0;
        if (session) {
            e.ke_time_us = c->ke_time_us;
            e.c2s = c->c2s;
            e.s2c = c->s2c;
            const os_address *asked = sntp_source_asked(src);
            e.ntp = asked != nullptr ? *asked : src->server.address.item[0];
            e.path = c->path;
            nts_pool_copy(&e.cookies, &c->ke.cookies);
        }
        nts_state_keep(state, &e,
                       !session      ? nts_state_keeping::records
                       : fresh       ? nts_state_keeping::fresh
                                     : nts_state_keeping::kept,
                       &c->state_fd);
    }
    nts_state_unlock(state);
}

bool nts_source_kept(const sntp_source *src) {
    const auto *c = static_cast<const nts_client *>(src->envelope_state);
    return c->shared->state != nullptr && c->origin == nts_origin::kept;
}
