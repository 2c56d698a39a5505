// Reading a 64-bit PE image's headers, planning sections appended after its last one, updating the
// headers for them, and the PE checksum. Every field read is checked against the file first: the
// images read here include whatever file a user hands to `torvex list`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvex {

// Windows' loader maps a program's whole image and refuses images near 2 GB (Wine does not): 2.14 GB
// has been seen to fail where 1.2 GB loaded. A payload that would make the image larger than
// image_payload_limit goes after the image instead, unless the build asks for it in the image; then
// max_launcher_image is the most torvex writes (the headroom covers the kit and the resources).
inline constexpr std::uint64_t image_payload_limit = 1073741824;  // 1 GiB
inline constexpr std::uint64_t max_launcher_image = 1879048192;   // 1.75 GiB
// Windows starts no program file of 4 GiB or more, the whole file counted, a signature included: the
// most torvex writes leaves 1 MiB of that for an Authenticode signature.
inline constexpr std::uint64_t max_launcher_file = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 20);

// Offsets within a 64-bit PE image's headers: file header fields from the "PE" signature, optional
// header fields from its start.
namespace pe_field {
inline constexpr std::size_t coff_machine = 4, coff_sections = 6, coff_symbol_table = 12, coff_optional_size = 20;
inline constexpr std::size_t opt_initialized_data = 8, opt_section_alignment = 32, opt_file_alignment = 36,
                             opt_image_size = 56, opt_headers_size = 60, opt_checksum = 64, opt_subsystem = 68,
                             opt_directory_count = 108, opt_directories = 112;
inline constexpr std::size_t section_header_size = 40;
inline constexpr std::size_t directory_resources = 2;
}  // namespace pe_field

struct pe_section {
    std::string name;
    std::uint32_t virtual_size = 0, rva = 0, raw_size = 0, raw_offset = 0;
};

struct pe_layout {
    std::size_t pe = 0, optional = 0, table = 0;  // offsets in the file
    std::uint32_t section_alignment = 0, file_alignment = 0, headers_size = 0, directory_count = 0;
    std::uint16_t subsystem = 0;
    std::vector<pe_section> sections;
};

// Windows subsystems a program declares in its optional header.
inline constexpr std::uint16_t subsystem_windows = 2, subsystem_console = 3;

// The subsystem field of a 32-bit or 64-bit PE image, from as much of its start as the headers need;
// nothing when the bytes are not the start of a Windows executable.
std::optional<std::uint16_t> pe_subsystem(std::span<const unsigned char> head);

// Why the system could not start this file as a program, from as much of its start as the headers
// need: not a Windows executable, a DLL, an image for another processor than the x64 and x86 ones a
// launcher runs on. Nothing when it could.
std::optional<std::string> unstartable_program_problem(std::span<const unsigned char> head);

// The headers of a 64-bit PE image, or nothing when `image` is not one whose header fields hold.
std::optional<pe_layout> read_pe(std::span<const unsigned char> image);

// A section to add after the image's last one: its name and the size of its contents.
struct new_section {
    std::string name;
    std::uint64_t size = 0;
};
// Where the added sections go: each one's RVA and file offset, and the image's new size in memory.
struct placed_section {
    std::string name;
    std::uint64_t size = 0, rva = 0, raw_offset = 0, raw_size = 0;
};
struct section_plan {
    std::vector<placed_section> sections;
    std::uint64_t image_size = 0;  // SizeOfImage
    std::uint64_t file_size = 0;   // the finished file's length
};

// Places new sections after the last one. Pure: it reads nothing but its arguments. Throws
// failure(exit_kit) with the reason when the image cannot take them (no free room for their headers,
// data after its last section) and failure(exit_bad_input) when the result would not be a valid image.
section_plan plan_new_sections(std::span<const unsigned char> image, const pe_layout &pe,
                               const std::vector<new_section> &added);

// Writes the plan into the image's headers: the new section headers (initialized, read-only data),
// the section count, SizeOfImage and SizeOfInitializedData. The checksum field is set to 0, for
// pe_checksum to fill in.
void apply_section_plan(std::vector<unsigned char> &image, const pe_layout &pe, const section_plan &plan);

// Sets one entry of the optional header's data directory.
void set_data_directory(std::vector<unsigned char> &image, const pe_layout &pe, std::size_t index, std::uint32_t rva,
                        std::uint32_t size);

// The PE image checksum, fed with the file's bytes in order (the checksum field itself read as 0).
class pe_checksum {
public:
    void add(std::span<const unsigned char> data);
    // Adds the bytes `later` was fed, as if they followed these: the sum of 16-bit words depends only
    // on which bytes pair up, so a part summed on its own (while it was written) joins the parts
    // before it when these end on an even length.
    void append(const pe_checksum &later);
    std::uint64_t length() const { return length_; }
    std::uint32_t value() const;

private:
    std::uint64_t sum_ = 0, length_ = 0;
    unsigned char low_ = 0;
};

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment);

// Whether the image's checksum field holds the checksum of its file: of the whole file, or, in a
// signed file, of what lies before its certificate table (a signer that leaves torvex's value). Why
// not, when it does not.
std::optional<std::string> pe_checksum_problem(std::span<const unsigned char> image, const pe_layout &pe);

}  // namespace torvex
