// The fuzz target of torvex's readers. Every input is a file someone hands to `torvex list`, `verify`
// or `build --payload-block`, and goes through the functions those commands use on it: the launcher's
// headers and build block, the search for a block, the record stream decoded to its end, the check a
// given block gets before it is built, and the first program's headers that pick the launcher's form.
// torvex's own failures are the expected answers to bad input; anything else (a sanitizer report, a
// foreign exception, a hang) is a fault.
#include "build.h"
#include "build_block.h"
#include "errors.h"
#include "names.h"
#include "payload_format.h"
#include "pe_image.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {
using namespace torvex;

// A frame can unpack to gigabytes from a few bytes; torvex decodes all of it, at the decoder's speed,
// with a progress line. Here each decoding stops after this much, so that a run stays short.
constexpr std::uint64_t output_budget = 1 << 20;
struct budget_spent {};

progress_callback budgeted() {
    return [](const decode_progress &p) {
        if (p.produced > output_budget) throw budget_spent{};
    };
}

template <typename Action>
void expecting_failures(Action action) {
    try {
        action();
    } catch (const failure &) {
    } catch (const budget_spent &) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const unsigned char> file(data, size);
    // list and verify: the launcher's settings, or the search for a block; then the records, decoded to
    // the frame's end, each name made printable as list prints it.
    std::span<const unsigned char> block;
    expecting_failures([&] {
        if (std::optional<launcher_contents> launcher = read_launcher(file)) {
            for (const std::u16string &text : launcher->texts) (void)printable(text);
        }
        try {
            block = locate_block(file);
        } catch (const failure &) {
            (void)launcher_damage(file);
            throw;
        }
        // A block file is decoded once, below, by the check that covers verify's.
        if (block.data() != file.data() || block.size() != file.size()) {
            (void)verified_summary(verify_block(block, budgeted(), [](const record &r) { (void)printable(r.name); }));
        }
    });
    // build --payload-block: the file is the block; its first program's headers pick the launcher's form.
    expecting_failures([&] {
        build_options options;
        options.payload_block = "fuzzed.bin";
        options.quick_check = true;  // so the names the build keeps for itself are looked for too
        options.remove_old_versions = true;
        check_payload_block(options, file, budgeted());
    });
    expecting_failures([&] {
        if (auto first = first_record_head(file, 64 * 1024)) (void)pe_subsystem(first->second);
    });
    (void)read_pe(file);
    (void)pe_subsystem(file);
    return 0;
}
