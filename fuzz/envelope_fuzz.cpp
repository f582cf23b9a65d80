// Opening arbitrary bodies as encrypted documents. Whatever comes in, the
// result is either one of the three fixed texts or a plaintext shorter than
// the ciphertext it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static std::string const key = "HollowCrestPatchCipherSeed0A9B8C";
    std::string_view body(reinterpret_cast<char const*>(data), size);
    auto plain = ql::decrypt_envelope(body, key);
    if (plain.ok()) {
        if (size <= 16 || plain->size() >= size - 16) {
            std::fprintf(stderr, "plaintext of %zu bytes from a body of %zu\n", plain->size(), size);
            std::abort();
        }
        return 0;
    }
    auto const& text = plain.error_text();
    if (text != "Ciphertext too short" && text != "Decrypt failed: BlockModeError") {
        std::fprintf(stderr, "unexpected text: %s\n", text.c_str());
        std::abort();
    }
    if ((size <= 16) != (text == "Ciphertext too short")) std::abort();
    // A key of any other length is refused before anything is decrypted.
    auto short_key = ql::decrypt_envelope(body, std::string_view(key).substr(0, size % 32));
    if (size > 16 && (short_key.ok() || short_key.error_text() != "Cipher init failed: InvalidKeyIvLength"))
        std::abort();
    return 0;
}
