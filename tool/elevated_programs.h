// Programs in an application, besides its main one, whose manifest asks for administrator rights. The
// launcher unpacks them where the user's own programs can change them without those rights (the
// per-user cache): whoever starts one with administrator rights runs whatever is there then. torvex
// packs them, and says so.
#pragma once

#include "manifest.h"
#include "pack.h"

#include <string>
#include <utility>
#include <vector>

namespace torvex {

struct elevated_program {
    std::u16string name;  // as in the payload
    execution_level level;
};

// The .exe entries after the first (the main program) whose manifest asks for more than the rights of
// whoever starts them; in payload order. A file torvex cannot read as a program is none of them.
std::vector<elevated_program> programs_asking_for_administrator(const std::vector<entry> &entries);
// The note that names them and says what follows; empty when there are none.
std::string elevated_programs_note(const std::vector<elevated_program> &programs);

}  // namespace torvex
