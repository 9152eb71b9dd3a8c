// NTS without TLS: the NTS-KE records, the extension fields of requests and
// replies, the cookies they carry, and the sampling loop in the NTS envelope
// with key establishments made up in-process.
#include "fake_clock.h"
#include "fake_server.h"
#include "nts/nts.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Two 16-bit fields, then body: an NTS-KE record or an extension field.
bytes framed(unsigned first, unsigned second, const bytes &body) {
    bytes r(4 + body.size());
    r[0] = static_cast<unsigned char>(first >> 8);
    r[1] = static_cast<unsigned char>(first);
    r[2] = static_cast<unsigned char>(second >> 8);
    r[3] = static_cast<unsigned char>(second);
    std::copy(body.begin(), body.end(), r.begin() + 4);
    return r;
}

// One NTS-KE record: critical bit, type, body.
bytes record(bool critical, unsigned type, const bytes &body) {
    return framed((critical ? 0x8000 : 0) | type, static_cast<unsigned>(body.size()), body);
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes next_ntpv4 = record(true, 1, {0, 0});
const bytes aead_siv = record(false, 4, {0, 15});
const bytes cookie_a = record(false, 5, bytes(100, 0xA5));
const bytes end_of_message = record(true, 0, {});

TEST(NtsKeRequest, NextProtocolAeadEnd) {
    auto request = nts_ke_request();
    EXPECT_EQ((bytes{0x80, 1, 0, 2, 0, 0,      // Next Protocol: NTPv4
                     0x80, 4, 0, 2, 0, 15,     // AEAD: AES-SIV-CMAC-256
                     0x80, 0, 0, 0}),          // End of Message
              bytes(request.begin(), request.end()));
}

TEST(NtsKeParse, ValidResponsesInAnyOrder) {
    nts_ke_result r{};
    bytes server = record(true, 6, {'n', 't', 'p', '.', 'x'});
    bytes port = record(true, 7, {0x12, 0x34});
    bytes unknown = record(false, 0x4000, {1, 2, 3});  // not critical: ignored
    os_failure why;
    ASSERT_TRUE(nts_ke_parse(cat({cookie_a, aead_siv, unknown, server, next_ntpv4, port,
                                  cookie_a, end_of_message}),
                             &r, &why));
    EXPECT_EQ(2u, r.cookies.count);
    std::span<const unsigned char> c = nts_pool_cookie(&r.cookies, 0);
    EXPECT_EQ(bytes(100, 0xA5), bytes(c.begin(), c.end()));
    EXPECT_STREQ("ntp.x", r.server.data());
    EXPECT_EQ(0x1234, r.port);
    // Nine cookies: the pool keeps eight. After End of Message nothing is read.
    bytes many = cat({next_ntpv4, aead_siv});
    for (int i = 0; i < 9; i++)
        many = cat({many, cookie_a});
    ASSERT_TRUE(nts_ke_parse(cat({many, end_of_message, bytes{0xFF}}), &r, &why));
    EXPECT_EQ(8u, r.cookies.count);
    EXPECT_EQ(0, r.port);
    EXPECT_STREQ("", r.server.data());
}

TEST(NtsKeParse, Refusals) {
    const struct { const char *name; bytes in; std::string why; } cases[] = {
        {"error record", cat({record(true, 2, {0, 1}), end_of_message}), "the server sent Error 1"},
        {"warning record", cat({next_ntpv4, aead_siv, cookie_a, record(true, 3, {0, 7}), end_of_message}),
         "the server sent Warning 7"},
        {"unknown critical", cat({next_ntpv4, record(true, 99, {}), end_of_message}),
         "an unknown critical record 99"},
        {"no next protocol", cat({aead_siv, cookie_a, end_of_message}), "no Next Protocol record"},
        {"two next protocols", cat({next_ntpv4, next_ntpv4, end_of_message}),
         "more than one Next Protocol record"},
        {"no protocol chosen", cat({record(true, 1, {}), end_of_message}), "the server chose no NTPv4"},
        {"another protocol", cat({record(true, 1, {0x80, 0}), end_of_message}),
         "the server chose no NTPv4"},
        {"no aead", cat({next_ntpv4, cookie_a, end_of_message}), "no AEAD record"},
        {"two aeads", cat({next_ntpv4, aead_siv, aead_siv, end_of_message}), "more than one AEAD record"},
        {"another aead", cat({next_ntpv4, record(false, 4, {0, 17}), end_of_message}),
         "the server chose no AEAD_AES_SIV_CMAC_256"},
        {"no cookie", cat({next_ntpv4, aead_siv, end_of_message}), "no cookie"},
        {"empty cookie", cat({next_ntpv4, aead_siv, record(false, 5, {}), end_of_message}),
         "an empty cookie"},
        {"cookie of 1025 bytes", cat({next_ntpv4, aead_siv, record(false, 5, bytes(1025, 1)), end_of_message}),
         "a cookie longer than 1024 bytes"},
        {"record past the end", cat({next_ntpv4, aead_siv, cookie_a, bytes{0x80, 0, 0, 9}}),
         "a record is longer than the response"},
        {"no end of message", cat({next_ntpv4, aead_siv, cookie_a}), "the response ends inside a record"},
        {"half a header", bytes{0x80}, "the response ends inside a record"},
        {"empty", bytes{}, "the response ends inside a record"},
        {"port 0", cat({next_ntpv4, aead_siv, cookie_a, record(true, 7, {0, 0}), end_of_message}),
         "a malformed Port record"},
        {"server with a space", cat({next_ntpv4, aead_siv, cookie_a, record(true, 6, {'a', ' '}), end_of_message}),
         "a malformed Server record"},
    };
    for (const auto &c : cases) {
        nts_ke_result r{};
        os_failure why{};
        bool accepted = nts_ke_parse(c.in, &r, &why);
        EXPECT_EQ("NTS-KE: " + c.why, accepted ? "accepted" : why.text.data()) << c.name;
        EXPECT_EQ(-1, why.reason) << c.name;
    }
    // A cookie of exactly 1024 bytes is fine.
    nts_ke_result r{};
    os_failure why;
    EXPECT_TRUE(nts_ke_parse(cat({next_ntpv4, aead_siv, record(false, 5, bytes(1024, 1)),
                                  end_of_message}),
                             &r, &why));
}

// A module whose seal writes a recognisable tag, for the layout of requests.
int fake_seal(const unsigned char *, const unsigned char *, size_t, const unsigned char *,
              size_t ad_len, const unsigned char *, size_t, unsigned char *out) {
    std::memset(out, static_cast<int>(ad_len & 0xFF), NTS_TAG_SIZE);
    return 0;
}
const nts_aead fake_module = {NTS_AEAD_ABI, fake_seal, nullptr, nullptr, nullptr, nullptr};

TEST(NtsRequest, FieldsInOrderAndTheirLengths) {
    std::array<unsigned char, 48> header{};
    header[0] = 0x23;
    nts_uid uid;
    uid.fill(0x11);
    bytes cookie(101, 0xC0);  // padded to 104
    unsigned char nonce[16];
    std::memset(nonce, 0x22, sizeof nonce);
    unsigned char key[32] = {};
    static std::array<unsigned char, nts_max_request> out;
    bytes q(out.begin(),
            out.begin() + static_cast<long>(
                              nts_build_request(header, uid, cookie, 2, nonce, &fake_module, key, out)));
    std::size_t ad = 48 + 36 + 3 * 108;
    ASSERT_EQ(ad + 40, q.size());
    EXPECT_EQ(0x23, q[0]);
    EXPECT_EQ((bytes{0x01, 0x04, 0, 36}), bytes(q.begin() + 48, q.begin() + 52));   // Unique Identifier
    EXPECT_EQ((bytes{0x02, 0x04, 0, 108}), bytes(q.begin() + 84, q.begin() + 88));  // NTS Cookie
    EXPECT_EQ(0xC0, q[88 + 100]);
    EXPECT_EQ(0, q[88 + 101]);                                                      // padding
    EXPECT_EQ((bytes{0x03, 0x04, 0, 108}), bytes(q.begin() + 192, q.begin() + 196));  // placeholder
    EXPECT_EQ(bytes(104, 0), bytes(q.begin() + 196, q.begin() + 300));
    EXPECT_EQ((bytes{0x04, 0x04, 0, 40, 0, 16, 0, 16}), bytes(q.begin() + ad, q.begin() + ad + 8));
    EXPECT_EQ(bytes(16, 0x22), bytes(q.begin() + ad + 8, q.begin() + ad + 24));
    EXPECT_EQ(bytes(16, ad & 0xFF), bytes(q.begin() + ad + 24, q.end()));  // sealed over what precedes

    // The reply parser finds the same fields again.
    nts_reply_view v{};
    ASSERT_TRUE(nts_reply_parse(q, &v));
    ASSERT_NE(nullptr, v.uid);
    EXPECT_EQ(32u, v.uid_len);
    EXPECT_EQ(0x11, v.uid[0]);
    EXPECT_EQ(ad, v.auth_offset);
    EXPECT_EQ(16u, v.nonce_len);
    EXPECT_EQ(16u, v.sealed_len);
}

TEST(NtsReplyParse, LengthsCheckedAgainstWhatArrived) {
    bytes head(48, 0);
    auto field = [](unsigned type, const bytes &value) {
        return framed(type, static_cast<unsigned>(value.size() + 4), value);
    };
    bytes uid = field(0x0104, bytes(32, 7));
    const struct { const char *name; bytes in; bool result; bool auth; } cases[] = {
        {"header only", head, true, false},
        {"47 bytes", bytes(47, 0), false, false},
        {"uid only", cat({head, uid}), true, false},
        {"field of length 0", cat({head, bytes{1, 4, 0, 0}}), false, false},
        {"field length not a multiple of 4", cat({head, bytes{1, 4, 0, 6, 0, 0}}), false, false},
        {"field past the end", cat({head, bytes{1, 4, 0, 40}, bytes(8, 0)}), false, false},
        {"three stray bytes", cat({head, uid, bytes{1, 2, 3}}), false, false},
        {"authenticator, empty nonce", cat({head, uid, field(0x0404, {0, 0, 0, 16, 0})}), false, false},
        {"authenticator, nonce past the field", cat({head, uid, field(0x0404, cat({bytes{0, 40, 0, 16}, bytes(32, 0)}))}),
         false, false},
        {"authenticator, short nonce", cat({head, uid, field(0x0404, cat({bytes{0, 4, 0, 16}, bytes(20, 0)}))}), true, true},
        {"authenticator", cat({head, uid, field(0x0404, cat({bytes{0, 16, 0, 16}, bytes(32, 0)}))}), true, true},
    };
    for (const auto &c : cases) {
        nts_reply_view v{};
        EXPECT_EQ(c.result, nts_reply_parse(c.in, &v)) << c.name;
        if (c.result) {
            EXPECT_EQ(c.auth, v.nonce != nullptr) << c.name;
        }
    }
}

// The server's time against the verified path's dates, whatever their
// values: RFC 5280's 9999-12-31 23:59:59 (no expiry) and the ends of the
// range among them.
TEST(NtsCheckTime, WithinEveryDateOfThePath) {
    constexpr std::int64_t t = 1900000000,  // 2030, after any build
                            forever = 253402300799;
    const struct {
        std::int64_t leaf_before, leaf_after, anchor_before, anchor_after, at;
        const char *fails;
    } cases[] = {
        {t - 10, t + 10, t - 20, forever, t, nullptr},
        {t, t, INT64_MIN, INT64_MAX, t, nullptr},
        {t - 10, t + 10, t - 20, forever, forever + 1,
         "NTS: the server's time is after a certificate of the server expired"},
        {t + 1, t + 10, t - 20, forever, t,
         "NTS: the server's time is before a certificate of the server becomes valid"},
        {t - 10, t + 10, t - 20, t - 1, t, "NTS: the server's time is after the trust anchor expired"},
        {INT64_MIN, INT64_MAX, t + 1, INT64_MAX, t,
         "NTS: the server's time is before the trust anchor becomes valid"},
        {INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN,
         "NTS: the server's time is before this horal was built"},
    };
    for (const auto &c : cases) {
        nts_path path{{c.leaf_before, c.anchor_before}, {c.leaf_after, c.anchor_after}, 1, 2};
        os_failure f{};
        bool ok = nts_check_time(&path, c.at, &f);
        EXPECT_EQ(c.fails == nullptr, ok) << c.at;
        if (c.fails != nullptr) {
            EXPECT_STREQ(c.fails, f.text.data()) << c.at;
        }
    }
}

TEST(NtsTakeCookies, FromDecryptedFields) {
    bytes plain = {0x02, 0x04, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8,   // a cookie of 8 bytes
                   0x77, 0x77, 0, 4,                           // another field
                   0x02, 0x04, 0, 8, 9, 9, 9, 9};              // a cookie of 4
    static nts_pool pool;
    EXPECT_TRUE(nts_take_cookies(plain, &pool));
    ASSERT_EQ(2u, pool.count);
    std::span<const unsigned char> first = nts_pool_cookie(&pool, 0);
    EXPECT_EQ((bytes{1, 2, 3, 4, 5, 6, 7, 8}), bytes(first.begin(), first.end()));
    std::span<const unsigned char> second = nts_pool_cookie(&pool, 1);
    EXPECT_EQ((bytes{9, 9, 9, 9}), bytes(second.begin(), second.end()));
    plain.resize(plain.size() - 1);  // the last field runs past the end
    pool.count = 0;
    EXPECT_FALSE(nts_take_cookies(plain, &pool));
    EXPECT_EQ(1u, pool.count);
    // The pool keeps eight.
    pool.count = 0;
    bytes eleven;
    for (int i = 0; i < 11; i++)
        eleven.insert(eleven.end(), plain.begin(), plain.begin() + 12);
    EXPECT_TRUE(nts_take_cookies(eleven, &pool));
    EXPECT_EQ(8u, pool.count);
}

}  // namespace

