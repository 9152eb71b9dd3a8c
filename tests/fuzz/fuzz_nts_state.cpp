// Fuzz entry for a file of --nts-state: the bytes as a file, and the bytes
// as a file's body with its checksum added, so that the fuzzer reaches
// what lies behind the checksum. What must hold: a file that decodes is
// one entry, which encodes to the same bytes again (the bytes after an
// entry that says its length aside); a file of the format before encodes
// in this one to bytes that decode to the same entry.
#include "nts/ntsstate.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(std::span<const unsigned char> file) {
    static nts_state_entry e;
    if (!nts_state_decode(file, &e))
        return;
    static unsigned char again[nts_state_max_file];
    std::size_t len = nts_state_encode(&e, std::span(again));
    if (file[8] == 1) {  // the format before: its times in whole seconds
        static nts_state_entry now;
        static unsigned char twice[nts_state_max_file];
        if (!nts_state_decode(std::span(again, len), &now) ||
            nts_state_encode(&now, std::span(twice)) != len || std::memcmp(again, twice, len) != 0)
            std::abort();
        return;
    }
    if (len > file.size() || std::memcmp(again, file.data(), len) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    check(std::span(data, size));
    static unsigned char file[nts_state_max_file + 8];
    if (size + 8 > sizeof file)
        return 0;
    std::memcpy(file, data, size);
    std::uint64_t sum = nts_state_checksum(std::span(data, size));
    for (int i = 0; i < 8; i++)
        file[size + static_cast<std::size_t>(i)] = static_cast<unsigned char>(sum >> (56 - 8 * i));
    check(std::span(file, size + 8));
    return 0;
}
