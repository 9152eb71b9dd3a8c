// ntstls.cpp: horal-nts.so, the NTS work that needs GnuTLS: the trust
// anchors, and the NTS-KE TLS 1.3 session with its certificate checks and key
// export. Relies on GnuTLS and poll; opened by the program only for a key
// establishment.
#include "os/bytes.h"
#include "nts/ntsframes.h"
#include "nts/ntsmodule.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char alpn[] = "ntske/1";
constexpr char exporter_label[] = "EXPORTER-network-time-security";
// Protocol NTPv4 (0), AEAD_AES_SIV_CMAC_256 (15), then 0 for C2S, 1 for S2C.
constexpr unsigned char exporter_context[2][5] = {{0, 0, 0, 15, 0}, {0, 0, 0, 15, 1}};
constexpr char system_store[] = NTS_SYSTEM_STORE;
constexpr std::size_t max_store_size = 64u << 20;

std::int64_t monotonic_ms() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Fills error with what went wrong; -1.
int fail_into(char *error, const char *what, const char *detail) {
    int n = std::snprintf(error, NTS_ERROR_SIZE, "%s%s%s", what, detail ? ": " : "",
                          detail ? detail : "");
    // GnuTLS's texts end in a space.
    for (std::size_t end = n > 0 ? std::strlen(error) : 0;
         end > 0 && (error[end - 1] == ' ' || error[end - 1] == '\n'); end--)
        error[end - 1] = '\0';
    return -1;
}

int fail(nts_ke_exchange *x, const char *what, const char *detail) {
    return fail_into(x->error, what, detail);
}

// The exchange's deadline came first.
int timed_out(nts_ke_exchange *x) {
    (void)fail(x, "timed out", nullptr);
    return NTS_KE_TIMED_OUT;
}

// --- the trust anchors --------------------------------------------------------

// One anchor of the store: its base64 text in the file, and its subject
// name (DER) among the names.
struct anchor {
    const char *b64;
    std::size_t b64_len;
    std::size_t subject_at;
    std::size_t subject_len;
};

}  // namespace

// The store as read once per run: the PEM text, and for each certificate
// block where its base64 lies and its subject name. Only the first bytes of
// a block are decoded to find the subject (DER headers walked, nothing else
// decoded); a block is decoded in full only when a chain can need it.
struct nts_trust {
    char *pem;
    unsigned char *names;  // the subjects, back to back
    anchor *anchors;
    std::size_t count;
};

namespace {

// base64's alphabet: the value of each character, b64_space for white
// space (skipped), b64_end for anything that ends the text ('=', '-', the rest).
constexpr unsigned char b64_space = 0xFE, b64_end = 0xFF;
constexpr std::array<unsigned char, 256> b64_values = [] {
    std::array<unsigned char, 256> v{};
    for (auto &x : v)
        x = b64_end;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; i++)
        v[static_cast<unsigned char>(alphabet[i])] = i;
    for (char space : {' ', '\t', '\r', '\n'})
        v[static_cast<unsigned char>(space)] = b64_space;
    return v;
}();

// Decodes base64 text into out, at most max bytes. The count written.
std::size_t b64_decode(const char *text, std::size_t len, unsigned char *out, std::size_t max) {
    unsigned acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < len && n < max; i++) {
        unsigned v = b64_values[static_cast<unsigned char>(text[i])];
        if (v == b64_space)
            continue;
        if (v == b64_end)
            break;
        acc = (acc << 6 | v) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>(acc >> bits);
        }
    }
    return n;
}

// The DER header at in[*at..] (n bytes there): true with the tag, the
// length of the body and *at moved to the body. The body itself may lie
// beyond n.
bool der_header(const unsigned char *in, std::size_t n, std::size_t *at, unsigned *tag,
                std::size_t *len) {
    if (*at + 2 > n)
        return false;
    *tag = in[(*at)++];
    std::size_t first = in[(*at)++];
    if (first < 0x80) {
        *len = first;
        return true;
    }
    std::size_t bytes = first & 0x7F;
    if (bytes == 0 || bytes > 3 || *at + bytes > n)
        return false;
    *len = be_read(std::span(in + *at, bytes));
    *at += bytes;
    return true;
}

