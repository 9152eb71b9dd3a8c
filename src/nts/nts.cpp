// nts.cpp: NTS for SNTP: key establishment over TLS through horal-nts.so,
// then NTPv4 requests that carry a cookie and an authenticator, sampled by
// the SNTP rules. Relies on the host's look-ups, connects and waits, sntp's
// codec and sampling, dlopen and the kernel's random source.
#include "nts/nts.h"

#include "host/host.h"
#include "ntpleaps/ntpleaps.h"
#include "sntp/sntp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef HORAL_NTS_MODULE
#define HORAL_NTS_MODULE "../libexec/horal/horal-nts.so"  // from the program's folder
#endif
#ifndef HORAL_BUILD_TIME
#define HORAL_BUILD_TIME 0
#endif

namespace {

constexpr std::uint16_t ke_port_fallback = 4460;
constexpr int tcp_protocol_fallback = 6;
constexpr std::uint16_t ntp_port_fallback = 123;
constexpr int udp_protocol_fallback = 17;
constexpr std::int64_t ke_bound_ms = 15000;
constexpr std::int64_t reply_wait_ms = 600;

// NTS-KE record types.
constexpr unsigned ke_end = 0, ke_next_protocol = 1, ke_error = 2, ke_warning = 3, ke_aead = 4,
                   ke_cookie = 5, ke_server_name = 6, ke_port = 7;
constexpr std::uint16_t protocol_ntpv4 = 0, aead_siv_cmac_256 = 15;
// NTP extension field types.
constexpr unsigned ef_uid = 0x0104, ef_cookie = 0x0204, ef_placeholder = 0x0304, ef_auth = 0x0404;

unsigned be16(const unsigned char *p) { return unsigned{p[0]} << 8 | p[1]; }

std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Bytes written into a buffer whose size the caller has made sufficient.
struct nts_writer {
    unsigned char *at;
    void put16(unsigned v) {
        *at++ = static_cast<unsigned char>(v >> 8);
        *at++ = static_cast<unsigned char>(v);
    }
    void put(const unsigned char *value, std::size_t len) {
        if (value != nullptr)
            std::memcpy(at, value, len);
        else
            std::memset(at, 0, len);
        at += len;
    }
    // One extension field: type, length of the whole field, the value padded.
    void field(unsigned type, const unsigned char *value, std::size_t len) {
        put16(type);
        put16(static_cast<unsigned>(4 + pad4(len)));
        put(value, len);
        put(nullptr, pad4(len) - len);
    }
};

// The pool keeps at most nts_pool_size cookies; a cookie is one of 1 to 1024 bytes.
void pool_add(nts_pool *pool, const unsigned char *cookie, std::size_t len) {
    if (pool->count == pool->cookie.size() || len == 0 || len > nts_max_cookie)
        return;
    nts_cookie &c = pool->cookie[pool->count++];
    std::memcpy(c.data.data(), cookie, len);
    c.len = len;
}

// Fresh bytes from the kernel's random source; the run cannot go on without.
void random_bytes(unsigned char *out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            host_err(1, "NTS: Could not get random bytes");
        got += static_cast<std::size_t>(r);
    }
}

// The module beside the program (a build tree), or where the installation
// puts it relative to the program; never one named by the environment.
const nts_module *nts_module_open() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        host_err(1, "NTS: Could not find the program's own folder");
    exe[n] = '\0';
    *(std::strrchr(exe, '/') + 1) = '\0';  // the kernel's path is absolute
    static char beside[PATH_MAX + 32], installed[PATH_MAX + 64];
    (void)std::snprintf(beside, sizeof beside, "%shoral-nts.so", exe);
    (void)std::snprintf(installed, sizeof installed, "%s%s", exe, HORAL_NTS_MODULE);
    const char *path = access(beside, F_OK) == 0 ? beside : installed;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        host_errx(1, "NTS: Could not load the NTS module (GnuTLS): %s", dlerror());
    auto entry = reinterpret_cast<const nts_module *(*)()>(dlsym(handle, "horal_nts_module"));
    const nts_module *module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->abi != NTS_MODULE_ABI)
        host_errx(1, "NTS: %s is not this horal's NTS module", path);
    return module;
}

// The keys and cookies of one key establishment, and the certificates'
// validity periods for the check after the query.
struct nts_session {
    unsigned char c2s[NTS_KEY_SIZE];
    unsigned char s2c[NTS_KEY_SIZE];
    nts_ke_result ke;
    std::int64_t not_before[NTS_MAX_CERTS];
    std::int64_t not_after[NTS_MAX_CERTS];
    std::size_t certs;
    std::size_t chain_certs;
};

