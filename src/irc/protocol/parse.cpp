/*
 * Splits one server line into tags, source, command and arguments, writing straight into a
 * caller's Event. parseToEvent wraps a fresh EventParser. EventParser::parse walks the line left
 * to right: it hands the tag section to parseTags, which unescapes each value with
 * unescapeTagValue, and it passes the command through upperCommand. upperCommand upper-cases ASCII
 * in place and falls back to per-rune mapping through upperRune only when a byte above 0x7F
 * appears. Between calls the parser keeps detached tag-map nodes and surplus argument strings in
 * two capped spare pools, so later lines reuse their allocations.
 */
#include "irc/protocol/parse.hpp"

#include <algorithm>

#include <cstddef>

#include "irc/protocol/format.hpp"

namespace irc {

namespace {

constexpr auto npos = std::string_view::npos;

Error malformed() { return Error{"malformed msg from server"}; }

// Simple upper-case mapping of one code point; see upperCommand for the ranges.
char32_t upperRune(char32_t c) noexcept {
    // In ASCII only a-z move, down by 0x20; digits and punctuation pass through unchanged.
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    // Latin-1 small letters 0xE0-0xFE sit 0x20 above their capitals, so 0xE9 becomes 0xC9; 0xF7
    // (the division sign) has no case and is excluded. 0xB5 and 0xFF map out of the block.
    if (c < 0x100) {
        if (c == 0xB5) return 0x39C;  // micro sign -> capital mu
        if (c == 0xFF) return 0x178;
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
        return c;
    }
    if (c < 0x180) {
        if (c == 0x131) return 'I';  // dotless i
        if (c == 0x17F) return 'S';  // long s
        // Here the capital is at the even code point and the small letter at the odd one: 0x101
        // becomes 0x100, and 0x100 stays.
        if ((c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return (c & 1) ? c - 1 : c;
        // These ranges pair the other way round, small at the even code point: 0x13A becomes
        // 0x139, and 0x139 stays.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
        return c;
    }
    if (c >= 0x370 && c < 0x400) {
        switch (c) {
            case 0x371: case 0x373: case 0x377: return c - 1;
            case 0x37B: case 0x37C: case 0x37D: return c + 0x82;
            case 0x3AC: return 0x386;
            case 0x3AD: case 0x3AE: case 0x3AF: return c - 0x25;
            case 0x3C2: return 0x3A3;  // final sigma
            case 0x3CC: return 0x38C;
            case 0x3CD: case 0x3CE: return c - 0x3F;
            case 0x3D0: return 0x392;
            case 0x3D1: return 0x398;
            case 0x3D5: return 0x3A6;
            case 0x3D6: return 0x3A0;
            case 0x3D7: return 0x3CF;
            case 0x3F0: return 0x39A;
            case 0x3F1: return 0x3A1;
            case 0x3F2: return 0x3F9;
            case 0x3F3: return 0x37F;
            case 0x3F5: return 0x395;
            case 0x3F8: return 0x3F7;
            case 0x3FB: return 0x3FA;
            default: break;
        }
        // Final sigma 0x3C2 is left out of this range because the switch above already mapped it.
        if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return c - 0x20;
        // In 0x3D8-0x3EF the odd code point is small and the even one capital, as in Latin
        // Extended-A.
        if (c >= 0x3D8 && c <= 0x3EF) return (c & 1) ? c - 1 : c;
        return c;
    }
    if (c >= 0x400 && c < 0x530) {
        if (c >= 0x430 && c <= 0x44F) return c - 0x20;
        // 0x450-0x45F map 0x50 down into 0x400-0x40F, so 0x451 becomes 0x401.
        if (c >= 0x450 && c <= 0x45F) return c - 0x50;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
            return (c & 1) ? c - 1 : c;
        // In 0x4C1-0x4CE the small letter is at the even code point: 0x4C2 becomes 0x4C1.
        if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c : c - 1;
        if (c == 0x4CF) return 0x4C0;
        return c;
    }
    if (c >= 0x1E00 && c <= 0x1EFF) {
        if (c == 0x1E9B) return 0x1E60;
        // Odd code points map to the even one below them, except 0x1E96-0x1E9F, which stay as they
        // are apart from 0x1E9B.
        if (c <= 0x1E95 || c >= 0x1EA0) return (c & 1) ? c - 1 : c;
        return c;
    }
    if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;  // fullwidth a-z
    return c;
}

}  // namespace

std::string upperCommand(std::string_view code) {
    std::string out;
    upperCommand(code, out);
    return out;
}

// First pass assumes ASCII: it copies the command, then upper-cases it in place while watching for
// bytes of 0x80 and above. "privmsg" becomes "PRIVMSG" with no second pass.
void upperCommand(std::string_view code, std::string& out) {
    out.assign(code.data(), code.size());
    bool ascii = true;
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 0x20);
        else if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
    }
    if (ascii) return;