// Where the subject name (its whole DER, header included) lies in the first
// n bytes of a certificate: Certificate { TBSCertificate { [0] version?,
// serial, signature, issuer, validity, subject, ... } ... }. False when it
// does not lie within them.
bool der_subject(const unsigned char *der, std::size_t n, std::size_t *at_out,
                 std::size_t *len_out) {
    std::size_t at = 0, len = 0;
    unsigned tag = 0;
    if (!der_header(der, n, &at, &tag, &len) || tag != 0x30)  // Certificate
        return false;
    if (!der_header(der, n, &at, &tag, &len) || tag != 0x30)  // TBSCertificate
        return false;
    for (int field = 0; field < 6; field++) {
        std::size_t start = at;
        if (!der_header(der, n, &at, &tag, &len) || len > n - at)
            return false;
        if (field == 0 && tag != 0xA0)
            field++;  // no version: this is the serial number
        if (field == 5) {
            if (tag != 0x30)
                return false;
            *at_out = start;
            *len_out = at - start + len;
            return true;
        }
        at += len;
    }
    return false;
}

// What a file that is not a regular one is, for the message.
const char *file_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

// The whole of a regular file, NUL-terminated, on the heap. Null with
// *reason the errno of a failure, or -1 and why into error: not a regular
// file, or larger than the limit. Opened without blocking, so that a FIFO
// nobody writes cannot hold the run.
char *read_file(const char *path, std::size_t *size, char *error, int *reason) {
    *reason = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *reason = errno;
        return nullptr;
    }
    struct stat st {};
    char *buf = nullptr;
    if (fstat(fd, &st) != 0) {
        *reason = errno;
    } else if (!S_ISREG(st.st_mode)) {
        *reason = -1;
        (void)std::snprintf(error, NTS_ERROR_SIZE, "not a regular file (%s)", file_kind(st.st_mode));
    } else if (static_cast<std::size_t>(st.st_size) > max_store_size) {
        *reason = -1;
        (void)std::snprintf(error, NTS_ERROR_SIZE, "larger than %zu MiB", max_store_size >> 20);
    } else {
        auto n = static_cast<std::size_t>(st.st_size);
        buf = static_cast<char *>(std::malloc(n + 1));
        std::size_t got = 0;
        while (buf != nullptr && got < n) {
            ssize_t r = read(fd, buf + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        if (buf != nullptr) {
            buf[got] = '\0';
            *size = got;
        } else {
            *reason = ENOMEM;
        }
    }
    close(fd);
    return buf;
}

// Finds every certificate block of t->pem and its subject. A block without
// its END line is passed over and the next one read, as GnuTLS's own
// reader does. False when memory ran out.
bool trust_index(std::size_t size, nts_trust *t) {
    static constexpr const char *begins[] = {"-----BEGIN CERTIFICATE-----",
                                             "-----BEGIN X509 CERTIFICATE-----"};
    // A subject is shorter than its block's base64.
    t->names = static_cast<unsigned char *>(std::malloc(size + 1));
    t->count = 0;
    std::size_t capacity = 0;
    if (t->names == nullptr)
        return false;
    std::size_t used = 0;
    const char *at = t->pem;
    for (;;) {
        const char *begin = std::strstr(at, "-----BEGIN ");
        if (begin == nullptr)
            break;
        const char *body = nullptr;
        for (const char *marker : begins)
            if (std::strncmp(begin, marker, std::strlen(marker)) == 0)
                body = begin + std::strlen(marker);
        at = begin + 1;
        if (body == nullptr)
            continue;  // a block of another kind
        const char *end = std::strstr(body, "-----END ");
        const char *next = std::strstr(body, "-----BEGIN ");
        if (end == nullptr || (next != nullptr && next < end)) {
            if (next == nullptr)
                break;
            at = next;  // no END line: the next block begins before one comes
            continue;
        }
        at = end;
        anchor a{body, static_cast<std::size_t>(end - body), 0, 0};
        // The subject lies within the first few hundred bytes; a certificate
        // with long names needs more of its block.
        unsigned char head[4096];
        std::size_t subject_at = 0;
        bool found = false;
        for (std::size_t want : {std::size_t{512}, sizeof head}) {
            std::size_t n = b64_decode(a.b64, a.b64_len, head, want);
            found = der_subject(head, n, &subject_at, &a.subject_len);
            if (found || n < want)
                break;
        }
        if (!found || used + a.subject_len > size)
            continue;  // not a certificate: GnuTLS would not load it either
        if (t->count == capacity) {
            capacity = capacity == 0 ? 256 : 2 * capacity;
            auto *grown = static_cast<anchor *>(std::realloc(t->anchors, capacity * sizeof(anchor)));
            if (grown == nullptr)
                return false;
            t->anchors = grown;
        }
        std::memcpy(t->names + used, head + subject_at, a.subject_len);
        a.subject_at = used;
        used += a.subject_len;
        t->anchors[t->count++] = a;
    }
    return true;
}

void trust_free(nts_trust *t) {
    std::free(t->pem);
    std::free(t->names);
    std::free(t->anchors);
    std::free(t);
}

nts_trust *trust_open(const char *ca_file, char *error, int *reason) {
    std::size_t size = 0;
    char *pem = read_file(ca_file != nullptr ? ca_file : system_store, &size, error, reason);
    if (pem == nullptr) {
        if (ca_file == nullptr) {
            *reason = 0;
            fail_into(error, "no trusted certificate in the system's store", nullptr);
        }
        return nullptr;
    }
    auto *t = static_cast<nts_trust *>(std::calloc(1, sizeof(nts_trust)));
    if (t == nullptr) {
        std::free(pem);
        fail_into(error, "could not set up TLS", nullptr);
        return nullptr;
    }
    t->pem = pem;
    if (!trust_index(size, t)) {
        trust_free(t);
        fail_into(error, "could not set up TLS", nullptr);
        return nullptr;
    }
    if (t->count > 0)
        return t;
    if (ca_file != nullptr)
        fail_into(error, "no trusted certificate in the file", ca_file);
    else
        fail_into(error, "no trusted certificate in the system's store", nullptr);
    trust_free(t);
    return nullptr;
}

// --- verifying a chain ----------------------------------------------------------

// The presented chain, imported.
struct chain {
    gnutls_x509_crt_t crt[NTS_MAX_CERTS - 1];
    std::size_t count;
};

void chain_free(chain *c) {
    for (std::size_t i = 0; i < c->count; i++)
        gnutls_x509_crt_deinit(c->crt[i]);
    c->count = 0;
}

bool chain_import(chain *c, const gnutls_datum_t *der, std::size_t n) {
    c->count = 0;
    // One place is left for the anchor of the path.
    for (std::size_t i = 0; i < n && c->count + 1 < NTS_MAX_CERTS; i++) {
        if (gnutls_x509_crt_init(&c->crt[c->count]) < 0)
            return false;
        if (gnutls_x509_crt_import(c->crt[c->count], &der[i], GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(c->crt[c->count]);
            return false;
        }
        c->count++;
    }
    return c->count > 0;
}

// The names a chain can need an anchor for: the issuer and the subject of
// each presented certificate (DER).
struct chain_names {
    gnutls_datum_t name[2 * (NTS_MAX_CERTS - 1)];
    std::size_t count;
};

void names_of(const chain *c, chain_names *out) {
    out->count = 0;
    for (std::size_t i = 0; i < c->count; i++) {
        if (gnutls_x509_crt_get_raw_issuer_dn(c->crt[i], &out->name[out->count]) == 0)
            out->count++;
        if (gnutls_x509_crt_get_raw_dn(c->crt[i], &out->name[out->count]) == 0)
            out->count++;
    }
}

void names_free(chain_names *names) {
    for (std::size_t i = 0; i < names->count; i++)
        gnutls_free(names->name[i].data);
    names->count = 0;
}

bool names_hold(const chain_names *names, const unsigned char *name, std::size_t len) {
    for (std::size_t i = 0; i < names->count; i++)
        if (names->name[i].size == len && std::memcmp(names->name[i].data, name, len) == 0)
            return true;
    return false;
}

// The certificate of one block as DER, on the heap (the caller frees
// d->data); false when there is no memory for it.
bool anchor_der(const anchor &a, gnutls_datum_t *d) {
    auto *der = static_cast<unsigned char *>(std::malloc(a.b64_len));
    if (der == nullptr)
        return false;
    *d = {der, static_cast<unsigned>(b64_decode(a.b64, a.b64_len, der, a.b64_len))};
    return true;
}

// Adds the certificate of one block to list.
void add_anchor(gnutls_x509_trust_list_t list, const anchor &a) {
    gnutls_datum_t d{};
    if (!anchor_der(a, &d))
        return;
    (void)gnutls_x509_trust_list_add_trust_mem(list, &d, nullptr, GNUTLS_X509_FMT_DER, 0, 0);
    std::free(d.data);
}

// The anchors a chain can need: those whose subject is the issuer or the
// subject of a presented certificate, the only ones GnuTLS's verification
// looks up (it matches names byte for byte). With select false, all.
bool trust_list_for(const nts_trust *t, const chain *c, bool select,
                    gnutls_x509_trust_list_t *list) {
    if (gnutls_x509_trust_list_init(list, 0) < 0)
        return false;
    chain_names names{};
    names_of(c, &names);
    for (std::size_t i = 0; i < t->count; i++) {
        const anchor &a = t->anchors[i];
        if (!select || names_hold(&names, t->names + a.subject_at, a.subject_len))
            add_anchor(*list, a);
    }
    names_free(&names);
    return true;
}

// The pairs GnuTLS reports as it verifies: a certificate of the chain and
// the one that signs it, kept when the check passed.
struct verified_pair {
    std::size_t cert;     // index in the chain
    int issuer;           // index in the chain, or -1: a trusted certificate
    bool self;            // the issuer is the certificate itself (a pinned one)
    std::int64_t not_before, not_after;  // the issuer's
};
struct pair_log {
    const chain *presented;
    verified_pair pair[4 * NTS_MAX_CERTS];
    std::size_t count;
};
// GnuTLS's callback has no argument of ours: the verification of this thread.
thread_local pair_log *collecting = nullptr;

int chain_index(const chain *c, gnutls_x509_crt_t crt) {
    for (std::size_t i = 0; i < c->count; i++)
        if (gnutls_x509_crt_equals(c->crt[i], crt))
            return static_cast<int>(i);
    return -1;
}

int collect_pair(gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer, gnutls_x509_crl_t,
                 unsigned status) {
    pair_log *log = collecting;
    if (log == nullptr || status != 0 || cert == nullptr || issuer == nullptr ||
        log->count == sizeof log->pair / sizeof log->pair[0])
        return 0;
    int at = chain_index(log->presented, cert);
    if (at < 0)
        return 0;
    verified_pair &p = log->pair[log->count++];
    p.cert = static_cast<std::size_t>(at);
    p.issuer = chain_index(log->presented, issuer);
    p.self = gnutls_x509_crt_equals(cert, issuer) != 0;
    p.not_before = gnutls_x509_crt_get_activation_time(issuer);
    p.not_after = gnutls_x509_crt_get_expiration_time(issuer);
    return 0;
}

// The last passed check of certificate i, or null.
const verified_pair *pair_of(const pair_log *log, std::size_t i) {
    for (std::size_t k = log->count; k > 0; k--)
        if (log->pair[k - 1].cert == i)
            return &log->pair[k - 1];
    return nullptr;
}

// True when crt is itself one of the anchors (a pinned certificate, or a
// root the server sends along).
bool is_anchor(const nts_trust *t, gnutls_x509_crt_t crt) {
    gnutls_datum_t subject{};
    if (gnutls_x509_crt_get_raw_dn(crt, &subject) < 0)
        return false;
    bool found = false;
    for (std::size_t i = 0; i < t->count && !found; i++) {
        const anchor &a = t->anchors[i];
        if (a.subject_len != subject.size ||
            std::memcmp(t->names + a.subject_at, subject.data, subject.size) != 0)
            continue;
        gnutls_datum_t d{};
        if (!anchor_der(a, &d))
            continue;
        found = gnutls_x509_crt_equals2(crt, &d) != 0;
        std::free(d.data);
    }
    gnutls_free(subject.data);
    return found;
}

void path_add(nts_path *out, std::int64_t not_before, std::int64_t not_after) {
    out->not_before[out->certs] = not_before;
    out->not_after[out->certs] = not_after;
    out->certs++;
}

// The verified path from the leaf up, walked through the passed checks:
// the presented certificates on it and then the anchor, the trusted
// certificate that signs (or is) the last of them. Presented certificates
// off the path neither help nor hurt.
bool path_from(const pair_log *log, const chain *c, const nts_trust *t, nts_path *out) {
    out->server_certs = 0;
    out->certs = 0;
    bool on_path[NTS_MAX_CERTS] = {};
    std::size_t cur = 0;
    for (;;) {
        gnutls_x509_crt_t crt = c->crt[cur];
        const verified_pair *p = pair_of(log, cur);
        if (p == nullptr) {
            // A presented certificate that is itself trusted ends the path as
            // its anchor; a pinned leaf is both.
            if (!is_anchor(t, crt))
                return false;
            if (out->certs == 0)
                path_add(out, gnutls_x509_crt_get_activation_time(crt),
                         gnutls_x509_crt_get_expiration_time(crt));
            out->server_certs = out->certs;
            path_add(out, gnutls_x509_crt_get_activation_time(crt),
                     gnutls_x509_crt_get_expiration_time(crt));
            return true;
        }
        on_path[cur] = true;
        path_add(out, gnutls_x509_crt_get_activation_time(crt),
                 gnutls_x509_crt_get_expiration_time(crt));
        if (!p->self && p->issuer >= 0 && !on_path[p->issuer]) {
            cur = static_cast<std::size_t>(p->issuer);
            continue;
        }
        out->server_certs = out->certs;
        path_add(out, p->not_before, p->not_after);
        return true;
    }
}

// Verifies the presented chain (the leaf first) for name or ip and the TLS
// server purpose, dates aside, and fills *path. 0, or -1 with error.
int verify_chain(const nts_trust *t, const gnutls_datum_t *der, std::size_t n, const char *name,
                 const unsigned char *ip, std::size_t ip_len, bool select, nts_path *path,
                 char *error) {
    chain c{};
    if (n == 0)
        return fail_into(error, "the server presented no certificate", nullptr);
    if (!chain_import(&c, der, n)) {
        chain_free(&c);
        return fail_into(error, "the server's certificate could not be read", nullptr);
    }
    gnutls_x509_trust_list_t list = nullptr;
    if (!trust_list_for(t, &c, select, &list)) {
        chain_free(&c);
        return fail_into(error, "could not set up TLS", nullptr);
    }
    gnutls_typed_vdata_st check[2] = {};
    if (ip != nullptr) {
        check[0].type = GNUTLS_DT_IP_ADDRESS;
        check[0].data = const_cast<unsigned char *>(ip);
        check[0].size = static_cast<unsigned>(ip_len);
    } else {
        check[0].type = GNUTLS_DT_DNS_HOSTNAME;
        check[0].data = reinterpret_cast<unsigned char *>(const_cast<char *>(name));
    }
    // RFC 5280, section 4.2.1.12: a certificate with an extended key usage
    // must allow a TLS server; one without any is acceptable.
    check[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    check[1].data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_SERVER));
    pair_log log{};
    log.presented = &c;
    collecting = &log;
    unsigned status = 0;
    int r = gnutls_x509_trust_list_verify_crt2(
        list, c.crt, static_cast<unsigned>(c.count), check, 2,
        GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS, &status,
        collect_pair);
    collecting = nullptr;
    int result = 0;
    if (r < 0 || status != 0) {
        gnutls_datum_t text{};
        if (r >= 0 && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text,
                                                                   0) == 0) {
            result = fail_into(error, "the server's certificate was refused",
                               reinterpret_cast<const char *>(text.data));
            gnutls_free(text.data);
        } else {
            result = fail_into(error, "the server's certificate was refused", nullptr);
        }
    } else if (!path_from(&log, &c, t, path)) {
        result = fail_into(error, "the verified path has no trust anchor", nullptr);
    }
    gnutls_x509_trust_list_deinit(list, 1);
    chain_free(&c);
    return result;
}

