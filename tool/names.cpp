#include "names.h"

#include "../format/onefile_format.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace torvex {

std::optional<std::u16string> utf8_to_utf16(const std::string &text) {
    std::u16string out;
    // Enough room for any input: sequences of one to three bytes give one unit, and four bytes
    // give two.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t extra;
        if (b < 0x80) {
            cp = b;
            // The lead byte fixes how many continuation bytes follow. 0x80 to 0xBF cannot lead,
            // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass U+10FFFF,
            // so these fall through to nullopt.
            extra = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            extra = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return std::nullopt;
        }
        // Refuses a sequence cut off by the end of the text before the loop below reads past it.
        if (i + extra >= text.size()) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The lead byte ranges alone still let some bad values through: E0 80 80 decodes to 0,
        // which is overlong, and ED A0 80 to the surrogate U+D800.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        // Splits the 20 bits above 0x10000 into a surrogate pair. F0 9F 98 80 is U+1F600, which
        // leaves 0xF600 and gives D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

namespace {
// Takes four bits at a time from the top, so leading zeros are kept: 0x1F with two digits starts
// at shift 4 and gives "1f".
std::string hex_escape(const char *prefix, unsigned value, int digits) {
    static const char hex[] = "0123456789abcdef";
    std::string out = prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
    return out;
}
}  // namespace

std::string printable(const std::string &bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7F) {
            out += hex_escape("\\x", c, 2);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The longest valid sequence starting here, checked by the strict decoder.
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // The decoder sees exactly one candidate sequence, so its answer concerns these bytes
        // alone. If it refuses, one byte is escaped and the next gets its own test, which keeps
        // valid text after a stray byte readable.
        if (length != 0 && i + length <= bytes.size() && utf8_to_utf16(bytes.substr(i, length))) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += hex_escape("\\x", c, 2);
            ++i;
        }
    }
    return out;
}

std::string printable(const std::u16string &text) {
    std::string out;
    std::u16string run;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            run.push_back(unit);
            run.push_back(text[++i]);
        } else if (high || low) {
            out += printable(utf16_to_utf8(run));
            run.clear();
            out += hex_escape("\\u", unit, 4);
        } else if (unit == 0x7F || (unit >= 0x80 && unit <= 0x9F)) {
            // Characters a file name may hold that a terminal does not show. Written with '<', which no
            // name can hold, so that "dir\x7f" (a folder and a file) and this one never look alike.
            out += printable(utf16_to_utf8(run));
            run.clear();
            std::string code = hex_escape("<U+", unit, 4);
            for (char &c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out += code + ">";
        } else {
            run.push_back(unit);
        }
    }
    return out + printable(utf16_to_utf8(run));
}

std::string utf16_to_utf8(const std::u16string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Reverses the split made in utf8_to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. An unpaired surrogate skips this and comes out as three bytes that
            // utf8_to_utf16 refuses.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {
// The device name counts with any extension: "nul.txt" opens the device, not a file. The launcher's
// own rule for a record's name part.
bool is_reserved_device(const std::u16string &component) { return record_part_is_device(component.data(), component.size()); }
}  // namespace

std::optional<std::string> windows_component_problem(const std::u16string &component) {
    // Has to come first, because back() further down needs at least one character.
    if (component.empty()) return "an empty path component";
    for (char16_t c : component) {
        if (c < 0x20) return "a control character";
        switch (c) {
            case u'<': case u'>': case u':': case u'"': case u'\\': case u'|': case u'?': case u'*':
                // The cast to char loses nothing, as each character listed above is ASCII.
                return std::string("the character '") + static_cast<char>(c) + "', which Windows reserves";
            default: break;
        }
    }
    if (component.back() == u'.' || component.back() == u' ') return "a trailing dot or space";
    if (is_reserved_device(component)) return "a reserved device name";
    if (component.size() > max_component_units) {
        return std::to_string(component.size()) + " UTF-16 units, and Windows holds at most " +
               std::to_string(max_component_units) + " in one name";
    }
    return std::nullopt;
}

std::u16string fold_case(const std::u16string &name) {
    // The system's table, the launcher's too (format/onefile_format.h), not the C library's: the two
    // differ in a few dozen letters, and a name the launcher writes as its own file must not be
    // refused here as a clash (nor the reverse).
    std::u16string out;
    out.reserve(name.size());
    for (char16_t c : name) out.push_back(static_cast<char16_t>(name_unit_upper(c)));
    return out;
}

namespace {
// Units an 8.3 name holds as they are: ASCII letters (upper case once folded), digits and the
// punctuation the short form allows.
bool short_name_unit(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
    return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

// Whether the part is of the 8.3 form: a stem of 1 to 8 units and an optional extension of 1 to 3
// after one dot, every unit one the short form holds.
bool is_8_3(const std::u16string &part) {
    std::size_t dot = part.find(u'.');
    std::size_t stem = dot == std::u16string::npos ? part.size() : dot;
    if (stem == 0 || stem > 8) return false;
    if (dot != std::u16string::npos) {
        std::size_t extension = part.size() - dot - 1;
        if (extension == 0 || extension > 3 || part.find(u'.', dot + 1) != std::u16string::npos) return false;
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (i != dot && !short_name_unit(part[i])) return false;
    }
    return true;
}
}  // namespace

bool gets_short_name(const std::u16string &folded_part) { return !is_8_3(folded_part); }

bool could_be_short_name(const std::u16string &folded_part) {
    if (!is_8_3(folded_part)) return false;
    std::size_t tilde = folded_part.find(u'~');
    std::size_t stem = std::min(folded_part.find(u'.'), folded_part.size());
    return tilde != std::u16string::npos && tilde + 1 < stem;
}

}  // namespace torvex
