// ntstls.cpp: horal-nts.so, the NTS work that needs GnuTLS: the NTS-KE TLS
// 1.3 session with its certificate checks and key export, and AES-SIV-CMAC.
// Relies on GnuTLS and poll; opened by the program only for --nts.
#include "nts/ntsmodule.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr char alpn[] = "ntske/1";
constexpr char exporter_label[] = "EXPORTER-network-time-security";
// Protocol NTPv4 (0), AEAD_AES_SIV_CMAC_256 (15), then 0 for C2S, 1 for S2C.
constexpr unsigned char exporter_context[2][5] = {{0, 0, 0, 15, 0}, {0, 0, 0, 15, 1}};

std::int64_t monotonic_ms() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int fail(nts_ke_exchange *x, const char *what, const char *detail) {
    int n = std::snprintf(x->error, sizeof x->error, "%s%s%s", what, detail ? ": " : "",
                          detail ? detail : "");
    // GnuTLS's texts end in a space.
    for (std::size_t end = n > 0 ? std::strlen(x->error) : 0;
         end > 0 && (x->error[end - 1] == ' ' || x->error[end - 1] == '\n'); end--)
        x->error[end - 1] = '\0';
    return -1;
}

// Waits for the direction GnuTLS wants until the deadline. False on time-out.
bool wait_for_tls(gnutls_session_t session, int sock, std::int64_t deadline) {
    for (;;) {
        std::int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{sock, static_cast<short>(gnutls_record_get_direction(session) ? POLLOUT : POLLIN),
                 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// The length of the records up to and including End of Message in buf, or
// 0 while it has not arrived whole.
std::size_t end_of_message(const unsigned char *buf, std::size_t n) {
    std::size_t at = 0;
    while (at + 4 <= n) {
        unsigned type = (unsigned{buf[at]} << 8 | buf[at + 1]) & 0x7FFF;
        std::size_t body = unsigned{buf[at + 2]} << 8 | buf[at + 3];
        if (at + 4 + body > n)
            return 0;
        at += 4 + body;
        if (type == 0)
            return at;
    }
    return 0;
}

// The validity periods of the peer's chain and of the anchor it chains to.
void collect_validity(gnutls_session_t session, gnutls_certificate_credentials_t cred,
                      nts_ke_exchange *x) {
    unsigned count = 0;
    const gnutls_datum_t *peers = gnutls_certificate_get_peers(session, &count);
    gnutls_x509_crt_t last = nullptr;
    for (unsigned i = 0; i < count && x->certs + 1 < NTS_MAX_CERTS; i++) {
        gnutls_x509_crt_t crt;
        if (gnutls_x509_crt_init(&crt) < 0)
            continue;
        if (gnutls_x509_crt_import(crt, &peers[i], GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(crt);
            continue;
        }
        x->not_before[x->certs] = gnutls_x509_crt_get_activation_time(crt);
        x->not_after[x->certs] = gnutls_x509_crt_get_expiration_time(crt);
        x->certs++;
        x->chain_certs = x->certs;
        if (last != nullptr)
            gnutls_x509_crt_deinit(last);
        last = crt;
    }
    if (last == nullptr)
        return;
    gnutls_x509_crt_t anchor = nullptr;
    if (gnutls_certificate_get_issuer(cred, last, &anchor, GNUTLS_TL_GET_COPY) == 0) {
        x->not_before[x->certs] = gnutls_x509_crt_get_activation_time(anchor);
        x->not_after[x->certs] = gnutls_x509_crt_get_expiration_time(anchor);
        x->certs++;
        gnutls_x509_crt_deinit(anchor);
    }
    gnutls_x509_crt_deinit(last);
}

int key_exchange_in(nts_ke_exchange *x, gnutls_session_t session,
                    gnutls_certificate_credentials_t cred) {
    int r;
    while ((r = gnutls_handshake(session)) < 0) {
        if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            gnutls_datum_t text{};
            unsigned status = gnutls_session_get_verify_cert_status(session);
            gnutls_certificate_type_t type = gnutls_certificate_type_get(session);
            if (gnutls_certificate_verification_status_print(status, type, &text, 0) == 0) {
                fail(x, "the server's certificate was refused",
                     reinterpret_cast<const char *>(text.data));
                gnutls_free(text.data);
                return -1;
            }
            return fail(x, "the server's certificate was refused", nullptr);
        }
        if (r == GNUTLS_E_FATAL_ALERT_RECEIVED)
            return fail(x, "TLS handshake failed: the server sent the alert",
                        gnutls_alert_get_name(gnutls_alert_get(session)));
        if (gnutls_error_is_fatal(r))
            return fail(x, "TLS handshake failed", gnutls_strerror(r));
        if (!wait_for_tls(session, x->sock, x->deadline_ms))
            return fail(x, "timed out", nullptr);
    }
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(session, &chosen) < 0 ||
        chosen.size != sizeof alpn - 1 || std::memcmp(chosen.data, alpn, chosen.size) != 0)
        return fail(x, "the server did not agree to ntske/1", nullptr);
    collect_validity(session, cred, x);

    std::size_t sent = 0;
    while (sent < x->request_len) {
        ssize_t w = gnutls_record_send(session, x->request + sent, x->request_len - sent);
        if (w > 0) {
            sent += static_cast<std::size_t>(w);
        } else if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) {
            if (!wait_for_tls(session, x->sock, x->deadline_ms))
                return fail(x, "timed out", nullptr);
        } else {
            return fail(x, "could not send the request", gnutls_strerror(static_cast<int>(w)));
        }
    }

    // Read until End of Message: the server closes later, and waiting for
    // that would cost as much as the whole exchange.
    x->response_len = 0;
    for (;;) {
        std::size_t whole = end_of_message(x->response, x->response_len);
        if (whole != 0) {
            x->response_len = whole;
            break;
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
            if (!wait_for_tls(session, x->sock, x->deadline_ms))
                return fail(x, "timed out", nullptr);
        } else if (gnutls_error_is_fatal(static_cast<int>(got))) {
            return fail(x, "could not read the response", gnutls_strerror(static_cast<int>(got)));
        }
    }

    for (int i = 0; i < 2; i++)
        if (gnutls_prf_rfc5705(session, sizeof exporter_label - 1, exporter_label,
                               sizeof exporter_context[i],
                               reinterpret_cast<const char *>(exporter_context[i]), NTS_KEY_SIZE,
                               reinterpret_cast<char *>(i == 0 ? x->c2s : x->s2c)) < 0)
            return fail(x, "could not export the keys", nullptr);
    return 0;
}

int key_exchange(nts_ke_exchange *x) {
    x->certs = 0;
    x->chain_certs = 0;
    x->error[0] = '\0';
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    int result = -1;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
        return fail(x, "could not set up TLS", nullptr);
    int loaded = x->ca_file != nullptr
                     ? gnutls_certificate_set_x509_trust_file(cred, x->ca_file, GNUTLS_X509_FMT_PEM)
                     : gnutls_certificate_set_x509_system_trust(cred);
    if (loaded <= 0) {
        fail(x, x->ca_file != nullptr ? "no trusted certificate in the file" :
                                        "no trusted certificate in the system's store",
             x->ca_file);
    } else if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) {
        fail(x, "could not set up TLS", nullptr);
    } else {
        // TLS 1.3 only; the chain and the name are verified in full during the
        // handshake, the validity periods afterwards against the server's time.
        const char *err_pos = nullptr;
        const gnutls_datum_t proto{reinterpret_cast<unsigned char *>(const_cast<char *>(alpn)),
                                   sizeof alpn - 1};
        gnutls_typed_vdata_st check{};
        if (x->ip != nullptr) {
            check.type = GNUTLS_DT_IP_ADDRESS;
            check.data = const_cast<unsigned char *>(x->ip);
            check.size = static_cast<unsigned>(x->ip_len);
        } else {
            check.type = GNUTLS_DT_DNS_HOSTNAME;
            check.data = reinterpret_cast<unsigned char *>(const_cast<char *>(x->name));
            check.size = 0;
        }
        if (gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", &err_pos) < 0 ||
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) < 0 ||
            gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY) < 0 ||
            (x->ip == nullptr &&
             gnutls_server_name_set(session, GNUTLS_NAME_DNS, x->name, std::strlen(x->name)) < 0)) {
            fail(x, "could not set up TLS", nullptr);
        } else {
            gnutls_session_set_verify_cert2(session, &check, 1,
                                            GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                                                GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS);
            gnutls_transport_set_int(session, x->sock);
            gnutls_handshake_set_timeout(session, 0);
            result = key_exchange_in(x, session, cred);
        }
    }
    if (session != nullptr)
        gnutls_deinit(session);
    gnutls_certificate_free_credentials(cred);
    return result;
}

