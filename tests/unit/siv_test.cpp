// The AES-SIV module's AES-SIV-CMAC-256 against vectors that python3-cryptography
// made (tests/siv/vectors.txt, checked against RFC 5297 there): seal gives
// the vector's tag and ciphertext, open gives back the plaintext and refuses
// any flipped byte.
#include "nts/ntsmodule.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Two digits make one byte, so "0a1f" gives 0x0a and 0x1f; an odd last digit is dropped. Testing i
// + 1 against the size keeps an empty string from wrapping below zero.
bytes from_hex(const std::string &hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Null when the build has no module, when it cannot be loaded or when it lacks the entry symbol;
// the test is then skipped.
const nts_aead *load_module() {
#ifdef HORAL_SIV_MODULE_FOR_TESTS
    // The handle is not closed, because the table and its functions live in the loaded library and
    // are used after this returns.
    void *handle = dlopen(HORAL_SIV_MODULE_FOR_TESTS, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    auto entry = reinterpret_cast<const nts_aead *(*)()>(dlsym(handle, "horal_siv_module"));
    return entry != nullptr ? entry() : nullptr;
#else
    return nullptr;
#endif
}

TEST(AesSiv, ModuleAgreesWithTheVectors) {
    const nts_aead *module = load_module();
    if (module == nullptr)
        GTEST_SKIP() << "built without the NTS module";
    std::ifstream in(HORAL_SIV_VECTORS);
    ASSERT_TRUE(in) << HORAL_SIV_VECTORS;
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Fields are split at white space, so none may be blank: the later ones would move up a
        // place.
        std::istringstream fields(line);
        std::string k, a, n, p, s;
        fields >> k >> a >> n >> p >> s;
        bytes key = from_hex(k), ad = from_hex(a), nonce = from_hex(n), plain = from_hex(p),
              sealed = from_hex(s);
        bytes out(plain.size() + NTS_TAG_SIZE);
        ASSERT_EQ(0, module->seal(key.data(), nonce.data(), nonce.size(), ad.data(), ad.size(),
                                  plain.data(), plain.size(), out.data()));
        EXPECT_EQ(sealed, out) << "vector " << checked;
        bytes back(plain.size());
        ASSERT_EQ(0, module->open(key.data(), nonce.data(), nonce.size(), ad.data(), ad.size(),
                                  sealed.data(), sealed.size(), back.data()));
        EXPECT_EQ(plain, back) << "vector " << checked;
        // The 16-byte tag comes first in SIV output, so bytes 0 and 15 are its ends, and the last
        // byte belongs to the ciphertext.
        for (std::size_t i : {std::size_t{0}, std::size_t{15}, sealed.size() - 1}) {
            bytes bent = sealed;
            bent[i] ^= 1;
            EXPECT_EQ(-1, module->open(key.data(), nonce.data(), nonce.size(), ad.data(),
                                       ad.size(), bent.data(), bent.size(), back.data()))
                << "vector " << checked << ", byte " << i;
        }
        bytes other_ad = ad;
        // Needs associated data of at least one byte in every vector, as back() on an empty one is
        // undefined.
        other_ad.back() ^= 1;
        EXPECT_EQ(-1, module->open(key.data(), nonce.data(), nonce.size(), other_ad.data(),
                                   other_ad.size(), sealed.data(), sealed.size(), back.data()));
        checked++;
    }
    // Keeps an empty or shortened vector file from passing unnoticed; it has to change along with
    // the number of vectors.
    EXPECT_EQ(6, checked);
    // A nonce under 16 bytes is refused before the cipher sees it.
    bytes key(32), out(NTS_TAG_SIZE);
    // The nonce has length 0, so key.data() only supplies a pointer that is not null. The
    // plaintext is empty too, which is why out has room for just the tag.
    EXPECT_EQ(-1, module->seal(key.data(), key.data(), 0, nullptr, 0, nullptr, 0, out.data()));
}

}  // namespace
