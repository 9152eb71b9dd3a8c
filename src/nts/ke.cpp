// ke.cpp: NTS's key establishment client (RFC 8915, section 4): the
// server and its addresses, one exchange through the TLS module within its
// bound, its records, the session it starts, and the NTP server it names.
// Relies on the TLS module, the system's look-ups and connects.
#include "nts/nts.h"

#include "protocol/protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The host as an IP literal (without a %scope) for the certificate check,
// into ip: its length, or 0 for a name.
std::size_t ip_literal(const char *host, unsigned char (&ip)[16]) {
    char literal[INET6_ADDRSTRLEN] = "";
    if (std::strcspn(host, "%") >= sizeof literal)
        return 0;
    (void)std::snprintf(literal, sizeof literal, "%.*s",
                        static_cast<int>(std::strcspn(host, "%")), host);
    if (inet_pton(AF_INET, literal, ip) == 1)
        return 4;
    if (inet_pton(AF_INET6, literal, ip) == 1)
        return 16;
    return 0;
}

}  // namespace

bool nts_ke_server_find(nts_client *c, const char *host, const os_addresses *given,
                        os_failure *f) {
    if (given == nullptr)
        return os_lookup_server(host, "ntske", "tcp", proto_ntske_port, proto_tcp,
                                &c->ke_server, f);
    c->ke_server.address = *given;
    in_port_t port = 0;
    os_lookup_service("ntske", "tcp", proto_ntske_port, proto_tcp, &port,
                      &c->ke_server.protocol);
    os_set_port(&c->ke_server, port);
    return true;
}

bool nts_client_start(nts_client *c, const char *host, const os_addresses *given,
                      os_failure *f) {
    c->host = host;
    c->ke_index = 0;
    c->origin = nts_origin::none;
    c->previous_naks_only = false;
    c->last_nak = false;
    c->best_path = nts_path{};
    c->uids.count = 0;
    return nts_ke_server_find(c, host, given, f);
}

bool nts_needs_session(const nts_client *c) {
    return c->origin == nts_origin::none || c->ke.cookies.count == 0;
}

void nts_session_start(nts_client *c, nts_origin origin, const unsigned char *c2s,
                       const unsigned char *s2c, const nts_pool *cookies, const nts_path *path) {
    c->origin = origin;
    std::memcpy(c->c2s.data(), c2s, NTS_KEY_SIZE);
    std::memcpy(c->s2c.data(), s2c, NTS_KEY_SIZE);
    nts_pool_copy(&c->ke.cookies, cookies);
    c->path = *path;
    c->session_replies = 0;
    c->session_nak = false;
    // The identifiers of the old session's requests: their replies are
    // sealed with keys that are gone.
    c->uids.count = 0;
}

namespace {

// One key establishment with the address *a until deadline: a new
// session, or failed (timed out when the deadline ended it) with *f.
nts_ke_end nts_establish_at(nts_client *c, const os_address *a, std::int64_t deadline,
                            os_failure *f) {
    bool no_socket = false;
    int sock = os_connect_to(a, c->ke_server.protocol, deadline, &no_socket);
    if (sock == -1) {
        nts_ke_end end = errno == ETIMEDOUT ? nts_ke_end::timed_out : nts_ke_end::failed;
        if (no_socket)
            os_fail(f, "NTS-KE: Could not create socket");
        else
            os_fail(f, "NTS-KE: Could not connect");
        return end;
    }
    int one = 1;
    // Without it the request and the server's answer each wait for a delayed ACK.
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Field by field: the 64 KiB response buffer is only touched as far as
    // the response goes.
    nts_ke_exchange *x = &c->exchange;
    x->sock = sock;
    x->name = c->host;
    unsigned char ip[16];
    x->ip_len = ip_literal(c->host, ip);
    x->ip = x->ip_len != 0 ? ip : nullptr;
    x->trust = c->shared->trust;
    std::array<unsigned char, 16> request = nts_ke_request();
    x->request = request.data();
    x->request_len = request.size();
    x->deadline_ms = deadline;
    x->stop_fd = os_stop_fd();
    x->stop_at = os_stop_time();
    x->response_len = 0;
    x->error[0] = '\0';
    int r = c->shared->module->key_exchange(x);
    close(sock);
    if (r != 0) {
        os_failx(f, "NTS-KE: %s", x->error);
        return r == NTS_KE_TIMED_OUT ? nts_ke_end::timed_out : nts_ke_end::failed;
    }
    if (!nts_ke_parse(std::span(x->response, x->response_len), &c->ke, f))
        return nts_ke_end::failed;
    nts_session_start(c, nts_origin::fresh, x->c2s, x->s2c, &c->ke.cookies, &x->path);
    return nts_ke_end::established;
}

// The warning about one address of several whose key establishment failed:
// "NTS-KE: ADDRESS: REASON".
void nts_warn_address(const os_address *a, const os_failure *f) {
    char address[proto_address_text_size] = "?";
    os_address_text(a, address, sizeof address);
    char why[sizeof(os_failure::text) + 256];
    os_fail_text(f, why, sizeof why);
    const char *reason = std::strncmp(why, "NTS-KE: ", 8) == 0 ? why + 8 : why;
    os_warnx("NTS-KE: %s: %s", address, reason);
}

}  // namespace