int siv(bool sealing, const unsigned char *key, const unsigned char *nonce, std::size_t nonce_len,
        const unsigned char *ad, std::size_t ad_len, const unsigned char *in, std::size_t in_len,
        unsigned char *out) {
    if (nonce_len < 16)
        return -1;  // the cipher aborts the process on an empty nonce
    gnutls_datum_t k{const_cast<unsigned char *>(key), NTS_KEY_SIZE};
    gnutls_aead_cipher_hd_t h = nullptr;
    if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_SIV, &k) < 0)
        return -1;
    std::size_t out_len = sealing ? in_len + NTS_TAG_SIZE : in_len - NTS_TAG_SIZE;
    int r = sealing ? gnutls_aead_cipher_encrypt(h, nonce, nonce_len, ad, ad_len, NTS_TAG_SIZE, in,
                                                 in_len, out, &out_len)
                    : gnutls_aead_cipher_decrypt(h, nonce, nonce_len, ad, ad_len, NTS_TAG_SIZE,
                                                 in, in_len, out, &out_len);
    gnutls_aead_cipher_deinit(h);
    return r < 0 ? -1 : 0;
}

int seal(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
         const unsigned char *ad, size_t ad_len, const unsigned char *plain, size_t plain_len,
         unsigned char *out) {
    return siv(true, key, nonce, nonce_len, ad, ad_len, plain, plain_len, out);
}

int open_sealed(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
                const unsigned char *ad, size_t ad_len, const unsigned char *sealed,
                size_t sealed_len, unsigned char *plain) {
    if (sealed_len < NTS_TAG_SIZE)
        return -1;
    return siv(false, key, nonce, nonce_len, ad, ad_len, sealed, sealed_len, plain);
}

const nts_module module = {NTS_MODULE_ABI, key_exchange, seal, open_sealed};

}  // namespace

extern "C" __attribute__((visibility("default"))) const nts_module *horal_nts_module(void) {
    return &module;
}