// One NTS-KE exchange with host (its addresses in *ke_server) within
// bound_ms. Ends the process with the reason when it fails.
void nts_establish(const nts_module *module, const char *host, const host_server *ke_server,
                   const char *ca_file, std::int64_t bound_ms, nts_session *out) {
    std::int64_t deadline = host_deadline_ms(bound_ms);
    bool no_socket = false;
    int sock = host_connect_any(ke_server, bound_ms, &no_socket);
    if (sock == -1)
        host_err(1, no_socket ? "NTS-KE: Could not create socket" : "NTS-KE: Could not connect");
    int one = 1;
    // Without it the request and the server's answer each wait for a delayed ACK.
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static nts_ke_exchange x;  // 64 KiB of response: not on the stack
    x = nts_ke_exchange{};
    x.sock = sock;
    x.name = host;
    unsigned char ip[16];
    char literal[INET6_ADDRSTRLEN] = "";
    (void)std::snprintf(literal, sizeof literal, "%.*s",
                        static_cast<int>(std::strcspn(host, "%")), host);  // without a %scope
    if (inet_pton(AF_INET, literal, ip) == 1) {
        x.ip = ip;
        x.ip_len = 4;
    } else if (inet_pton(AF_INET6, literal, ip) == 1) {
        x.ip = ip;
        x.ip_len = 16;
    }
    x.ca_file = ca_file;
    std::array<unsigned char, 16> request = nts_ke_request();
    x.request = request.data();
    x.request_len = request.size();
    x.deadline_ms = deadline;
    int r = module->key_exchange(&x);
    close(sock);
    if (r != 0)
        host_errx(1, "NTS-KE: %s", x.error);
    const char *wrong = nts_ke_parse(std::span(x.response, x.response_len), &out->ke);
    if (wrong != nullptr)
        host_errx(1, "NTS-KE: %s", wrong);
    std::memcpy(out->c2s, x.c2s, sizeof out->c2s);
    std::memcpy(out->s2c, x.s2c, sizeof out->s2c);
    std::memcpy(out->not_before, x.not_before, sizeof out->not_before);
    std::memcpy(out->not_after, x.not_after, sizeof out->not_after);
    out->certs = x.certs;
    out->chain_certs = x.chain_certs;
}

// Before the clock is set: the authenticated server time must lie within
// every certificate's validity and after this program was built, for the
// handshake checked the chain and the name but not the dates.
void nts_check_time(const nts_session *s, double transmit) {
    auto t = static_cast<std::int64_t>(transmit - ntp_epoch_offset);
    for (std::size_t i = 0; i < s->certs; i++) {
        bool anchor = i >= s->chain_certs;
        if (t < s->not_before[i] && !anchor)
            host_errx(1, "NTS: the server's time is before a certificate of the server becomes valid");
        if (t > s->not_after[i] && !anchor)
            host_errx(1, "NTS: the server's time is after a certificate of the server expired");
        if (t < s->not_before[i])
            host_errx(1, "NTS: the server's time is before the trust anchor becomes valid");
        if (t > s->not_after[i])
            host_errx(1, "NTS: the server's time is after the trust anchor expired");
    }
    if (t < static_cast<std::int64_t>(HORAL_BUILD_TIME))
        host_errx(1, "NTS: the server's time is before this horal was built");
}

// The Unique Identifiers of the requests sent to the address being asked.
struct nts_sent_uids {
    std::array<nts_uid, 64> uid;
    std::size_t count;
};

// The index of the request that v answers, or -1.
int nts_uid_sent(const nts_reply_view *v, const nts_sent_uids *sent) {
    if (v->uid == nullptr || v->uid_len != nts_uid_size)
        return -1;
    for (std::size_t i = 0; i < sent->count; i++)
        if (std::memcmp(v->uid, sent->uid[i].data(), nts_uid_size) == 0)
            return static_cast<int>(i);
    return -1;
}

