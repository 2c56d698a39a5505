// The build-time settings and payload that `torvex build` would generate, as the unit tests see them.
#include <stdint.h>

extern "C" {
extern const wchar_t torvex_target_template[] = L"{CACHE_DIR}\\Vorlane\\1.3.0";
extern const wchar_t torvex_company_name[] = L"Torvex Test Company";
extern const wchar_t torvex_product_name[] = L"Vorlane";
extern const wchar_t torvex_version[] = L"1.3.0";
extern const wchar_t torvex_file_version[] = L"1.3.0.0";
extern const wchar_t torvex_product_version[] = L"1.3.1.0";
extern const unsigned char torvex_payload_block[] = {0x56, 0x51, 0x5A};
extern const uint64_t torvex_payload_block_size = 3;
}
