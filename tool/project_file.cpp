#include "project_file.h"

#include "errors.h"
#include "files.h"
#include "names.h"
#include "platform.h"

#include <set>

namespace torvex {

namespace {
// A reader of exactly what the project file may hold: nesting beyond an array of texts is refused.
struct json_reader {
    const std::string &text;
    const std::string &name;
    std::size_t at = 0;

    int line() const {
        int n = 1;
        for (std::size_t i = 0; i < at && i < text.size(); ++i) n += text[i] == '\n';
        return n;
    }
    [[noreturn]] void fail(const std::string &what) const {
        throw failure(exit_usage, "'" + name + "', line " + std::to_string(line()) + ": " + what);
    }
    void skip_space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool take(char c) {
        skip_space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    void expect(char c, const std::string &what) {
        if (!take(c)) fail("expected " + what);
    }
    static void append_utf8(std::string &out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    std::uint32_t hex4() {
        if (at + 4 > text.size()) fail("a \\u escape needs four hex digits");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[at++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else fail("a \\u escape needs four hex digits");
        }
        return v;
    }
    std::string string_value() {
        skip_space();
        if (at >= text.size() || text[at] != '"') fail("expected a text in double quotes");
        ++at;
        std::string out;
        for (;;) {
            if (at >= text.size()) fail("a text without its closing quote");
            char c = text[at++];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) fail("a control character inside a text (write it as an escape)");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size()) fail("a text without its closing quote");
            char e = text[at++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t c1 = hex4();
                    if (c1 >= 0xD800 && c1 < 0xDC00) {
                        if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') fail("an unpaired surrogate escape");
                        at += 2;
                        std::uint32_t c2 = hex4();
                        if (c2 < 0xDC00 || c2 >= 0xE000) fail("an unpaired surrogate escape");
                        c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                    } else if (c1 >= 0xDC00 && c1 < 0xE000) {
                        fail("an unpaired surrogate escape");
                    }
                    append_utf8(out, c1);
                    break;
                }
                default: fail(std::string("an unknown escape \\") + e);
            }
        }
        if (!utf8_to_utf16(out)) fail("a text that is not valid UTF-8");
        return out;
    }
    bool word(const char *w) {
        std::string s(w);
        if (text.compare(at, s.size(), s) != 0) return false;
        at += s.size();
        return true;
    }
    project_setting value_of(const std::string &key, int key_line) {
        project_setting s;
        s.key = key;
        s.line = key_line;
        skip_space();
        if (at >= text.size()) fail("expected a value for \"" + key + "\"");
        char c = text[at];
        if (c == '"') {
            s.value = string_value();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t start = at;
            if (text[at] == '-') ++at;
            while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.' || text[at] == 'e' ||
                                        text[at] == 'E' || text[at] == '+' || text[at] == '-')) {
                ++at;
            }
            s.kind = project_setting::number;
            s.value = text.substr(start, at - start);
        } else if (word("true")) {
            s.kind = project_setting::boolean;
            s.value = "true";
        } else if (word("false")) {
            s.kind = project_setting::boolean;
            s.value = "false";
        } else if (c == '[') {
            ++at;
            s.kind = project_setting::list;
            if (!take(']')) {
                do {
                    skip_space();
                    if (at >= text.size() || text[at] != '"') fail("the list of \"" + key + "\" holds texts only");
                    s.items.push_back(string_value());
                } while (take(','));
                expect(']', "',' or ']' in the list of \"" + key + "\" (a list holds texts)");
            }
        } else if (word("null")) {
            fail("\"" + key + "\" is null: leave the key out instead");
        } else {
            fail("\"" + key + "\" wants a text, a number, true or false, or a list of texts");
        }
        return s;
    }
};
}  // namespace

std::vector<project_setting> parse_project_file(const std::string &text, const std::string &name) {
    json_reader r{text, name};
    // A byte order mark, as editors on Windows may write one.
    if (text.starts_with("\xEF\xBB\xBF")) r.at = 3;
    std::vector<project_setting> settings;
    std::set<std::string> seen;
    r.expect('{', "the file to be one JSON object, '{' ... '}'");
    if (!r.take('}')) {
        do {
            r.skip_space();
            int key_line = r.line();
            std::string key = r.string_value();
            if (!seen.insert(key).second) r.fail("\"" + key + "\" is given twice");
            r.expect(':', "':' after \"" + key + "\"");
            settings.push_back(r.value_of(key, key_line));
        } while (r.take(','));
        r.expect('}', "',' or '}'");
    }
    r.skip_space();
    if (r.at != text.size()) r.fail("something after the object's closing '}'");
    return settings;
}

std::vector<project_setting> read_project_file(const std::filesystem::path &file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw failure(exit_usage, "the project file '" + platform::display(file) + "' is not a file");
    }
    std::vector<unsigned char> bytes = read_file(file);
    return parse_project_file(std::string(bytes.begin(), bytes.end()), platform::display(file));
}

}  // namespace torvex