int verify(const nts_trust *t, const unsigned char *const *certs, const size_t *lens, size_t n,
           const char *name, const unsigned char *ip, size_t ip_len, int select_anchors,
           nts_path *path, char *error) {
    gnutls_datum_t der[NTS_MAX_CERTS];
    if (n > NTS_MAX_CERTS)
        n = NTS_MAX_CERTS;
    for (std::size_t i = 0; i < n; i++)
        der[i] = {const_cast<unsigned char *>(certs[i]), static_cast<unsigned>(lens[i])};
    return verify_chain(t, der, n, name, ip, ip_len, select_anchors != 0, path, error);
}

// --- the key exchange -----------------------------------------------------------

// Waits for the direction GnuTLS wants until the deadline, or the run's
// stop time once one is set. False on time-out.
bool wait_for_tls(nts_ke_exchange *x, gnutls_session_t session) {
    for (;;) {
        std::int64_t stop = x->stop_at != nullptr ? __atomic_load_n(x->stop_at, __ATOMIC_ACQUIRE) : -1;
        std::int64_t end = stop >= 0 && stop < x->deadline_ms ? stop : x->deadline_ms;
        std::int64_t left = end - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p[2] = {{x->sock, static_cast<short>(gnutls_record_get_direction(session) ? POLLOUT
                                                                                           : POLLIN),
                        0},
                       {x->stop_fd, POLLIN, 0}};
        nfds_t n = stop < 0 && x->stop_fd >= 0 ? 2 : 1;
        int r = poll(p, n, static_cast<int>(left));
        if (r > 0 && p[0].revents != 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

int handshake(nts_ke_exchange *x, gnutls_session_t session) {
    int r;
    while ((r = gnutls_handshake(session)) < 0) {
        if (r == GNUTLS_E_FATAL_ALERT_RECEIVED)
            return fail(x, "TLS handshake failed: the server sent the alert",
                        gnutls_alert_get_name(gnutls_alert_get(session)));
        if (gnutls_error_is_fatal(r))
            return fail(x, "TLS handshake failed", gnutls_strerror(r));
        if (!wait_for_tls(x, session))
            return timed_out(x);
    }
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(session, &chosen) < 0 ||
        chosen.size != sizeof alpn - 1 || std::memcmp(chosen.data, alpn, chosen.size) != 0)
        return fail(x, "the server did not agree to ntske/1", nullptr);
    // The chain and the name, before anything is sent on this session.
    unsigned count = 0;
    const gnutls_datum_t *peers = gnutls_certificate_get_peers(session, &count);
    return verify_chain(x->trust, peers, peers != nullptr ? count : 0, x->name, x->ip, x->ip_len,
                        true, &x->path, x->error);
}

int send_request(nts_ke_exchange *x, gnutls_session_t session) {
    std::size_t sent = 0;
    while (sent < x->request_len) {
        ssize_t w = gnutls_record_send(session, x->request + sent, x->request_len - sent);
        if (w > 0) {
            sent += static_cast<std::size_t>(w);
        } else if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) {
            if (!wait_for_tls(x, session))
                return timed_out(x);
        } else {
            return fail(x, "could not send the request", gnutls_strerror(static_cast<int>(w)));
        }
    }
    return 0;
}

// Reads until End of Message: the server closes later, and waiting for that
// would cost as much as the whole exchange.
int read_response(nts_ke_exchange *x, gnutls_session_t session) {
    x->response_len = 0;
    for (;;) {
        std::size_t whole = nts_ke_message_length(std::span(x->response, x->response_len));
        if (whole != 0) {
            x->response_len = whole;
            return 0;
        }
        if (x->response_len == sizeof x->response)
            return fail(x, "the response is longer than 65536 bytes", nullptr);
        ssize_t got = gnutls_record_recv(session, x->response + x->response_len,
                                         sizeof x->response - x->response_len);
        if (got > 0) {
            x->response_len += static_cast<std::size_t>(got);
        } else if (got == 0 || got == GNUTLS_E_PREMATURE_TERMINATION) {
            return fail(x, "the server closed the connection before End of Message", nullptr);
        } else if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
            if (!wait_for_tls(x, session))
                return timed_out(x);
        } else if (gnutls_error_is_fatal(static_cast<int>(got))) {
            return fail(x, "could not read the response", gnutls_strerror(static_cast<int>(got)));
        }
    }
}

