/* floor_nts.c: the least an NTS query can do, as a yardstick: one TLS 1.3
 * handshake with ALPN ntske/1 to port 4460 of the address given (default
 * 127.0.0.1), the key-establishment records, the key export, one NTPv4
 * request with a cookie and an authenticator, one reply decrypted, the
 * offset printed. No certificate, record or reply is checked. Links GnuTLS. */
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "floor.h"

/* Writes one extension field at `at`: type and length, both big-endian, then the value. The length
   counts its own 4-byte header, so the 32-byte uid is stored as 36. The result points just past
   the field, which lets main chain calls and measure the packet as at - q. */
static unsigned char *field(unsigned char *at, unsigned type, const unsigned char *value,
                            unsigned len) {
    at[0] = (unsigned char)(type >> 8), at[1] = (unsigned char)type;
    at[2] = (unsigned char)((len + 4) >> 8), at[3] = (unsigned char)(len + 4);
    if (value != NULL)
        memcpy(at + 4, value, len);
    return at + 4 + len;
}

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(4460)};
    inet_pton(AF_INET, host, &a.sin_addr);
    int tcp = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    /* Sends small writes at once instead of holding them back for an acknowledgement, which would
       add to the time measured. */
    setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(tcp, (struct sockaddr *)&a, sizeof a) != 0)
        return 1;
    gnutls_certificate_credentials_t cred;
    gnutls_session_t s;
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_init(&s, GNUTLS_CLIENT);
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", NULL);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_datum_t alpn = {(unsigned char *)"ntske/1", 7};
    gnutls_alpn_set_protocols(s, &alpn, 1, 0);
    gnutls_transport_set_int(s, tcp);
    if (gnutls_handshake(s) < 0)
        return 1;
    static const unsigned char request[] = {0x80, 1, 0, 2, 0, 0, 0x80, 4, 0, 2, 0, 15, 0x80, 0, 0, 0};
    gnutls_record_send(s, request, sizeof request);
    unsigned char ke[8192];
    size_t got = 0;
    const unsigned char *cookie = NULL;
    unsigned cookie_len = 0;
    for (int done = 0; !done;) {
        ssize_t n = gnutls_record_recv(s, ke + got, sizeof ke - got);
        if (n <= 0)
            return 1;
        got += (size_t)n;
        /* Parsing restarts at the first record after every receive, because one record may arrive
           split over several reads. Bytes are only appended to ke, so a cookie pointer found
           earlier stays good. */
        for (size_t at = 0; at + 4 <= got;) {
            /* The mask drops the top bit, the critical flag: 80 04 00 02 reads as type 4 with a
               2-byte body. */
            unsigned type = (ke[at] << 8 | ke[at + 1]) & 0x7FFF, len = ke[at + 2] << 8 | ke[at + 3];
            if (at + 4 + len > got)
                break;
            if (type == 5 && cookie == NULL)
                cookie = ke + at + 4, cookie_len = len;
            if (type == 0)
                done = 1;
            at += 4 + len;
        }
    }
    unsigned char c2s[32], s2c[32];
    /* The context holds zero bytes, so its length, 5, is passed explicitly. The two exports differ
       only in its last byte: 0 for client to server, 1 for server to client. */
    gnutls_prf_rfc5705(s, 30, "EXPORTER-network-time-security", 5, "\0\0\0\x0f\0", 32, (char *)c2s);
    gnutls_prf_rfc5705(s, 30, "EXPORTER-network-time-security", 5, "\0\0\0\x0f\1", 32, (char *)s2c);
    close(tcp);

    unsigned char q[1280] = {0x23}, uid[32], nonce[16], r[1280];
    getrandom(uid, sizeof uid, 0);
    getrandom(nonce, sizeof nonce, 0);
    double t1 = now();
    /* 32.32 fixed point, the inverse of stamp(): half a second becomes 0x80000000 in the low word. */
    uint64_t f = (uint64_t)(t1 * 4294967296.0);
    for (int i = 0; i < 8; i++)
        q[40 + i] = (unsigned char)(f >> (56 - 8 * i));
    unsigned char *at = field(q + 48, 0x0104, uid, 32);
    at = field(at, 0x0204, cookie, cookie_len);  /* chronyd's are a multiple of 4 bytes */
    gnutls_datum_t key = {c2s, 32};
    gnutls_aead_cipher_hd_t h;
    gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_SIV, &key);
    unsigned char tag[16];
    size_t tag_len = sizeof tag;
    /* With no plaintext the output is just the 16-byte tag. It covers everything written so far,
       so this must run before the authenticator is appended. */
    gnutls_aead_cipher_encrypt(h, nonce, 16, q, (size_t)(at - q), 16, NULL, 0, tag, &tag_len);
    unsigned char auth[36] = {0, 16, 0, 16};
    memcpy(auth + 4, nonce, 16);
    memcpy(auth + 20, tag, 16);
    at = field(at, 0x0404, auth, sizeof auth);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    /* Same address as the key exchange; only the port changes. */
    a.sin_port = htons(123);
    sendto(udp, q, (size_t)(at - q), 0, (struct sockaddr *)&a, sizeof a);
    ssize_t n = recv(udp, r, sizeof r, 0);
    /* Taken before decrypting, so the cipher's time stays out of the offset. */
    double t4 = now();
    if (n < 48)
        return 1;
    /* The Authenticator follows the echoed identifier; its plaintext is the new cookies. */
    size_t ad = 48 + 36;
    unsigned nonce_len = r[ad + 4] << 8 | r[ad + 5], sealed_len = r[ad + 6] << 8 | r[ad + 7];
    unsigned char plain[1280];
    size_t plain_len = sizeof plain;
    gnutls_datum_t key2 = {s2c, 32};
    gnutls_aead_cipher_hd_t h2;
    gnutls_aead_cipher_init(&h2, GNUTLS_CIPHER_AES_128_SIV, &key2);
    /* The ciphertext starts after the nonce padded to 4 bytes: 16 stays 16, 17 becomes 20. */
    gnutls_aead_cipher_decrypt(h2, r + ad + 8, nonce_len, r, ad, 16,
                               r + ad + 8 + ((nonce_len + 3) & ~3u), sealed_len, plain, &plain_len);
    /* Equal delays each way cancel: sent at 100, stamped 105 and 105, received at 102 gives (5 +
       3) / 2 = 4. */
    printf("offset %.6f\n", ((stamp(r + 32) - t1) + (stamp(r + 40) - t4)) / 2);
    return 0;
}
