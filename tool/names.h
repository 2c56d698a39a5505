// Entry names: UTF-8 file names on the packing side, UTF-16 with backslashes inside the payload.
#pragma once

#include "../format/onefile_format.h"

#include <optional>
#include <string>

namespace torvex {

// Decodes strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF) to UTF-16.
std::optional<std::u16string> utf8_to_utf16(const std::string &text);
std::string utf16_to_utf8(const std::u16string &text);

// Text fit for a terminal and a log: valid UTF-8 as it is, every byte that is not part of a valid
// sequence and every control character as \xNN ("bad\xff.txt"). The UTF-16 form shows an unpaired
// surrogate as \uXXXX, and DEL and the C1 controls, which a Windows name may hold, as <U+XXXX>.
std::string printable(const std::string &bytes);
std::string printable(const std::u16string &text);

// Why Windows cannot hold this one path component, or nothing when it can (separators are reserved
// characters here: a component holds none).
std::optional<std::string> windows_component_problem(const std::u16string &component);

// The form under which Windows treats two names as the same file.
std::u16string fold_case(const std::u16string &name);

// Short (8.3) names, of one folded part of a name. Windows gives a file or folder whose name is not
// of the 8.3 form a second, short name in its folder ("VERYLO~1.DAT" for "verylongfilename.dat"; Wine
// makes "VERY~VR4.DAT"), which opens the same file: so a name of the 8.3 form with a '~' in its stem
// could be another name's short form, whatever digits or letters follow it.
bool gets_short_name(const std::u16string &folded_part);
bool could_be_short_name(const std::u16string &folded_part);
const std::size_t max_name_units = entry_name_max_units;
// The most one file or folder name may have on Windows' file systems.
const std::size_t max_component_units = entry_part_max_units;

}  // namespace torvex