// Waits the rest of one 0.6 s wait for a genuine reply: from the address
// asked, echoing one of our identifiers, authenticated with S2C. Anything
// else is dropped silently and the wait goes on. 0: a sample in *offset and
// *error; 1: the wait ended, or the genuine reply failed Part of the SNTP
// checks (with their warnings).
int nts_receive_reply(int sock, const host_address *server, const nts_module *module,
                      nts_session *session, ntp_record *rec, const sntp_sent_stamps *stamps,
                      nts_sent_uids *uids, double *offset, double *error, bool *heard) {
    std::int64_t deadline = host_deadline_ms(reply_wait_ms);
    for (;;) {
        std::int64_t left = host_ms_left(deadline);
        if (left == 0)
            return 1;
        int w = host_wait(sock, POLLIN, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            host_warnx("select() failed");
        if (w <= 0)
            return 1;
        static unsigned char buf[nts_max_reply + 1];
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                             &from_len);
        if (n < 0) {
            host_warnx("Unable to receive NTP packet from server");
            return 1;
        }
        if (!host_same_address(&from, from_len, server))
            continue;
        *heard = true;
        auto len = static_cast<std::size_t>(n);
        nts_reply_view v{};
        int answered = -1;
        if (len > nts_max_reply || nts_reply_parse(std::span(buf, len), &v) != 0 ||
            (answered = nts_uid_sent(&v, uids)) < 0)
            continue;
        if (buf[1] == 0 && std::memcmp(buf + 12, "NTSN", 4) == 0)
            host_errx(1, "NTS: the server refused the cookie (crypto-NAK)");
        if (v.nonce == nullptr || v.nonce_len < nts_nonce_size || v.sealed_len < NTS_TAG_SIZE)
            continue;
        static unsigned char plain[nts_max_reply];
        if (module->open(session->s2c, v.nonce, v.nonce_len, buf, v.auth_offset, v.sealed,
                         v.sealed_len, plain) != 0)
            continue;
        // Authenticated: its cookies are the server's.
        (void)nts_take_cookies(std::span(plain, v.sealed_len - NTS_TAG_SIZE),
                               &session->ke.cookies);
        // A request is answered once: a replayed reply no longer matches.
        uids->uid[static_cast<std::size_t>(answered)] = uids->uid[--uids->count];
        return sntp_judge_reply(rec, buf, ntp_packet_size, stamps, offset, error);
    }
}

}  // namespace

std::array<unsigned char, 16> nts_ke_request() {
    std::array<unsigned char, 16> out{};
    nts_writer w{out.data()};
    for (unsigned type : {ke_next_protocol, ke_aead}) {
        w.put16(0x8000 | type);  // critical
        w.put16(2);
        w.put16(type == ke_next_protocol ? protocol_ntpv4 : aead_siv_cmac_256);
    }
    w.put16(0x8000 | ke_end);
    w.put16(0);
    return out;
}

namespace {

// A record that must come once and choose want: nullptr, or what is wrong.
const char *ke_choice(int *seen, const unsigned char *body, std::size_t len, unsigned want,
                      const char *duplicate, const char *wrong) {
    if (++*seen > 1)
        return duplicate;
    return len == 2 && be16(body) == want ? nullptr : wrong;
}

// The text of an Error or Warning record (kind) and its code.
const char *ke_code(const unsigned char *body, std::size_t len, const char *malformed,
                    const char *kind) {
    if (len != 2)
        return malformed;
    static char text[64];
    (void)std::snprintf(text, sizeof text, "the server sent %s %u", kind, be16(body));
    return text;
}

}  // namespace