    // Rare: a command with non-ASCII letters. Redo it rune by rune.
    out.clear();
    out.reserve(code.size() + 4);
    for (std::size_t i = 0; i < code.size();) {
        char32_t cp = 0;
        const std::size_t n = decodeUtf8(code, i, cp);
        // An invalid byte is copied alone and decoding resumes at the next byte, so a lone 0xC3 is
        // kept and scanning goes on after it.
        if (n == 0) {
            out.push_back(code[i]);  // not UTF-8: keep the byte as it is
            ++i;
            continue;
        }
        appendUtf8(out, upperRune(cp));
        i += n;
    }
}

std::string unescapeTagValue(std::string_view value) {
    std::string out;
    unescapeTagValue(value, out);
    return out;
}

void unescapeTagValue(std::string_view value, std::string& out) {
    // With no backslash anywhere the value is copied unchanged in one step.
    auto bs = value.find('\\');
    if (bs == npos) {
        out.assign(value.data(), value.size());
        return;
    }
    out.clear();
    out.reserve(value.size());
    // Bytes before the first backslash need no inspection and are appended in bulk.
    out.append(value.substr(0, bs));
    std::size_t i = bs;
    while (i < value.size()) {
        const char ch = value[i];
        // A backslash that is the final byte has no partner, so it is written literally.
        if (ch != '\\' || i + 1 == value.size()) {
            out.push_back(ch);
            ++i;
            continue;
        }
        const char next = value[i + 1];
        switch (next) {
            case ':': out.push_back(';'); break;
            case 's': out.push_back(' '); break;
            case '\\': out.push_back('\\'); break;
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            default:
                out.push_back('\\');
                out.push_back(next);
                break;
        }
        // Both bytes are consumed together, so an escaped backslash cannot start another escape.
        // The input a, backslash, backslash, s gives a, backslash, s, not a space.
        i += 2;
    }
}

// A line whose tag or source section ends with its last byte ("@a=b ",
// ":abcd ") leaves an empty command: it parses to an Event with an empty Code
// and no arguments rather than failing, so the caller sees the tags/source.
Result<Event> parseToEvent(std::string_view line) {
    // A new parser starts with empty pools, so this path builds fresh strings on every call.
    Event ev;
    EventParser parser;
    if (auto err = parser.parse(line, ev)) return *err;
    return ev;
}

Status EventParser::parse(std::string_view line, Event& ev) {
    // LF is stripped before CR, so "PING x\r\n" and "PING x\n" both become "PING x". The five-byte
    // minimum is checked after stripping.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5) return malformed();

    ev.Raw.assign(line.data(), line.size());
    std::string_view rest = line;

    // The previous line's tag nodes wait in spareTags_ for this line's tags.
    if (ev.Tags) {
        // Nodes are extracted rather than destroyed, so their key and value strings keep their
        // buffers. Once the pool holds kMaxSpareTags nodes, the rest are freed by the reset.
        while (!ev.Tags->empty() && spareTags_.size() < kMaxSpareTags)
            spareTags_.push_back(ev.Tags->extract(ev.Tags->begin()));
        ev.Tags.reset();
    }
    // The tags are reset even when this line has none, so a tagless line leaves ev.Tags
    // disengaged.
    if (rest.front() == '@') {
        const auto sp = rest.find(' ');
        if (sp == npos) return malformed();
        // The substring drops the '@': "@a=b;c PING" gives the section "a=b;c".
        parseTags(rest.substr(1, sp - 1), ev.Tags.emplace());
        rest.remove_prefix(sp + 1);
    }

    // These are cleared on every line because the Event may still hold the previous line's values.
    ev.Nick.clear();
    ev.User.clear();
    ev.Host.clear();
    ev.Source.clear();
    if (!rest.empty() && rest.front() == ':') {
        const auto sp = rest.find(' ');
        if (sp == npos) return malformed();
        const auto src = rest.substr(1, sp - 1);
        ev.Source.assign(src.data(), src.size());
        const auto bang = src.find('!');
        const auto at = src.find('@');
        // Nick, User and Host are set only for a nick!user@host form with '!' before '@'. A plain
        // server name leaves them empty, while Source still keeps it.
        if (bang != npos && at != npos && bang < at) {
            ev.Nick.assign(src.substr(0, bang));
            ev.User.assign(src.substr(bang + 1, at - bang - 1));
            ev.Host.assign(src.substr(at + 1));
        }
        rest.remove_prefix(sp + 1);
    }

    std::string_view head = rest;
    std::string_view trailing;
    bool hasTrailing = false;
    // The first " :" starts the trailing argument, which keeps its spaces: "PRIVMSG #c :hi there"
    // gives the head "PRIVMSG #c" and the trailing argument "hi there".
    if (const auto tp = rest.find(" :"); tp != npos) {
        head = rest.substr(0, tp);
        trailing = rest.substr(tp + 2);
        hasTrailing = true;
    }

    auto sp = head.find(' ');
    upperCommand(head.substr(0, sp), ev.Code);
    auto& args = ev.Arguments;
    // One allocation for a new record's vector, as many as the line needs.
    if (args.capacity() == 0)
        args.reserve(static_cast<std::size_t>(std::count(head.begin(), head.end(), ' ')) + (hasTrailing ? 1 : 0));
    // n counts the arguments written for this line; any slots past n afterwards are leftovers from
    // a longer earlier line.
    std::size_t n = 0;
    // Assigns into the strings already there, so their buffers are reused.
    auto put = [&](std::string_view a) {
        // When the vector is full, a pooled string is moved in before it is assigned, so its
        // buffer is reused; a new string is built only when the pool is empty.
        if (n == args.size()) {
            if (spareArgs_.empty()) {
                args.emplace_back(a);
                ++n;
                return;
            }
            args.push_back(std::move(spareArgs_.back()));
            spareArgs_.pop_back();
        }
        args[n++].assign(a.data(), a.size());
    };
    // Every single space starts an argument, so doubled spaces give empty arguments: "MODE  x"
    // yields "" and "x".
    while (sp != npos) {
        head.remove_prefix(sp + 1);
        sp = head.find(' ');
        put(head.substr(0, sp));
    }
    if (hasTrailing) put(trailing);
    // Surplus strings go back into the pool up to kMaxSpareArgs. For example, after a
    // five-argument line a two-argument line trims three strings.
    while (args.size() > n) {
        if (spareArgs_.size() < kMaxSpareArgs) spareArgs_.push_back(std::move(args.back()));
        args.pop_back();
    }
    return std::nullopt;
}

void EventParser::parseTags(std::string_view section, irc::Tags& tags) {
    for (;;) {
        // Each ';'-separated piece is key or key=value, and a missing '=' gives an empty value. An
        // empty piece, as from "a;;b" or a trailing ';', inserts an empty key.
        const auto semi = section.find(';');
        const auto piece = section.substr(0, semi);
        const auto eq = piece.find('=');
        const auto key = piece.substr(0, eq);
        const auto value = eq == npos ? std::string_view() : piece.substr(eq + 1);
        // lower_bound both finds a repeated key and gives the insertion hint, so each piece costs
        // one lookup.
        auto it = tags.lower_bound(key);
        if (it != tags.end() && it->first == key) {
            unescapeTagValue(value, it->second);  // a repeated key: the last value wins
        } else if (!spareTags_.empty()) {
            auto node = std::move(spareTags_.back());
            spareTags_.pop_back();
            // The key of a detached node can be rewritten freely; the map only orders by it once
            // the node is inserted.
            node.key().assign(key.data(), key.size());
            unescapeTagValue(value, node.mapped());
            tags.insert(it, std::move(node));
        } else {
            unescapeTagValue(value, tags.emplace_hint(it, std::string(key), std::string())->second);
        }
        if (semi == npos) return;
        section.remove_prefix(semi + 1);
    }
}

}  // namespace irc
