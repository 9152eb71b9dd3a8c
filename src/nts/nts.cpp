// nts.cpp: NTS for NTPv4 as an envelope of the SNTP engine: key
// establishment over TLS through horal-nts.so, the NTS-KE records, and
// requests and replies that carry a cookie and an authenticator. Relies on
// the engine's codec, the host's look-ups, connects and waits, dlopen and
// the kernel's random source.
#include "nts/nts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef HORAL_NTS_MODULE
#define HORAL_NTS_MODULE "../libexec/horal/horal-nts.so"  // from the program's folder
#endif
#ifndef HORAL_SIV_MODULE
#define HORAL_SIV_MODULE "../libexec/horal/horal-siv.so"
#endif
#ifndef HORAL_BUILD_TIME
#error "HORAL_BUILD_TIME: the build system gives the time this program was built"
#endif

namespace {

constexpr std::uint16_t ke_port_fallback = 4460;
constexpr int tcp_protocol_fallback = 6;
constexpr std::uint16_t ntp_port_fallback = 123;
constexpr int udp_protocol_fallback = 17;

// NTS-KE record types.
constexpr unsigned ke_next_protocol = 1, ke_error = nts_ke_error, ke_warning = 3, ke_aead = 4,
                   ke_cookie = 5, ke_server_name = 6, ke_port = 7;
constexpr std::uint16_t protocol_ntpv4 = 0, aead_siv_cmac_256 = 15;
// NTP extension field types.
constexpr unsigned ef_uid = 0x0104, ef_cookie = 0x0204, ef_placeholder = 0x0304, ef_auth = 0x0404;
// The fixed parts of a request and of the reply it draws: header, Unique
// Identifier, Authenticator (with a 16-byte nonce and the tag); cookies and
// placeholders come on top.
constexpr std::size_t fixed_request_size = nts_header_size + 4 + nts_uid_size + 4 + 4 +
                                           nts_nonce_size + NTS_TAG_SIZE;

std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Bytes written into a buffer whose size the caller has made sufficient.
struct nts_writer {
    unsigned char *at;
    void put16(unsigned v) {
        be16_put(at, v);
        at += 2;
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
void pool_add(nts_pool *pool, std::span<const unsigned char> cookie) {
    if (pool->full() || cookie.empty() || cookie.size() > nts_max_cookie)
        return;
    nts_cookie &c = pool->item[pool->count++];
    std::memcpy(c.data.data(), cookie.data(), cookie.size());
    c.len = cookie.size();
}

// Fresh bytes from the kernel's random source. False with errno the reason.
bool random_bytes(unsigned char *out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The module file beside the program (a build tree), or where the
// installation puts it relative to the program; never one named by the
// environment. Its entry (entry_name), or null: *loaded false with *f when
// the file cannot be loaded, true when it has no such entry. The path
// tried into path.
void *module_entry(const char *file, const char *installed, const char *entry_name,
                   char (&path)[PATH_MAX + 64], bool *loaded, host_failure *f) {
    *loaded = false;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        host_fail(f, "NTS: Could not find the program's own folder");
        return nullptr;
    }
    exe[n] = '\0';
    *(std::strrchr(exe, '/') + 1) = '\0';  // the kernel's path is absolute
    char beside[PATH_MAX + 32], path_installed[PATH_MAX + 64];
    (void)std::snprintf(beside, sizeof beside, "%s%s", exe, file);
    (void)std::snprintf(path_installed, sizeof path_installed, "%s%s", exe, installed);
    (void)std::snprintf(path, sizeof path, "%s",
                        access(beside, F_OK) == 0 ? beside : path_installed);
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        host_failx(f, "%s", dlerror());
        return nullptr;
    }
    *loaded = true;
    return dlsym(handle, entry_name);
}

const nts_module *nts_module_open(host_failure *f) {
    char path[PATH_MAX + 64] = "";
    bool loaded = false;
    host_failure why{};
    auto entry = reinterpret_cast<const nts_module *(*)()>(
        module_entry("horal-nts.so", HORAL_NTS_MODULE, "horal_nts_module", path, &loaded, &why));
    const nts_module *module = entry != nullptr ? entry() : nullptr;
    if (module != nullptr && module->abi == NTS_MODULE_ABI)
        return module;
    if (why.reason >= 0)
        *f = why;  // the program's own folder not found
    else if (!loaded)
        host_failx(f, "NTS: Could not load the NTS module (GnuTLS): %s", why.text.data());
    else
        host_failx(f, "NTS: %s is not this horal's NTS module", path);
    return nullptr;
}

const nts_aead *nts_aead_open(host_failure *f) {
    char path[PATH_MAX + 64] = "";
    bool loaded = false;
    host_failure why{};
    auto entry = reinterpret_cast<const nts_aead *(*)()>(
        module_entry("horal-siv.so", HORAL_SIV_MODULE, "horal_siv_module", path, &loaded, &why));
    const nts_aead *aead = entry != nullptr ? entry() : nullptr;
    if (aead != nullptr && aead->abi == NTS_AEAD_ABI)
        return aead;
    if (why.reason >= 0)
        *f = why;
    else if (!loaded)
        host_failx(f, "NTS: Could not load the AES-SIV module (Nettle): %s", why.text.data());
    else
        host_failx(f, "NTS: %s is not this horal's AES-SIV module", path);
    return nullptr;
}

// The TLS module and the trust anchors into *shared. False with *f.
bool tls_load(nts_shared *shared, host_failure *f) {
    shared->module = nts_module_open(f);
    if (shared->module == nullptr)
        return false;
    char error[NTS_ERROR_SIZE] = "";
    int reason = 0;
    const char *ca_file = shared->ca_file;
    shared->trust = shared->module->trust_open(ca_file, error, &reason);
    if (shared->trust != nullptr)
        return true;
    if (reason > 0) {
        errno = reason;  // why the file could not be read, after the message
        host_fail(f, "NTS: Could not read %s", ca_file);
    } else if (reason < 0) {
        host_failx(f, "NTS: Could not read %s: %s", ca_file, error);
    } else {
        host_failx(f, "NTS-KE: %s", error);
    }
    return false;
}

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

bool nts_open(const char *ca_file, std::size_t sources, const char *state_dir, nts_state *state,
              nts_shared *out, host_failure *f) {
    // GnuTLS (libtasn1, GMP) crashes on some failed allocations inside a
    // handshake: below what a run needs, with margin, refuse before loading it.
    rlimit limit{};
    std::uint64_t need = (nts_address_space_mib + nts_address_space_per_source_mib * sources) << 20;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < need) {
        host_failx(f, "NTS: the address-space limit (ulimit -v) of %llu KiB is below the %llu KiB "
                      "that NTS needs with %zu %s",
                   static_cast<unsigned long long>(limit.rlim_cur >> 10),
                   static_cast<unsigned long long>(need >> 10), sources,
                   sources == 1 ? "source" : "sources");
        return false;
    }
    out->ca_file = ca_file;
    out->tls_lock = PTHREAD_MUTEX_INITIALIZER;
    if (state_dir == nullptr) {
        out->tls_tried = true;
        return tls_load(out, f) && (out->aead = nts_aead_open(f)) != nullptr;
    }
    out->aead = nts_aead_open(f);
    if (out->aead == nullptr)
        return false;
    if (nts_state_open(state, state_dir, ca_file != nullptr ? ca_file : NTS_SYSTEM_STORE,
                       out->aead))
        out->state = state;
    return true;
}

bool nts_tls_ready(nts_shared *shared, host_failure *f) {
    (void)pthread_mutex_lock(&shared->tls_lock);
    if (!shared->tls_tried) {
        shared->tls_tried = true;
        if (!tls_load(shared, &shared->tls_failure))
            shared->module = nullptr;
    }
    bool ready = shared->module != nullptr && shared->trust != nullptr;
    if (!ready)
        *f = shared->tls_failure;
    (void)pthread_mutex_unlock(&shared->tls_lock);
    return ready;
}

void nts_unavailable(host_failure *f) { host_failx(f, "NTS: this horal was built without NTS"); }

namespace {

// The key-establishment server of host: the addresses given, or those of
// its look-up. False with *f when host has no address.
bool ke_server_find(nts_client *c, const char *host, const host_addresses *given,
                    host_failure *f) {
    if (given == nullptr)
        return host_lookup_server(host, "ntske", "tcp", ke_port_fallback, tcp_protocol_fallback,
                                  &c->ke_server, f);
    c->ke_server.address = *given;
    in_port_t port = 0;
    host_lookup_service("ntske", "tcp", ke_port_fallback, tcp_protocol_fallback, &port,
                        &c->ke_server.protocol);
    host_set_port(&c->ke_server, port);
    return true;
}

}  // namespace

bool nts_client_start(nts_client *c, const char *host, const host_addresses *given,
                      host_failure *f) {
    c->host = host;
    c->ke_index = 0;
    c->ke_timed_out = false;
    c->have_session = false;
    c->previous_naks_only = false;
    c->last_nak = false;
    c->best_path = nts_path{};
    c->uids.count = 0;
    return ke_server_find(c, host, given, f);
}

bool nts_needs_session(const nts_client *c) {
    return !c->have_session || c->ke.cookies.count == 0;
}

namespace {

// One key establishment with the address *a until deadline. False with *f,
// and *timed_out when the deadline ended it.
bool nts_establish_at(nts_client *c, const host_address *a, std::int64_t deadline,
                      host_failure *f, bool *timed_out) {
    *timed_out = false;
    bool no_socket = false;
    int sock = host_connect_to(a, c->ke_server.protocol, deadline, &no_socket);
    if (sock == -1) {
        *timed_out = errno == ETIMEDOUT;
        if (no_socket)
            host_fail(f, "NTS-KE: Could not create socket");
        else
            host_fail(f, "NTS-KE: Could not connect");
        return false;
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
    x->stop_fd = host_stop_fd();
    x->stop_at = host_stop_time();
    x->response_len = 0;
    x->error[0] = '\0';
    int r = c->shared->module->key_exchange(x);
    close(sock);
    if (r != 0) {
        *timed_out = std::strcmp(x->error, "timed out") == 0;
        host_failx(f, "NTS-KE: %s", x->error);
        return false;
    }
    if (!nts_ke_parse(std::span(x->response, x->response_len), &c->ke, f))
        return false;
    std::memcpy(c->c2s.data(), x->c2s, NTS_KEY_SIZE);
    std::memcpy(c->s2c.data(), x->s2c, NTS_KEY_SIZE);
    c->path = x->path;
    return true;
}

// The warning about one address of several whose key establishment failed:
// "NTS-KE: ADDRESS: REASON".
void nts_warn_address(const host_address *a, const host_failure *f) {
    char address[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "?";
    host_address_text(a, address, sizeof address);
    char why[sizeof(host_failure::text) + 256];
    host_fail_text(f, why, sizeof why);
    const char *reason = std::strncmp(why, "NTS-KE: ", 8) == 0 ? why + 8 : why;
    host_warnx("NTS-KE: %s: %s", address, reason);
}

}  // namespace

bool nts_establish(nts_client *c, std::int64_t bound_ms, host_failure *f) {
    std::int64_t deadline = host_deadline_ms(bound_ms);
    std::size_t count = c->ke_server.address.count;
    // Each address its share of what is left, the last all of it; the
    // address of the last key establishment first.
    std::array<host_failure, host_max_addresses> failed{};
    std::array<std::size_t, host_max_addresses> at{};
    std::size_t failures = 0;
    c->ke_timed_out = false;
    for (std::size_t tried = 0; tried < count; tried++) {
        std::size_t i = (c->ke_index + tried) % count;
        std::int64_t share = host_ms_left(deadline) / static_cast<std::int64_t>(count - tried);
        std::int64_t until = tried + 1 == count ? deadline : host_deadline_ms(share);
        host_failure *why = &failed[failures];
        bool timed_out = false;
        if (nts_establish_at(c, &c->ke_server.address.item[i], until, why, &timed_out)) {
            c->ke_index = i;
            c->have_session = true;
            c->session_replies = 0;
            c->session_nak = false;
            // The identifiers of the old session's requests: their replies
            // are sealed with keys that are gone.
            c->uids.count = 0;
            return true;
        }
        c->ke_timed_out = timed_out;
        at[failures++] = i;
    }
    if (failures > 1)
        for (std::size_t k = 0; k + 1 < failures; k++)
            nts_warn_address(&c->ke_server.address.item[at[k]], &failed[k]);
    *f = failed[failures - 1];  // a name has one address at least
    return false;
}

bool nts_ntp_server(const nts_client *c, host_server *out, host_failure *f) {
    if (c->ke.server[0] != '\0') {
        host_failure lookup{};
        if (!host_lookup_server(c->ke.server.data(), "ntp", "udp", ntp_port_fallback,
                                udp_protocol_fallback, out, &lookup)) {
            // The look-up's own text, on one line, without the name again.
            lookup.subject = nullptr;
            char why[sizeof(host_failure::text) + 256];
            host_fail_text(&lookup, why, sizeof why);
            host_failx(f, "NTS: the Server record names %s, which cannot be looked up: %s",
                       c->ke.server.data(), why);
            return false;
        }
    } else {
        // RFC 8915, section 4.1.7: no Server record, the key establishment's own address.
        out->address.count = 0;
        (void)out->address.push(c->ke_server.address.item[c->ke_index]);
        in_port_t port = 0;
        host_lookup_service("ntp", "udp", ntp_port_fallback, udp_protocol_fallback, &port,
                            &out->protocol);
        host_set_port(out, port);
    }
    if (c->ke.port != 0)
        host_set_port(out, htons(c->ke.port));
    return true;
}

std::size_t nts_placeholders_that_fit(std::size_t len) {
    std::size_t room = nts_max_datagram - fixed_request_size;
    std::size_t each = 4 + pad4(len);
    std::size_t fit = room / each;  // the cookie itself and the placeholders
    fit = fit > 0 ? fit - 1 : 0;
    return fit < nts_max_placeholders ? fit : nts_max_placeholders;
}

bool nts_make_request(nts_client *c, std::span<const unsigned char, 48> header,
                      std::span<unsigned char, nts_max_request> out, std::size_t *len,
                      host_failure *f) {
    // One cookie a request, and placeholders for as many new ones as keep
    // the pool full.
    const nts_cookie &cookie = c->ke.cookies.item[--c->ke.cookies.count];
    std::size_t have = c->ke.cookies.count;
    std::size_t placeholders = have + 1 < nts_pool_size ? nts_pool_size - 1 - have : 0;
    unsigned char nonce[nts_nonce_size];
    if (!random_bytes(c->pending.data(), c->pending.size()) ||
        !random_bytes(nonce, sizeof nonce)) {
        host_fail(f, "NTS: Could not get random bytes");
        return false;
    }
    *len = nts_build_request(header, c->pending, cookie, placeholders, nonce, c->shared->aead,
                             c->c2s.data(), out);
    if (*len == 0) {
        host_failx(f, "NTS: Could not seal a request");
        return false;
    }
    return true;
}

void nts_request_sent(nts_client *c) { (void)c->uids.push(c->pending); }

namespace {

// The index of the request that v answers, or -1.
int nts_uid_sent(const nts_reply_view *v, const fixed_list<nts_uid, 64> *sent) {
    if (v->uid == nullptr || v->uid_len != nts_uid_size)
        return -1;
    for (std::size_t i = 0; i < sent->count; i++)
        if (std::memcmp(v->uid, sent->item[i].data(), nts_uid_size) == 0)
            return static_cast<int>(i);
    return -1;
}

bool is_crypto_nak(std::span<const unsigned char> datagram) {
    return datagram[1] == 0 && std::memcmp(datagram.data() + 12, "NTSN", 4) == 0;
}

}  // namespace

nts_reply_kind nts_take_reply(nts_client *c, std::span<const unsigned char> datagram) {
    nts_reply_view v{};
    if (datagram.size() > nts_max_reply || !nts_reply_parse(datagram, &v))
        return nts_reply_kind::not_ours;
    int answered = nts_uid_sent(&v, &c->uids);
    if (answered < 0)
        return nts_reply_kind::not_ours;
    bool sealed = v.nonce != nullptr && v.nonce_len >= nts_nonce_size &&
                  v.sealed_len >= NTS_TAG_SIZE;
    if (sealed && c->shared->aead->open(c->s2c.data(), v.nonce, v.nonce_len, datagram.data(),
                                          v.auth_offset, v.sealed, v.sealed_len,
                                          c->plain.data()) == 0) {
        // Authenticated: its cookies are the server's.
        (void)nts_take_cookies(std::span(c->plain.data(), v.sealed_len - NTS_TAG_SIZE),
                               &c->ke.cookies);
        // A request is answered once: a replayed reply no longer matches.
        c->uids.remove_unordered(static_cast<std::size_t>(answered));
        c->session_replies++;
        return nts_reply_kind::genuine;
    }
    // RFC 8915, section 5.7: a NAK cannot be authenticated, so it only
    // makes the client ready to start again; a genuine reply may still come.
    if (is_crypto_nak(datagram)) {
        c->session_nak = true;
        return nts_reply_kind::nak;
    }
    return nts_reply_kind::not_ours;
}

bool nts_after_nak(nts_client *c) {
    bool naks_only = c->session_replies == 0;
    if (naks_only && c->previous_naks_only)
        return false;
    c->previous_naks_only = naks_only;
    c->ke.cookies.count = 0;
    return true;
}

void nts_fail_nak(host_failure *f) {
    host_failx(f, "NTS: the server refused the cookie (crypto-NAK)");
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

bool nts_check_time(const nts_path *path, std::int64_t t, host_failure *f) {
    for (std::size_t i = 0; i < path->certs; i++) {
        bool anchor = i >= path->server_certs;
        if (t < path->not_before[i] && !anchor)
            host_failx(f, "NTS: the server's time is before a certificate of the server becomes valid");
        else if (t > path->not_after[i] && !anchor)
            host_failx(f, "NTS: the server's time is after a certificate of the server expired");
        else if (t < path->not_before[i])
            host_failx(f, "NTS: the server's time is before the trust anchor becomes valid");
        else if (t > path->not_after[i])
            host_failx(f, "NTS: the server's time is after the trust anchor expired");
        else
            continue;
        return false;
    }
    if (t < static_cast<std::int64_t>(HORAL_BUILD_TIME)) {
        host_failx(f, "NTS: the server's time is before this horal was built");
        return false;
    }
    return true;
}

std::array<unsigned char, 16> nts_ke_request() {
    std::array<unsigned char, 16> out{};
    nts_writer w{out.data()};
    for (unsigned type : {ke_next_protocol, ke_aead}) {
        w.put16(0x8000 | type);  // critical
        w.put16(2);
        w.put16(type == ke_next_protocol ? protocol_ntpv4 : aead_siv_cmac_256);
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

// Takes one record of a response into *out. False with *f when it makes the
// response invalid.
bool ke_take(const nts_ke_record &r, ke_seen *seen, nts_ke_result *out, host_failure *f) {
    std::span<const unsigned char> body = r.body;
    bool one_choice = body.size() == 2;
    switch (r.type) {
    case ke_next_protocol:
        if (++seen->next_protocols > 1)
            host_failx(f, "NTS-KE: more than one Next Protocol record");
        else if (!one_choice || be16_at(body, 0) != protocol_ntpv4)
            host_failx(f, "NTS-KE: the server chose no NTPv4");
        else
            return true;
        return false;
    case ke_aead:
        if (++seen->aeads > 1)
            host_failx(f, "NTS-KE: more than one AEAD record");
        else if (!one_choice || be16_at(body, 0) != aead_siv_cmac_256)
            host_failx(f, "NTS-KE: the server chose no AEAD_AES_SIV_CMAC_256");
        else
            return true;
        return false;
    case ke_error:
        if (one_choice)
            host_failx(f, "NTS-KE: the server sent Error %u", be16_at(body, 0));
        else
            host_failx(f, "NTS-KE: the server sent a malformed Error record");
        return false;
    case ke_warning:  // none are defined: any is fatal
        if (one_choice)
            host_failx(f, "NTS-KE: the server sent Warning %u", be16_at(body, 0));
        else
            host_failx(f, "NTS-KE: the server sent a malformed Warning record");
        return false;
    case ke_cookie:
        if (body.empty())
            host_failx(f, "NTS-KE: an empty cookie");
        else if (body.size() > nts_max_cookie)
            host_failx(f, "NTS-KE: a cookie longer than 1024 bytes");
        else {
            pool_add(&out->cookies, body);
            return true;
        }
        return false;
    case ke_server_name:
        if (++seen->servers > 1) {
            host_failx(f, "NTS-KE: more than one Server record");
            return false;
        }
        // A host name or an address: printable ASCII without spaces.
        if (body.empty() || body.size() > 255 ||
            !std::all_of(body.begin(), body.end(),
                         [](unsigned char ch) { return ch >= 0x21 && ch <= 0x7E; })) {
            host_failx(f, "NTS-KE: a malformed Server record");
            return false;
        }
        std::memcpy(out->server.data(), body.data(), body.size());
        out->server[body.size()] = '\0';
        return true;
    case ke_port:
        if (++seen->ports > 1)
            host_failx(f, "NTS-KE: more than one Port record");
        else if (!one_choice || be16_at(body, 0) == 0)
            host_failx(f, "NTS-KE: a malformed Port record");
        else {
            out->port = be16_at(body, 0);
            return true;
        }
        return false;
    default:
        if (!r.critical)
            return true;  // an unknown record without the critical bit is ignored
        host_failx(f, "NTS-KE: an unknown critical record %u", r.type);
        return false;
    }
}

}  // namespace

bool nts_ke_parse(std::span<const unsigned char> in, nts_ke_result *out, host_failure *f) {
    out->cookies.count = 0;
    out->server[0] = '\0';
    out->port = 0;
    ke_seen seen{};
    std::size_t at = 0;
    for (;;) {
        nts_ke_record r{};
        nts_frame frame = nts_ke_next(in, &at, &r);
        if (frame == nts_frame::ends_in_header) {
            host_failx(f, "NTS-KE: the response ends inside a record");
            return false;
        }
        if (frame == nts_frame::ends_in_body) {
            host_failx(f, "NTS-KE: a record is longer than the response");
            return false;
        }
        if (r.type == nts_ke_end_of_message)
            break;
        if (!ke_take(r, &seen, out, f))
            return false;
    }
    if (seen.next_protocols == 0)
        host_failx(f, "NTS-KE: no Next Protocol record");
    else if (seen.aeads == 0)
        host_failx(f, "NTS-KE: no AEAD record");
    else if (out->cookies.count == 0)
        host_failx(f, "NTS-KE: no cookie");
    else
        return true;
    return false;
}

bool nts_reply_parse(std::span<const unsigned char> in, nts_reply_view *v) {
    *v = nts_reply_view{};
    if (in.size() < nts_header_size)
        return false;
    std::size_t at = nts_header_size, start = at;
    unsigned type = 0;
    std::span<const unsigned char> value;
    nts_field_walk walk;
    for (; (walk = nts_field_next(in, &at, &type, &value)) == nts_field_walk::field; start = at) {
        if (type == ef_uid && v->uid == nullptr) {
            v->uid = value.data();
            v->uid_len = value.size();
        } else if (type == ef_auth) {
            if (value.size() < 4)
                return false;
            std::size_t nonce_len = be16_at(value, 0), sealed_len = be16_at(value, 2);
            if (4 + pad4(nonce_len) + pad4(sealed_len) > value.size())
                return false;
            v->auth_offset = start;
            v->nonce = value.data() + 4;
            v->nonce_len = nonce_len;
            v->sealed = value.data() + 4 + pad4(nonce_len);
            v->sealed_len = sealed_len;
            return true;  // the Authenticator is the last field that counts
        }
    }
    return walk != nts_field_walk::malformed;
}

bool nts_take_cookies(std::span<const unsigned char> plain, nts_pool *pool) {
    std::size_t at = 0;
    unsigned type = 0;
    std::span<const unsigned char> value;
    nts_field_walk walk;
    while ((walk = nts_field_next(plain, &at, &type, &value)) == nts_field_walk::field)
        if (type == ef_cookie)
            pool_add(pool, value);
    return walk != nts_field_walk::malformed;
}

std::size_t nts_build_request(std::span<const unsigned char, 48> header, const nts_uid &uid,
                              const nts_cookie &cookie, std::size_t placeholders,
                              const unsigned char *nonce, const nts_aead *aead,
                              const unsigned char *c2s,
                              std::span<unsigned char, nts_max_request> out) {
    std::size_t fit = nts_placeholders_that_fit(cookie.len);
    if (placeholders > fit)
        placeholders = fit;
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
    if (aead->seal(c2s, nonce, nts_nonce_size, out.data(), ad_len, nullptr, 0, tag) != 0)
        return 0;
    w.put16(ef_auth);
    w.put16(static_cast<unsigned>(4 + 4 + nts_nonce_size + NTS_TAG_SIZE));
    w.put16(static_cast<unsigned>(nts_nonce_size));
    w.put16(NTS_TAG_SIZE);
    w.put(nonce, nts_nonce_size);
    w.put(tag, NTS_TAG_SIZE);
    return static_cast<std::size_t>(w.at - out.data());
}

// --- the envelope ------------------------------------------------------------------

namespace {

// The bound of a key establishment.
constexpr std::int64_t ke_bound_ms = 15000;

nts_client *client_of(sntp_source *src) { return static_cast<nts_client *>(src->envelope_state); }
const nts_client *client_of(const sntp_source *src) {
    return static_cast<const nts_client *>(src->envelope_state);
}

// The wall clock in microseconds since 1970, for the dates of kept
// sessions and records; 0 when it cannot be read or is before 1970 (every
// kept session is then too old, every record ignored).
std::int64_t wall_us() {
    timeval now{};
    host_failure ignored{};
    if (!host_clock_read(&now, &ignored) || now.tv_sec < 0 || now.tv_sec > INT64_MAX / 2000000)
        return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// A time of the state as the lines give it: "2027-01-02 10:00:00 UTC".
void utc_text(std::int64_t at_us, char *out, std::size_t size) {
    time_t t = static_cast<time_t>(at_us / 1000000);
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr || strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        (void)std::snprintf(out, size, "%lld s after 1970", static_cast<long long>(t));
}

// The state entry's key of this source: its name as given, and for a
// pool's source its address. Not its NTS-KE port: that comes from the
// services database, whose first look-up in a run costs more than the
// rest of a run with a kept session, and a kept session never uses it.
void state_key_of(nts_client *c, const sntp_source *src) {
    char address[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
    if (c->by_address && src->given != nullptr && src->given->count > 0)
        host_address_text(&src->given->item[0], address, sizeof address);
    (void)std::snprintf(c->state_key.data(), c->state_key.size(), "%s%s%s", src->host,
                        address[0] != '\0' ? "," : "", address);
}

// The session of a kept entry as this source's: its keys, its one cookie,
// its path, its NTP server; no look-up and no key establishment.
void adopt(sntp_source *src, nts_client *c, const nts_state_entry &e) {
    c->host = src->host;
    c->ke_index = 0;
    c->ke_timed_out = false;
    c->have_session = true;
    c->previous_naks_only = false;
    c->last_nak = false;
    c->best_path = nts_path{};
    c->uids.count = 0;
    c->session_replies = 0;
    c->session_nak = false;
    c->c2s = e.c2s;
    c->s2c = e.s2c;
    c->ke.cookies = e.cookies;
    c->ke.server[0] = '\0';
    c->ke.port = 0;
    c->path = e.path;
    c->ke_time_us = e.ke_time_us;
    c->from_state = true;
    // The NTP server as it was asked, its port kept: no look-up at all.
    host_server server{};
    (void)server.address.push(e.ntp);
    server.protocol = udp_protocol_fallback;
    sntp_source_set_server(src, &server);
    sntp_source_label(src, &e.ntp);
    sntp_source_prepare_leaps(src);
}

// A key establishment of this run succeeded: the state gets its session.
void established(nts_client *c) {
    c->fresh = true;
    c->from_state = false;
    c->ke_time_us = wall_us();
}

// A server's refusal that the state remembers, as the source's failure.
void fail_refused_kept(const nts_client *c, host_failure *f) {
    char at[40], until[40], name[320];
    utc_text(c->records.refused_us, at, sizeof at);
    utc_text(c->records.refused_us + nts_state_refusal_hold_us, until, sizeof until);
    nts_state_file_name(c->state_key.data(), name, sizeof name);
    host_failx(f,
               "NTS: the server refused service (kiss code %s) at %s: not asked again before %s "
               "(remove %s/%s to ask it sooner)",
               c->records.refused_code.data(), at, until, c->shared->state->dir, name);
}

// The session of this source: a kept one, taken before the run's first
// request; else the key-establishment server (looked up, or the addresses
// given), one key establishment, and the NTP server it names. A server
// whose refusal the state remembers is not asked.
bool nts_begin(sntp_source *src, host_failure *f) {
    nts_client *c = client_of(src);
    c->fresh = c->ke_started = false;
    c->requests_sent = 0;
    bool kept = c->shared->state != nullptr;
    if (kept && c->refused_kept) {
        fail_refused_kept(c, f);
        return false;
    }
    if (kept && c->from_state)
        return true;
    c->from_state = false;
    if (!nts_tls_ready(c->shared, f) || !nts_client_start(c, src->host, src->given, f))
        return false;
    c->ke_started = true;
    sntp_source_label(src, &c->ke_server.address.item[0]);
    sntp_source_prepare_leaps(src);
    if (!nts_establish(c, ke_bound_ms, f))
        return false;
    established(c);
    sntp_source_label(src, &c->ke_server.address.item[c->ke_index]);
    host_server server{};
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
        return !(c->shared->state != nullptr && (c->refused_kept || c->from_state));
    return nts_may_send(src) && nts_needs_session(c);
}

// When the session needs more: a new key establishment within what is
// left of the window, to the same address first; the NTP server moves with
// it. One the window's end cuts short ends with the window's own failure.
// No second request after a remembered RATE (nts_may_send).
bool nts_prepare(sntp_source *src, host_failure *f) {
    nts_client *c = client_of(src);
    if (!nts_may_send(src)) {
        char at[40];
        utc_text(c->records.rate_us, at, sizeof at);
        host_failx(f,
                   "NTS: no reply to the one request a run that the server's RATE of %s allows",
                   at);
        return false;
    }
    if (!nts_needs_session(c))
        return true;
    if (!c->ke_started) {
        // A kept session ran out: the key-establishment server is found now.
        if (!nts_tls_ready(c->shared, f) || !ke_server_find(c, src->host, src->given, f))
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
    if (!nts_establish(c, std::min(left_ms, ke_bound_ms), f)) {
        if (c->ke_timed_out && left_ms < ke_bound_ms)
            sntp_source_window_failure(src, f);
        return false;
    }
    established(c);
    host_server server{};
    if (!nts_ntp_server(c, &server, f))
        return false;
    sntp_source_set_server(src, &server);
    return true;
}

bool nts_seal(sntp_source *src, std::span<const unsigned char, ntp_packet_size> header,
              std::span<unsigned char, sntp_max_datagram> out, std::size_t *len, host_failure *f) {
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
    host_failure why{};
    if (!c->from_state || transmit == 0 ||
        nts_check_time(&c->path, server_seconds(transmit), &why))
        return false;
    c->from_state = false;
    c->ke.cookies.count = 0;
    out->rule = sntp_header_rule::reject;
    host_fail_text(&why, out->text.data(), out->text.size());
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
        c->records.refused_us = wall_us();
        std::memcpy(c->records.refused_code.data(), v.code.data(), 5);
    } else if (v.says == nts_header::rate) {
        c->records.rate_us = wall_us();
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
bool nts_after_an_attempts_nak(sntp_source *src, host_failure *f) {
    nts_client *c = client_of(src);
    c->last_nak = true;
    // The server refuses the session's cookies: this one is not kept, and
    // a kept one's cookies are already out of the state.
    c->from_state = c->fresh = false;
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
void nts_ended(sntp_source *src, sntp_ending why, host_failure *f) {
    if (why == sntp_ending::slow_down)
        host_failx(f, "NTS: the server asked to slow down (RATE)");
    else if (client_of(src)->last_nak)
        nts_fail_nak(f);
}

// The dates of the chain that vouched for the sample that sets the clock.
bool nts_finish(sntp_source *src, const sntp_result *r, host_failure *f) {
    return nts_check_time(&client_of(src)->best_path, server_seconds(r->sample.transmit), f);
}

}  // namespace

void nts_take_kept(nts_shared *shared, std::span<sntp_source *const> srcs) {
    for (sntp_source *src : srcs) {
        nts_client *c = client_of(src);
        c->from_state = c->fresh = c->refused_kept = c->rate_kept = c->refused_now = false;
        c->records = nts_state_records{};
    }
    nts_state *state = shared->state;
    if (state == nullptr || !nts_state_lock(state))
        return;
    std::int64_t now = wall_us();
    static nts_state_entry e;  // 12 KiB: not on a stack; only the calling thread takes
    for (sntp_source *src : srcs) {
        nts_client *c = client_of(src);
        state_key_of(c, src);
        nts_state_took took = nts_state_take(state, c->state_key.data(), now, &e);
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
        e = nts_state_entry{};
        e.key = c->state_key;
        e.records = c->records;
        bool session = (c->fresh || c->from_state) && src->server.address.count > 0;
        if (session) {
            e.ke_time_us = c->ke_time_us;
            e.c2s = c->c2s;
            e.s2c = c->s2c;
            const host_address *asked = sntp_source_asked(src);
            e.ntp = asked != nullptr ? *asked : src->server.address.item[0];
            e.path = c->path;
            e.cookies = c->ke.cookies;
        }
        nts_state_keep(state, &e,
                       !session      ? nts_state_keeping::records
                       : c->fresh    ? nts_state_keeping::fresh
                                     : nts_state_keeping::kept);
    }
    nts_state_unlock(state);
}

bool nts_client_kept(const nts_client *c) { return c->shared->state != nullptr && c->from_state; }

bool nts_client_refused(const nts_client *c) { return c->refused_now || c->refused_kept; }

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
