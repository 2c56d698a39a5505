#include "elevated_programs.h"

#include "errors.h"
#include "files.h"
#include "names.h"

namespace torvex {

namespace {
bool ends_in_exe(const std::u16string &name) {
    if (name.size() < 4) return false;
    std::u16string tail = name.substr(name.size() - 4);
    for (char16_t &c : tail) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return tail == u".exe";
}
}  // namespace

std::vector<elevated_program> programs_asking_for_administrator(const std::vector<entry> &entries) {
    std::vector<elevated_program> found;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const entry &e = entries[i];
        if (e.size == 0 || !ends_in_exe(e.name)) continue;
        try {
            mapped_file program(e.source);
            auto manifest = pe_resource(program.bytes(), 24 /* RT_MANIFEST */, 1);
            if (!manifest) continue;
            auto level = requested_execution_level(*manifest);
            if (level && *level != execution_level::as_invoker) found.push_back({e.name, *level});
        } catch (const failure &) {
            // Unreadable here: packing reads it again and says why.
        }
    }
    return found;
}

std::string elevated_programs_note(const std::vector<elevated_program> &programs) {
    if (programs.empty()) return {};
    std::string list;
    for (std::size_t i = 0; i < programs.size() && i < 3; ++i) {
        list += (i ? ", " : "") + printable(programs[i].name) + " (" + execution_level_name(programs[i].level) + ")";
    }
    if (programs.size() > 3) list += ", and " + std::to_string(programs.size() - 3) + " more";
    bool one = programs.size() == 1;
    return std::string(one ? "a program besides the main one asks" : std::to_string(programs.size()) + " programs besides the main one ask") +
           " for administrator rights in " + (one ? "its manifest: " : "their manifests: ") + list +
           ". The launcher unpacks " + (one ? "it" : "them") +
           " where the user's programs can change files without those rights, so whatever is there when Windows "
           "starts " + (one ? "it" : "one") +
           " with them is what runs; the main program cannot start " + (one ? "it" : "them") +
           " with CreateProcess (error 740), only through the shell, which asks the user. Install such a program "
           "where only administrators can write, or leave it out with --exclude";
}

}  // namespace torvex
