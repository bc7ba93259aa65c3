// Fuzz target: the appended signature block and the legacy trailer, through
// the verifier that every download, catalogue and scan engine passes.
#include <cstddef>
#include <cstdint>

#include "foundation/dstring.h"
#include "fuzz/fuzz_support.h"
#include "platform/filesig/filesig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dvx_fuzz::Settings init;  // the runtime, once
    static const std::string file = dvx_fuzz::path("signed.bin");
    if (!dvx_fuzz::write_file(file, data, size)) return 0;
    SignatureCheckStatus status = 0;
    filesig_verify(file.c_str(), &status, FILESIG_MODE_FULL);
    DynString p = dstr_new_cstr(file.c_str());
    FileSignatureStatus verdict = FILESIG_NOT_SIGNED;
    filesig_file_status(p, &verdict);
    dstr_release(&p);
    return 0;
}