nts_ke_end nts_establish(nts_client *c, std::int64_t bound_ms, os_failure *f) {
    std::int64_t deadline = os_deadline_ms(bound_ms);
    std::size_t count = c->ke_server.address.count;
    // Each address its share of what is left, the last all of it; the
    // address of the last key establishment first.
    std::array<os_failure, os_max_addresses> failed{};
    std::array<std::size_t, os_max_addresses> at{};
    std::size_t failures = 0;
    nts_ke_end end = nts_ke_end::failed;
    for (std::size_t tried = 0; tried < count; tried++) {
        std::size_t i = (c->ke_index + tried) % count;
        std::int64_t share = os_ms_left(deadline) / static_cast<std::int64_t>(count - tried);
        std::int64_t until = tried + 1 == count ? deadline : os_deadline_ms(share);
        end = nts_establish_at(c, &c->ke_server.address.item[i], until, &failed[failures]);
        if (end == nts_ke_end::established) {
            c->ke_index = i;
            c->ke_time_us = nts_wall_us();
            return end;
        }
        at[failures++] = i;
    }
    if (failures > 1)
        for (std::size_t k = 0; k + 1 < failures; k++)
            nts_warn_address(&c->ke_server.address.item[at[k]], &failed[k]);
    *f = failed[failures - 1];  // a name has one address at least
    return end;  // the last address's end
}

bool nts_ntp_server(const nts_client *c, os_server *out, os_failure *f) {
    if (c->ke.server[0] != '\0') {
        os_failure lookup{};
        if (!os_lookup_server(c->ke.server.data(), "ntp", "udp", proto_ntp_port,
                              proto_udp, out, &lookup)) {
            // The look-up's own text, on one line, without the name again.
            lookup.subject = nullptr;
            char why[sizeof(os_failure::text) + 256];
            os_fail_text(&lookup, why, sizeof why);
            os_failx(f, "NTS: the Server record names %s, which cannot be looked up: %s",
                     c->ke.server.data(), why);
            return false;
        }
    } else {
        // RFC 8915, section 4.1.7: no Server record, the key establishment's own address.
        out->address.count = 0;
        (void)out->address.push(c->ke_server.address.item[c->ke_index]);
        in_port_t port = 0;
        os_lookup_service("ntp", "udp", proto_ntp_port, proto_udp, &port,
                          &out->protocol);
        os_set_port(out, port);
    }
    if (c->ke.port != 0)
        os_set_port(out, htons(c->ke.port));
    return true;
}

std::array<unsigned char, 16> nts_ke_request() {
    std::array<unsigned char, 16> out{};
    nts_writer w{out.data()};
    for (unsigned type : {nts_ke_next_protocol, nts_ke_aead}) {
        w.put16(0x8000 | type);  // critical
        w.put16(2);
        w.put16(type == nts_ke_next_protocol ? nts_protocol_ntpv4 : nts_aead_siv_cmac_256);
    }
    w.put16(0x8000 | nts_ke_end_of_message);
    w.put16(0);
    return out;
}