namespace {

// A fake AEAD: a tag of sixteen 0xA5 bytes opens, and the "ciphertext" is
// the plaintext itself.
int fake_open(const unsigned char *, const unsigned char *, size_t, const unsigned char *, size_t,
              const unsigned char *sealed, size_t sealed_len, unsigned char *plain) {
    for (std::size_t i = 0; i < NTS_TAG_SIZE; i++)
        if (sealed[i] != 0xA5)
            return -1;
    std::memcpy(plain, sealed + NTS_TAG_SIZE, sealed_len - NTS_TAG_SIZE);
    return 0;
}
const nts_aead fake_aead = {NTS_AEAD_ABI, fake_seal, fake_open, nullptr, nullptr, nullptr};
nts_shared fake_shared = {&fake_aead, nullptr, nullptr, nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER,
                          false, {}};

bytes field(unsigned type, const bytes &value) {
    return framed(type, static_cast<unsigned>(value.size() + 4), value);
}

// A reply to the request with identifier uid: stratum and reference id in
// the header, the echoed identifier, then (unless unsealed) an
// Authenticator with a nonce of nonce_len and a tag of tag_byte over one
// new cookie of 100 bytes.
bytes reply_to(const nts_uid &uid, unsigned stratum, const char *refid, bool sealed,
               unsigned char tag_byte = 0xA5, std::size_t nonce_len = 16) {
    bytes header(48, 0);
    header[0] = 0x24;
    header[1] = static_cast<unsigned char>(stratum);
    std::memcpy(header.data() + 12, refid, 4);
    bytes out = cat({header, field(0x0104, bytes(uid.begin(), uid.end()))});
    if (!sealed)
        return out;
    bytes cookies = field(0x0204, bytes(100, 0xC5));
    bytes body = {0, static_cast<unsigned char>(nonce_len), 0,
                  static_cast<unsigned char>(NTS_TAG_SIZE + cookies.size())};
    body.resize(4 + ((nonce_len + 3) & ~std::size_t{3}), 0x11);
    bytes tag(NTS_TAG_SIZE, tag_byte);
    return cat({out, field(0x0404, cat({body, tag, cookies}))});
}

nts_uid uid_of(unsigned char b) {
    nts_uid u;
    u.fill(b);
    return u;
}

// The state of a source that has sent one request, with identifier 0x01.
nts_client *client_after_one_request() {
    static nts_client c;
    c.shared = &fake_shared;
    const unsigned char keys[NTS_KEY_SIZE] = {};  // what the replies here are sealed with
    const nts_pool none{};
    nts_session_start(&c, nts_origin::fresh, keys, keys, &none, &c.path);
    (void)c.uids.push(uid_of(0x01));
    c.previous_naks_only = false;
    return &c;
}

TEST(NtsReceive, OneDatagram) {
    const struct {
        const char *name;
        bytes datagram;
        nts_reply_kind kind;
        std::size_t uids_left;  // of the one sent
        std::size_t cookies;    // taken into the pool
    } cases[] = {
        {"genuine", reply_to(uid_of(0x01), 2, "GPS\0", true), nts_reply_kind::genuine, 0, 1},
        {"unknown identifier", reply_to(uid_of(0x02), 2, "GPS\0", true), nts_reply_kind::not_ours, 1, 0},
        {"tag that does not open", reply_to(uid_of(0x01), 2, "GPS\0", true, 0x5A), nts_reply_kind::not_ours, 1, 0},
        {"nonce under 16 bytes", reply_to(uid_of(0x01), 2, "GPS\0", true, 0xA5, 12), nts_reply_kind::not_ours, 1, 0},
        {"unauthenticated", reply_to(uid_of(0x01), 2, "GPS\0", false), nts_reply_kind::not_ours, 1, 0},
        {"crypto-NAK", reply_to(uid_of(0x01), 0, "NTSN", false), nts_reply_kind::nak, 1, 0},
        {"crypto-NAK for another request", reply_to(uid_of(0x02), 0, "NTSN", false), nts_reply_kind::not_ours, 1, 0},
        {"an authenticated NAK is a reply", reply_to(uid_of(0x01), 0, "NTSN", true), nts_reply_kind::genuine, 0, 1},
        {"header only", bytes(48, 0x24), nts_reply_kind::not_ours, 1, 0},
        {"over 1280 bytes", cat({reply_to(uid_of(0x01), 2, "GPS\0", true), bytes(1200, 0)}),
         nts_reply_kind::not_ours, 1, 0},
    };
    for (const auto &c : cases) {
        nts_client *client = client_after_one_request();
        EXPECT_EQ(c.kind, nts_take_reply(client, c.datagram)) << c.name;
        EXPECT_EQ(c.uids_left, client->uids.count) << c.name;
        EXPECT_EQ(c.cookies, client->ke.cookies.count) << c.name;
        EXPECT_EQ(c.kind == nts_reply_kind::nak, client->session_nak) << c.name;
    }
}

TEST(NtsReceive, NakKeepsTheIdentifierAndAReplayIsNotOurs) {
    nts_client *client = client_after_one_request();
    EXPECT_EQ(nts_reply_kind::nak, nts_take_reply(client, reply_to(uid_of(0x01), 0, "NTSN", false)));
    bytes genuine = reply_to(uid_of(0x01), 2, "GPS\0", true);
    EXPECT_EQ(nts_reply_kind::genuine, nts_take_reply(client, genuine));
    EXPECT_EQ(nts_reply_kind::not_ours, nts_take_reply(client, genuine)) << "answered once";
}

TEST(NtsReceive, NaksOfTwoSessionsInARow) {
    nts_client *client = client_after_one_request();
    const unsigned char cookie[100] = {};
    for (int i = 0; i < 3; i++)
        nts_pool_add(&client->ke.cookies, cookie);
    ASSERT_TRUE(nts_after_nak(client)) << "the first session's NAK: a new key establishment";
    EXPECT_EQ(0u, client->ke.cookies.count);
    EXPECT_TRUE(nts_needs_session(client));
    EXPECT_FALSE(nts_after_nak(client)) << "the second session drew only NAKs too";
    // A session with a genuine reply between them starts the count again.
    client = client_after_one_request();
    ASSERT_TRUE(nts_after_nak(client));
    client->session_replies = 1;
    EXPECT_TRUE(nts_after_nak(client));
    client->session_replies = 0;
    EXPECT_TRUE(nts_after_nak(client));
    EXPECT_FALSE(nts_after_nak(client));
}

TEST(NtsReceive, HeaderRules) {
    const struct {
        const char *name;
        unsigned char stratum;
        const char *refid;
        nts_header says;
        const char *text;  // the warning, or the failure's text for refused
    } cases[] = {
        {"synchronised", 2, "GPS\0", nts_header::accept, ""},
        {"stratum 15", 15, "GPS\0", nts_header::accept, ""},
        {"stratum 16", 16, "GPS\0", nts_header::stratum,
         "NTS: the server is not synchronised (stratum 16), reply rejected"},
        {"RATE", 0, "RATE", nts_header::rate, "NTS: the server sent the kiss code RATE, reply rejected"},
        {"an unknown code", 0, "AB\n\x7F", nts_header::kiss,
         "NTS: the server sent the kiss code AB??, reply rejected"},
        {"an authenticated NTSN", 0, "NTSN", nts_header::kiss,
         "NTS: the server sent the kiss code NTSN, reply rejected"},
        {"DENY", 0, "DENY", nts_header::refused, "NTS: the server refused service (kiss code DENY)"},
        {"RSTR", 0, "RSTR", nts_header::refused, "NTS: the server refused service (kiss code RSTR)"},
    };
    // Each with leap indicator 0 and with 3, as chronyd sends every kiss: a
    // kiss is a kiss whatever the leap indicator; otherwise 3 is unsynchronised.
    for (unsigned char b0 : std::array<unsigned char, 3>{0x24, 0x64, 0xE4}) {
        for (const auto &c : cases) {
            std::array<unsigned char, 48> header{};
            header[0] = b0;
            header[1] = c.stratum;
            std::memcpy(header.data() + 12, c.refid, 4);
            nts_header_verdict verdict = nts_judge_header(header);
            char text[160];
            nts_header_text(&verdict, text, sizeof text);
            bool unsynchronised = b0 == 0xE4 && c.stratum != 0;
            EXPECT_EQ(unsynchronised ? nts_header::leap_indicator_3 : c.says, verdict.says)
                << c.name << ", byte 0 " << int{b0};
            EXPECT_STREQ(unsynchronised ? "NTS: the server is not synchronised (leap indicator 3), "
                                          "reply rejected"
                                        : c.text,
                         text)
                << c.name << ", byte 0 " << int{b0};
        }
    }
}

TEST(NtsRequest, PlaceholdersKeepTheDatagramsWithin1232Bytes) {
    // (cookie length, placeholders that fit)
    const std::pair<std::size_t, std::size_t> cases[] = {
        {100, 7}, {104, 7}, {132, 7}, {133, 6}, {272, 3}, {273, 2}, {548, 1}, {549, 0}, {1024, 0}};
    for (auto [len, fit] : cases) {
        EXPECT_EQ(fit, nts_placeholders_that_fit(len)) << len;
        std::size_t each = 4 + ((len + 3) & ~std::size_t{3});
        EXPECT_LE(48 + 36 + 40 + (1 + fit) * each, nts_max_datagram) << len;
    }
}

// --- the sampling loop in the NTS envelope -------------------------------------
//
// The envelope as the engine gets it, with the key establishment made up:
// each "session" gives eight cookies at once and keeps the fake AEAD, so the
// crypto-NAK policy and the engine's waits run as they do against a server.

int sessions = 0;
os_server fake_ntp_server;

void fake_session(nts_client *c) {
    sessions++;
    nts_pool cookies{};
    unsigned char cookie[100];
    std::memset(cookie, 0xC0, sizeof cookie);
    for (std::size_t i = 0; i < nts_pool_size; i++)
        nts_pool_add(&cookies, cookie);
    const unsigned char keys[NTS_KEY_SIZE] = {};
    const nts_path path{};
    nts_session_start(c, nts_origin::fresh, keys, keys, &cookies, &path);
}

bool fake_begin(sntp_source *src, os_failure *) {
    auto *c = static_cast<nts_client *>(src->envelope_state);
    c->host = src->host;
    c->previous_naks_only = false;
    c->last_nak = false;
    c->best_path = nts_path{};
    fake_session(c);
    sntp_source_set_server(src, &fake_ntp_server);
    sntp_source_label(src, &src->server.address.item[0]);
    return true;
}

bool fake_prepare(sntp_source *src, os_failure *) {
    auto *c = static_cast<nts_client *>(src->envelope_state);
    if (nts_needs_session(c))
        fake_session(c);
    return true;
}

// What the server sends: a sealed reply, a crypto-NAK, or a forged
// crypto-NAK and 20 ms later the sealed reply.
enum class sends { reply, nak, forged_nak_first };

// The answer to an NTS request: the sample's header, the request's
// identifier echoed, and for a reply an Authenticator over one new cookie.
answer nts_answer(const unsigned char *request, bool sealed) {
    answer a = sample(request, 0.5, 0.0625);
    nts_uid uid;
    std::memcpy(uid.data(), request + 52, uid.size());  // after the field's type and length
    bytes fields = reply_to(uid, 2, "GPS\0", sealed);
    if (!sealed) {
        a.bytes[1] = 0;
        std::memcpy(a.bytes.data() + 12, "NTSN", 4);
    }
    a.bytes.insert(a.bytes.end(), fields.begin() + 48, fields.end());
    return a;
}

struct nts_run {
    bool ok;
    sntp_result result;
    os_failure failure;
    std::string warnings;
    int requests;
};

// One source in the envelope against a server that sends, to request n,
// what plan(n) says.
nts_run run_nts(const std::function<sends(int)> &plan) {
    fake_now = {2000000000, 250000};  // after this horal was built
    fake_step_us = 0;
    program_name = "horal";
    sessions = 0;
    fake_server srv([&plan](int n, const unsigned char *q) {
        switch (plan(n)) {
        case sends::reply: return std::vector<answer>{nts_answer(q, true)};
        case sends::nak: return std::vector<answer>{nts_answer(q, false)};
        case sends::forged_nak_first:
            break;
        }
        answer forged = nts_answer(q, false), genuine = nts_answer(q, true);
        forged.transit_us = 0;  // the clock moves on once, for the reply's round trip
        genuine.delay_ms = 20;
        return std::vector<answer>{forged, genuine};
    });
    fake_ntp_server = srv.one_address();
    sntp_envelope envelope = nts_envelope;
    envelope.begin = fake_begin;
    envelope.prepare = fake_prepare;
    static nts_client client;
    client.shared = &fake_shared;
    static sntp_source src;
    sntp_source_init(&src, "nts.test", &envelope, &client, nullptr, nullptr, 0);
    nts_run r{};
    testing::internal::CaptureStderr();
    r.ok = sntp_source_query(&src, &r.result, &r.failure);
    r.warnings = testing::internal::GetCapturedStderr();
    r.requests = srv.requests;
    return r;
}

constexpr char nak_text[] = "NTS: the server refused the cookie (crypto-NAK)";

TEST(NtsLoop, CryptoNaks) {
    const struct {
        const char *name;
        std::function<sends(int)> plan;
        bool ok;
        int requests, sessions;
    } cases[] = {
        // A NAK cannot be authenticated: it drops the cookies, and the next
        // request goes with a cookie of a new key establishment.
        {"a NAK, then replies", [](int n) { return n == 1 ? sends::nak : sends::reply; }, true, 2, 2},
        // Two sessions in a row that draw only NAKs end the query.
        {"only NAKs", [](int) { return sends::nak; }, false, 2, 2},
        // A forged NAK before the genuine reply: the reply still counts.
        {"a forged NAK first", [](int) { return sends::forged_nak_first; }, true, 1, 1},
    };
    for (const auto &c : cases) {
        nts_run r = run_nts(c.plan);
        EXPECT_EQ(c.ok, r.ok) << c.name << ": " << r.failure.text.data();
        EXPECT_EQ("", r.warnings) << c.name;
        EXPECT_EQ(c.requests, r.requests) << c.name;
        EXPECT_EQ(c.sessions, sessions) << c.name;
        if (c.ok)
            EXPECT_EQ(0.5, r.result.sample.offset) << c.name;
        else
            EXPECT_STREQ(nak_text, r.failure.text.data()) << c.name;
    }
}

}  // namespace