const char *nts_ke_parse(std::span<const unsigned char> in, nts_ke_result *out) {
    *out = nts_ke_result{};
    int next_protocols = 0, aeads = 0, servers = 0, ports = 0;
    std::size_t at = 0;
    for (;;) {
        if (at + 4 > in.size())
            return "the response ends inside a record";
        bool critical = (in[at] & 0x80) != 0;
        unsigned type = be16(&in[at]) & 0x7FFF;
        std::size_t len = be16(&in[at + 2]);
        if (at + 4 + len > in.size())
            return "a record is longer than the response";
        const unsigned char *body = in.data() + at + 4;
        at += 4 + len;
        switch (type) {
        case ke_end:
            break;
        case ke_next_protocol:
        case ke_aead: {
            bool protocol = type == ke_next_protocol;
            const char *wrong =
                protocol ? ke_choice(&next_protocols, body, len, protocol_ntpv4,
                                     "more than one Next Protocol record",
                                     "the server chose no NTPv4")
                         : ke_choice(&aeads, body, len, aead_siv_cmac_256,
                                     "more than one AEAD record",
                                     "the server chose no AEAD_AES_SIV_CMAC_256");
            if (wrong != nullptr)
                return wrong;
            continue;
        }
        case ke_error:
            return ke_code(body, len, "the server sent a malformed Error record", "Error");
        case ke_warning:  // none are defined: any is fatal
            return ke_code(body, len, "the server sent a malformed Warning record", "Warning");
        case ke_cookie:
            if (len == 0)
                return "an empty cookie";
            if (len > nts_max_cookie)
                return "a cookie longer than 1024 bytes";
            pool_add(&out->cookies, body, len);
            continue;
        case ke_server_name:
            if (++servers > 1)
                return "more than one Server record";
            if (len == 0 || len > 255)
                return "a malformed Server record";
            for (std::size_t i = 0; i < len; i++)
                if (body[i] < 0x21 || body[i] > 0x7E)
                    return "a malformed Server record";
            std::memcpy(out->server.data(), body, len);
            out->server[len] = '\0';
            continue;
        case ke_port:
            if (++ports > 1)
                return "more than one Port record";
            if (len != 2 || be16(body) == 0)
                return "a malformed Port record";
            out->port = static_cast<std::uint16_t>(be16(body));
            continue;
        default:
            if (critical) {
                static char unknown[64];
                (void)std::snprintf(unknown, sizeof unknown, "an unknown critical record %u",
                                    type);
                return unknown;
            }
            continue;
        }
        break;  // End of Message
    }
    if (next_protocols == 0)
        return "no Next Protocol record";
    if (aeads == 0)
        return "no AEAD record";
    if (out->cookies.count == 0)
        return "no cookie";
    return nullptr;
}

namespace {

// The extension field at *at of in. 1: its type and value, *at moved past
// it. 0: no more fields. -1: malformed (a length under 4, not a multiple of
// 4, or past what arrived).
int ef_next(std::span<const unsigned char> in, std::size_t *at, unsigned *type,
            std::span<const unsigned char> *value) {
    if (*at >= in.size())
        return 0;
    if (*at + 4 > in.size())
        return -1;
    *type = be16(&in[*at]);
    std::size_t len = be16(&in[*at + 2]);
    if (len < 4 || len % 4 != 0 || *at + len > in.size())
        return -1;
    *value = in.subspan(*at + 4, len - 4);
    *at += len;
    return 1;
}

}  // namespace

int nts_reply_parse(std::span<const unsigned char> in, nts_reply_view *v) {
    *v = nts_reply_view{};
    if (in.size() < ntp_packet_size)
        return 1;
    std::size_t at = ntp_packet_size, start = at;
    unsigned type = 0;
    std::span<const unsigned char> value;
    int r;
    for (; (r = ef_next(in, &at, &type, &value)) == 1; start = at) {
        if (type == ef_uid && v->uid == nullptr) {
            v->uid = value.data();
            v->uid_len = value.size();
        } else if (type == ef_auth) {
            if (value.size() < 4)
                return 1;
            std::size_t nonce_len = be16(value.data()), sealed_len = be16(value.data() + 2);
            if (4 + pad4(nonce_len) + pad4(sealed_len) > value.size())
                return 1;
            v->auth_offset = start;
            v->nonce = value.data() + 4;
            v->nonce_len = nonce_len;
            v->sealed = value.data() + 4 + pad4(nonce_len);
            v->sealed_len = sealed_len;
            return 0;  // the Authenticator is the last field that counts
        }
    }
    return r < 0 ? 1 : 0;
}

int nts_take_cookies(std::span<const unsigned char> plain, nts_pool *pool) {
    std::size_t at = 0;
    unsigned type = 0;
    std::span<const unsigned char> value;
    int r;
    while ((r = ef_next(plain, &at, &type, &value)) == 1)
        if (type == ef_cookie)
            pool_add(pool, value.data(), value.size());
    return r < 0 ? 1 : 0;
}