namespace {

// What the records of one response have said so far.
struct ke_seen {
    int next_protocols, aeads, servers, ports;
};

// The Server record: one at most, a host name or an address.
bool ke_take_server(std::span<const unsigned char> body, ke_seen *seen, nts_ke_result *out,
                    os_failure *f) {
    if (++seen->servers > 1) {
        os_failx(f, "NTS-KE: more than one Server record");
        return false;
    }
    // Printable ASCII without spaces.
    if (body.empty() || body.size() > 255 ||
        !std::all_of(body.begin(), body.end(),
                     [](unsigned char ch) { return ch >= 0x21 && ch <= 0x7E; })) {
        os_failx(f, "NTS-KE: a malformed Server record");
        return false;
    }
    std::memcpy(out->server.data(), body.data(), body.size());
    out->server[body.size()] = '\0';
    return true;
}

// The Port record: one at most, a port other than 0.
bool ke_take_port(std::span<const unsigned char> body, ke_seen *seen, nts_ke_result *out,
                  os_failure *f) {
    if (++seen->ports > 1)
        os_failx(f, "NTS-KE: more than one Port record");
    else if (body.size() != 2 || be16_at(body, 0) == 0)
        os_failx(f, "NTS-KE: a malformed Port record");
    else {
        out->port = be16_at(body, 0);
        return true;
    }
    return false;
}

// Takes one record of a response into *out. False with *f when it makes the
// response invalid.
bool ke_take(const nts_ke_record &r, ke_seen *seen, nts_ke_result *out, os_failure *f) {
    std::span<const unsigned char> body = r.body;
    bool one_choice = body.size() == 2;
    switch (r.type) {
    case nts_ke_next_protocol:
        if (++seen->next_protocols > 1)
            os_failx(f, "NTS-KE: more than one Next Protocol record");
        else if (!one_choice || be16_at(body, 0) != nts_protocol_ntpv4)
            os_failx(f, "NTS-KE: the server chose no NTPv4");
        else
            return true;
        return false;
    case nts_ke_aead:
        if (++seen->aeads > 1)
            os_failx(f, "NTS-KE: more than one AEAD record");
        else if (!one_choice || be16_at(body, 0) != nts_aead_siv_cmac_256)
            os_failx(f, "NTS-KE: the server chose no AEAD_AES_SIV_CMAC_256");
        else
            return true;
        return false;
    case nts_ke_error:
        if (one_choice)
            os_failx(f, "NTS-KE: the server sent Error %u", be16_at(body, 0));
        else
            os_failx(f, "NTS-KE: the server sent a malformed Error record");
        return false;
    case nts_ke_warning:  // none are defined: any is fatal
        if (one_choice)
            os_failx(f, "NTS-KE: the server sent Warning %u", be16_at(body, 0));
        else
            os_failx(f, "NTS-KE: the server sent a malformed Warning record");
        return false;
    case nts_ke_cookie:
        if (body.empty())
            os_failx(f, "NTS-KE: an empty cookie");
        else if (body.size() > nts_max_cookie)
            os_failx(f, "NTS-KE: a cookie longer than 1024 bytes");
        else {
            nts_pool_add(&out->cookies, body);
            return true;
        }
        return false;
    case nts_ke_server_name:
        return ke_take_server(body, seen, out, f);
    case nts_ke_port:
        return ke_take_port(body, seen, out, f);
    default:
        if (!r.critical)
            return true;  // an unknown record without the critical bit is ignored
        os_failx(f, "NTS-KE: an unknown critical record %u", r.type);
        return false;
    }
}

}  // namespace

bool nts_ke_parse(std::span<const unsigned char> in, nts_ke_result *out, os_failure *f) {
    nts_pool_drop(&out->cookies);
    out->server[0] = '\0';
    out->port = 0;
    ke_seen seen{};
    std::size_t at = 0;
    for (;;) {
        nts_ke_record r{};
        nts_frame frame = nts_ke_next(in, &at, &r);
        if (frame == nts_frame::ends_in_header) {
            os_failx(f, "NTS-KE: the response ends inside a record");
            return false;
        }
        if (frame == nts_frame::ends_in_body) {
            os_failx(f, "NTS-KE: a record is longer than the response");
            return false;
        }
        if (r.type == nts_ke_end_of_message)
            break;
        if (!ke_take(r, &seen, out, f))
            return false;
    }
    if (seen.next_protocols == 0)
        os_failx(f, "NTS-KE: no Next Protocol record");
    else if (seen.aeads == 0)
        os_failx(f, "NTS-KE: no AEAD record");
    else if (out->cookies.count == 0)
        os_failx(f, "NTS-KE: no cookie");
    else
        return true;
    return false;
}
