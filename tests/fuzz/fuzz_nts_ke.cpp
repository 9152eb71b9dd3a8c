// Fuzz entry for the NTS-KE response: the bytes as the server's records.
#include "nts/nts.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    static nts_ke_result result;
    host_failure why;
    (void)nts_ke_parse(std::span(data, size), &result, &why);
    return 0;
}