int export_keys(nts_ke_exchange *x, gnutls_session_t session) {
    for (int i = 0; i < 2; i++)
        if (gnutls_prf_rfc5705(session, sizeof exporter_label - 1, exporter_label,
                               sizeof exporter_context[i],
                               reinterpret_cast<const char *>(exporter_context[i]), NTS_KEY_SIZE,
                               reinterpret_cast<char *>(i == 0 ? x->c2s : x->s2c)) < 0)
            return fail(x, "could not export the keys", nullptr);
    return 0;
}

// A TLS 1.3 client session with ALPN ntske/1 and the name as SNI. False
// when it cannot be set up.
bool session_setup(nts_ke_exchange *x, gnutls_session_t session,
                   gnutls_certificate_credentials_t cred) {
    const char *err_pos = nullptr;
    const gnutls_datum_t proto{reinterpret_cast<unsigned char *>(const_cast<char *>(alpn)),
                               sizeof alpn - 1};
    if (gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", &err_pos) < 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) < 0 ||
        gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY) < 0 ||
        (x->ip == nullptr &&
         gnutls_server_name_set(session, GNUTLS_NAME_DNS, x->name, std::strlen(x->name)) < 0))
        return false;
    gnutls_transport_set_int(session, x->sock);
    gnutls_handshake_set_timeout(session, 0);
    return true;
}

int key_exchange(nts_ke_exchange *x) {
    x->error[0] = '\0';
    x->path.certs = 0;
    x->path.server_certs = 0;
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    int result = -1;
    // The chain is verified after the handshake, against the anchors of the
    // run; these credentials hold none.
    if (gnutls_certificate_allocate_credentials(&cred) < 0 ||
        gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0 ||
        !session_setup(x, session, cred))
        fail(x, "could not set up TLS", nullptr);
    else if ((result = handshake(x, session)) == 0 && (result = send_request(x, session)) == 0 &&
             (result = read_response(x, session)) == 0)
        result = export_keys(x, session);
    if (session != nullptr)
        gnutls_deinit(session);
    if (cred != nullptr)
        gnutls_certificate_free_credentials(cred);
    return result;
}

const nts_module module = {NTS_MODULE_ABI, trust_open, key_exchange, verify};

}  // namespace

extern "C" __attribute__((visibility("default"))) const nts_module *horal_nts_module(void) {
    return &module;
}
