// NTS without TLS: the NTS-KE records, the extension fields of requests and
// replies, and the cookies they carry.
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
    host_failure why;
    ASSERT_TRUE(nts_ke_parse(cat({cookie_a, aead_siv, unknown, server, next_ntpv4, port,
                                  cookie_a, end_of_message}),
                             &r, &why));
    EXPECT_EQ(2u, r.cookies.count);
    const nts_cookie &c = r.cookies.item[0];
    EXPECT_EQ(bytes(100, 0xA5), bytes(c.data.begin(), c.data.begin() + static_cast<long>(c.len)));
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
        host_failure why{};
        bool accepted = nts_ke_parse(c.in, &r, &why);
        EXPECT_EQ("NTS-KE: " + c.why, accepted ? "accepted" : why.text.data()) << c.name;
        EXPECT_EQ(-1, why.reason) << c.name;
    }
    // A cookie of exactly 1024 bytes is fine.
    nts_ke_result r{};
    host_failure why;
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
const nts_module fake_module = {NTS_MODULE_ABI, nullptr, nullptr, fake_seal, nullptr, nullptr};

TEST(NtsRequest, FieldsInOrderAndTheirLengths) {
    std::array<unsigned char, 48> header{};
    header[0] = 0x23;
    nts_uid uid;
    uid.fill(0x11);
    nts_cookie cookie{};
    cookie.data.fill(0xC0);
    cookie.len = 101;  // padded to 104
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

TEST(NtsTakeCookies, FromDecryptedFields) {
    bytes plain = {0x02, 0x04, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8,   // a cookie of 8 bytes
                   0x77, 0x77, 0, 4,                           // another field
                   0x02, 0x04, 0, 8, 9, 9, 9, 9};              // a cookie of 4
    static nts_pool pool;
    EXPECT_TRUE(nts_take_cookies(plain, &pool));
    ASSERT_EQ(2u, pool.count);
    EXPECT_EQ(8u, pool.item[0].len);
    EXPECT_EQ((bytes{1, 2, 3, 4, 5, 6, 7, 8}), bytes(pool.item[0].data.begin(), pool.item[0].data.begin() + 8));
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
