// The build-time settings and payload that a launcher's build block would hold, as the unit tests see them.
#include "../../launcher/launcher.h"
#include "../../payload/payload.h"

namespace {
const unsigned char test_payload_block[] = {0x56, 0x51, 0x5A};

struct test_settings {
    test_settings() {
        torvex_target_template = L"{CACHE_DIR}\\Vorlane\\1.3.0";
        torvex_company_name = L"Torvex Test Company";
        torvex_product_name = L"Vorlane";
        torvex_version = L"1.3.0";
        torvex_file_version = L"1.3.0.0";
        torvex_product_version = L"1.3.1.0";
        torvex_payload_block = test_payload_block;
        torvex_payload_block_size = sizeof test_payload_block;
    }
} installed;
}  // namespace