std::size_t nts_build_request(std::span<const unsigned char, 48> header, const nts_uid &uid,
                              const nts_cookie &cookie, std::size_t placeholders,
                              const unsigned char *nonce, const nts_module *module,
                              const unsigned char *c2s,
                              std::span<unsigned char, nts_max_request> out) {
    if (placeholders > nts_max_placeholders)
        placeholders = nts_max_placeholders;
    nts_writer w{out.data()};
    w.put(header.data(), header.size());
    w.field(ef_uid, uid.data(), uid.size());
    w.field(ef_cookie, cookie.data.data(), cookie.len);
    for (std::size_t i = 0; i < placeholders; i++)
        w.field(ef_placeholder, nullptr, cookie.len);
    // The Authenticator: nonce, then the tag over all that comes before it
    // (nothing is encrypted).
    auto ad_len = static_cast<std::size_t>(w.at - out.data());
    unsigned char tag[NTS_TAG_SIZE];
    if (module->seal(c2s, nonce, nts_nonce_size, out.data(), ad_len, nullptr, 0, tag) != 0)
        host_errx(1, "NTS: Could not seal a request");
    w.put16(ef_auth);
    w.put16(static_cast<unsigned>(4 + 4 + nts_nonce_size + NTS_TAG_SIZE));
    w.put16(static_cast<unsigned>(nts_nonce_size));
    w.put16(NTS_TAG_SIZE);
    w.put(nonce, nts_nonce_size);
    w.put(tag, NTS_TAG_SIZE);
    return static_cast<std::size_t>(w.at - out.data());
}

void nts_query(const char *host, const char *ca_file, timeval *new_time, timeval *adjustment,
               int leap_flag) {
    const nts_module *module = nts_module_open();
    host_server ke_server{};
    host_lookup_server(host, "ntske", "tcp", ke_port_fallback, tcp_protocol_fallback, &ke_server);
    leap_correction_enabled = leap_flag;
    if (leap_flag)
        (void)leap_table_prepare();  // without a table the readings stay uncorrected
    static nts_session session;  // eight cookies of up to 1 KiB: not on the stack
    nts_establish(module, host, &ke_server, ca_file, ke_bound_ms, &session);

    // The NTP server is the one the key establishment names, or the same host.
    host_server ntp_server{};
    const char *ntp_host = session.ke.server[0] == '\0' ? host : session.ke.server.data();
    host_lookup_server(ntp_host, "ntp", "udp", ntp_port_fallback, udp_protocol_fallback,
                       &ntp_server);
    if (session.ke.port != 0)
        host_set_port(&ntp_server, session.ke.port);

    sntp_sampling s{};
    sntp_sampling_start(&s, &ntp_server);
    ntp_record rec{};
    sntp_sent_stamps stamps{};
    static nts_sent_uids uids;
    uids = nts_sent_uids{};
    for (;;) {
        sntp_sampling_check_window(&s);
        if (session.ke.cookies.count == 0) {
            // A new key establishment within what is left of the window.
            double left_s = s.deadline - ntp_clock_now(ntp_epoch_offset);
            auto left_ms = static_cast<std::int64_t>(left_s > 0 ? left_s * 1000 : 1);
            nts_establish(module, host, &ke_server, ca_file,
                          left_ms < ke_bound_ms ? left_ms : ke_bound_ms, &session);
        }
        const host_address *asked = &ntp_server.address[s.index];
        ntp_request_init(&rec);
        rec.version_number = 4;  // extension fields need NTPv4
        std::array<unsigned char, ntp_packet_size> header{};
        ntp_packet_encode(header, &rec);
        // One cookie a request, and placeholders for as many new ones as keep
        // the pool full.
        const nts_cookie &cookie = session.ke.cookies.cookie[--session.ke.cookies.count];
        std::size_t have = session.ke.cookies.count;
        std::size_t placeholders = have + 1 < nts_pool_size ? nts_pool_size - 1 - have : 0;
        nts_uid uid{};
        random_bytes(uid.data(), uid.size());
        unsigned char nonce[nts_nonce_size];
        random_bytes(nonce, sizeof nonce);
        static std::array<unsigned char, nts_max_request> request;
        std::size_t request_len = nts_build_request(header, uid, cookie, placeholders, nonce,
                                                    module, session.c2s, request);
        if (sntp_send_packet(s.sock, asked, std::span(request.data(), request_len), &stamps) == 0 &&
            uids.count < uids.uid.size())
            uids.uid[uids.count++] = uid;
        double offset = 0.0, error = 0.0;
        bool heard = false;
        int failed = nts_receive_reply(s.sock, asked, module, &session, &rec, &stamps, &uids,
                                       &offset, &error, &heard);
        if (sntp_sampling_count(&s, failed == 0, offset, error, rec.transmit_timestamp, heard))
            break;
        if (sntp_sampling_next_address(&s)) {
            stamps = sntp_sent_stamps{};
            uids = nts_sent_uids{};
        }
    }
    close(s.sock);
    nts_check_time(&session, s.best_transmit);
    ntp_offset_to_timeval(s.best_offset, new_time, adjustment);
}
