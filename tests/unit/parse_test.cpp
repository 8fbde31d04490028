/*
 * Exercises the IRC line parser: parseToEvent turns one line into an Event holding its raw text,
 * upper-cased command, arguments, source split into nick, user and host, and optional tags, and
 * irc::EventParser fills a caller's Event the same way so one record can be reused line after
 * line. A shared table from parseCases drives both, and the reuse test replays it in several
 * orders to show nothing carries over from one line to the next. The remaining tests check
 * upperCommand, unescapeTagValue against a local escaper, invariants over random lines, and print
 * a throughput figure without asserting it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "irc/protocol/parse.hpp"

namespace {

using irc::Event;
using irc::parseToEvent;
using irc::unescapeTagValue;
using Args = std::vector<std::string>;

// One row of the parser table. When ok is false every field after it is ignored and only the error
// message is checked. tags nullopt means the line had no tag section, which differs from a section
// that parsed to blank entries.
struct ParseCase {
    const char* name;
    std::string line;
    bool ok;
    std::string raw;
    std::string code;
    Args args;
    std::string source;
    std::string nick;
    std::string user;
    std::string host;
    std::optional<irc::Tags> tags;
};

// Builds a string from an explicit length so embedded NUL bytes are kept; constructing from a bare
// const char* would stop at the first NUL.
std::string S(const char* s, std::size_t n) { return std::string(s, n); }

// Source and tag rules the table fixes: the source splits at its first '!' and the first '@' after
// that, and nick, user and host all stay empty unless both appear in that order ("nick@host!x",
// "nick!user"). Tag pieces split on ';' and then at the first '='; keys keep their case and
// escapes, values are unescaped, a later duplicate key wins, and an empty piece, even a bare "@",
// yields an empty key with an empty value.
const std::vector<ParseCase>& parseCases() {
    // Line rules the table fixes: one trailing LF and then one CR are removed, in that order only;
    // what remains must be at least 5 bytes ("PING" fails, "PINGS" parses), and a tag or source
    // section must be followed by a space. Arguments split at every single space, so doubled,
    // trailing or leading spaces give empty entries or an empty command, and a ':' word right
    // after the source becomes the upper-cased command.
    static const std::vector<ParseCase> cases = {
        {"ping with crlf", "PING :abc\r\n", true, "PING :abc", "PING", {"abc"}, "", "", "", "", std::nullopt},
        {"full source", ":nick!user@host PRIVMSG #chan :hello world", true,
         ":nick!user@host PRIVMSG #chan :hello world", "PRIVMSG", {"#chan", "hello world"}, "nick!user@host",
         "nick", "user", "host", std::nullopt},
        {"server source", ":srv 001 me :Welcome", true, ":srv 001 me :Welcome", "001", {"me", "Welcome"}, "srv",
         "", "", "", std::nullopt},
        {"at before bang", ":nick@host!x CMD a", true, ":nick@host!x CMD a", "CMD", {"a"}, "nick@host!x", "", "",
         "", std::nullopt},
        {"bang without at", ":nick!user CMD a", true, ":nick!user CMD a", "CMD", {"a"}, "nick!user", "", "", "",
         std::nullopt},
        {"first bang first at", ":n!u!v@h@x CMD a", true, ":n!u!v@h@x CMD a", "CMD", {"a"}, "n!u!v@h@x", "n",
         "u!v", "h@x", std::nullopt},
        {"empty nick", ":!u@h CMD a", true, ":!u@h CMD a", "CMD", {"a"}, "!u@h", "", "u", "h", std::nullopt},
        {"empty user and host", ":n!@ CMD a", true, ":n!@ CMD a", "CMD", {"a"}, "n!@", "n", "", "", std::nullopt},
        {"lower-case command", "privmsg #c hi", true, "privmsg #c hi", "PRIVMSG", {"#c", "hi"}, "", "", "", "",
         std::nullopt},
        {"mixed-case command", "PrIvMsG #c hi", true, "PrIvMsG #c hi", "PRIVMSG", {"#c", "hi"}, "", "", "", "",
         std::nullopt},
        {"double space", "CMD a  b", true, "CMD a  b", "CMD", {"a", "", "b"}, "", "", "", "", std::nullopt},
        {"trailing space", "CMD a b ", true, "CMD a b ", "CMD", {"a", "b", ""}, "", "", "", "", std::nullopt},
        {"empty trailing", "CMD #c :", true, "CMD #c :", "CMD", {"#c", ""}, "", "", "", "", std::nullopt},
        {"colon inside trailing", "CMD #c :a :b", true, "CMD #c :a :b", "CMD", {"#c", "a :b"}, "", "", "", "",
         std::nullopt},
        {"colon inside middle", "CMD a:b c", true, "CMD a:b c", "CMD", {"a:b", "c"}, "", "", "", "", std::nullopt},
        {"trailing right after command", "CMD :x y", true, "CMD :x y", "CMD", {"x y"}, "", "", "", "", std::nullopt},
        {"too short after crlf", "PING\r\n", false, "", "", {}, "", "", "", "", std::nullopt},
        {"four bytes", "PING", false, "", "", {}, "", "", "", "", std::nullopt},
        {"five bytes", "PINGS", true, "PINGS", "PINGS", {}, "", "", "", "", std::nullopt},
        {"ping with space", "PING ", true, "PING ", "PING", {""}, "", "", "", "", std::nullopt},
        {"tags without space", "@a=b", false, "", "", {}, "", "", "", "", std::nullopt},
        {"long tags without space", "@aaaa=bbbb;cccc", false, "", "", {}, "", "", "", "", std::nullopt},
        {"source without space", ":n!u@h", false, "", "", {}, "", "", "", "", std::nullopt},
        {"tags then source without space", "@a=b :n!u@h", false, "", "", {}, "", "", "", "", std::nullopt},
        {"only crlf", "\r\n", false, "", "", {}, "", "", "", "", std::nullopt},
        {"empty", "", false, "", "", {}, "", "", "", "", std::nullopt},
        {"lf cr order", "X y\n\r", false, "", "", {}, "", "", "", "", std::nullopt},
        {"lf cr order long", "CMD xy\n\r", true, "CMD xy\n", "CMD", {"xy\n"}, "", "", "", "", std::nullopt},
        {"only one cr removed", "CMD a\r\r\n", true, "CMD a\r", "CMD", {"a\r"}, "", "", "", "", std::nullopt},
        {"only one lf removed", "CMD a\n\n", true, "CMD a\n", "CMD", {"a\n"}, "", "", "", "", std::nullopt},
        {"crlf crlf", "CMD a\r\n\r\n", true, "CMD a\r\n", "CMD", {"a\r\n"}, "", "", "", "", std::nullopt},
        {"bare cr", "CMD a\r", true, "CMD a", "CMD", {"a"}, "", "", "", "", std::nullopt},
        {"bare lf", "CMD a\n", true, "CMD a", "CMD", {"a"}, "", "", "", "", std::nullopt},
        {"leading space kept", " CMD a\r\n", true, " CMD a", "", {"CMD", "a"}, "", "", "", "", std::nullopt},
        {"tags and source", "@time=12;msgid=a\\sb :n!u@h PRIVMSG #c :x", true,
         "@time=12;msgid=a\\sb :n!u@h PRIVMSG #c :x", "PRIVMSG", {"#c", "x"}, "n!u@h", "n", "u", "h",
         irc::Tags{{"time", "12"}, {"msgid", "a b"}}},
        {"tags with empty values", "@a;b= PING x", true, "@a;b= PING x", "PING", {"x"}, "", "", "", "",
         irc::Tags{{"a", ""}, {"b", ""}}},
        {"empty key", "@=v X y", true, "@=v X y", "X", {"y"}, "", "", "", "", irc::Tags{{"", "v"}}},
        {"empty tag section", "@ PING x", true, "@ PING x", "PING", {"x"}, "", "", "", "", irc::Tags{{"", ""}}},
        {"duplicate key last wins", "@a=1;a=2 X y", true, "@a=1;a=2 X y", "X", {"y"}, "", "", "", "",
         irc::Tags{{"a", "2"}}},
        {"equals inside value", "@k=a=b=c X y", true, "@k=a=b=c X y", "X", {"y"}, "", "", "", "",
         irc::Tags{{"k", "a=b=c"}}},
        {"empty pieces", "@a;;b X y", true, "@a;;b X y", "X", {"y"}, "", "", "", "",
         irc::Tags{{"a", ""}, {"", ""}, {"b", ""}}},
        {"keys keep case and escapes", "@K=1;k=2;a\\sb=\\:x X y", true, "@K=1;k=2;a\\sb=\\:x X y", "X", {"y"}, "",
         "", "", "", irc::Tags{{"K", "1"}, {"k", "2"}, {"a\\sb", ";x"}}},
        {"vendor key", "@+example.com/foo=bar :s CMD", true, "@+example.com/foo=bar :s CMD", "CMD", {}, "s", "",
         "", "", irc::Tags{{"+example.com/foo", "bar"}}},
        {"tags only", "@abc ", true, "@abc ", "", {}, "", "", "", "", irc::Tags{{"abc", ""}}},
        {"tags then two spaces", "@a=b  X y", true, "@a=b  X y", "", {"X", "y"}, "", "", "", "",
         irc::Tags{{"a", "b"}}},
        {"source only", ":abcd ", true, ":abcd ", "", {}, "abcd", "", "", "", std::nullopt},
        {"source then trailing", ":abcd  :text", true, ":abcd  :text", "", {"text"}, "abcd", "", "", "",
         std::nullopt},
        {"source then colon word", ":n!u@h :text", true, ":n!u@h :text", ":TEXT", {}, "n!u@h", "n", "u", "h",
         std::nullopt},
        {"leading spaces", "  PING x", true, "  PING x", "", {"", "PING", "x"}, "", "", "", "", std::nullopt},
        {"nul bytes are data", S("CMD a\0b c", 9), true, S("CMD a\0b c", 9), "CMD", {S("a\0b", 3), "c"}, "", "",
         "", "", std::nullopt},
        {"utf-8 in trailing", "PRIVMSG #c :h\xc3\xa9llo", true, "PRIVMSG #c :h\xc3\xa9llo", "PRIVMSG",
         {"#c", "h\xc3\xa9llo"}, "", "", "", "", std::nullopt},
    };
    // Static storage builds the rows once and keeps them at fixed addresses, which the reuse test
    // relies on when it shuffles pointers to them.
    return cases;
}

TEST(ParseToEvent, Table) {
    for (const auto& c : parseCases()) {
        SCOPED_TRACE(c.name);
        const auto r = parseToEvent(c.line);
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            // Every failure, whatever its cause, carries this same message.
            EXPECT_EQ(r.error().message, "malformed msg from server");
            continue;
        }
        const Event& e = r.value();
        EXPECT_EQ(e.Raw, c.raw);
        EXPECT_EQ(e.Code, c.code);
        EXPECT_EQ(e.Arguments, c.args);
        EXPECT_EQ(e.Source, c.source);
        EXPECT_EQ(e.Nick, c.nick);
        EXPECT_EQ(e.User, c.user);
        EXPECT_EQ(e.Host, c.host);
        EXPECT_EQ(e.Tags, c.tags);
        // parseToEvent attaches no connection or context; both stay null.
        EXPECT_EQ(e.Connection, nullptr);
        EXPECT_EQ(e.Ctx, nullptr);
        EXPECT_EQ(e.Message(), c.args.empty() ? std::string() : c.args.back());
    }
}

TEST(EventParser, OneRecordParsedAgainMatchesEveryFreshParse) {
    // The reader parses every line into the same Event: nothing of an earlier
    // line (tags, source, extra arguments) may survive into a later one.
    std::vector<const ParseCase*> order;
    for (const auto& c : parseCases()) order.push_back(&c);
    std::vector<const ParseCase*> all = order;
    // The list holds every row forward, then reversed, then shuffled, so each row follows several
    // different predecessors, failing rows included.
    all.insert(all.end(), order.rbegin(), order.rend());
    // A fixed seed gives the same shuffled order on every run.
    std::mt19937 rng(11);
    std::shuffle(order.begin(), order.end(), rng);
    all.insert(all.end(), order.begin(), order.end());

    irc::EventParser parser;
    Event e;
    // The pointer is only compared, never followed; the event's own address gives a non-null value
    // no parse would set.
    auto* const conn = reinterpret_cast<irc::Connection*>(&e);  // any recognisable address
    e.Connection = conn;
    for (const ParseCase* c : all) {
        SCOPED_TRACE(c->name);
        const auto err = parser.parse(c->line, e);
        // parse returns an error object that is empty on success.
        ASSERT_EQ(!err, c->ok);
        if (!c->ok) {
            EXPECT_EQ(err->message, "malformed msg from server");
            // A failing row is skipped unchecked, but the next successful row is compared in full,
            // so whatever a failed parse left in e must be overwritten.
            continue;
        }
        EXPECT_EQ(e.Raw, c->raw);
        EXPECT_EQ(e.Code, c->code);
        EXPECT_EQ(e.Arguments, c->args);
        EXPECT_EQ(e.Source, c->source);
        EXPECT_EQ(e.Nick, c->nick);
        EXPECT_EQ(e.User, c->user);
        EXPECT_EQ(e.Host, c->host);
        EXPECT_EQ(e.Tags, c->tags);
        EXPECT_EQ(e.Connection, conn);  // left to the caller
    }
}

TEST(EventParser, ManyTagsAndArgumentsThenFewer) {
    // More tags and arguments than the parser keeps spare, then fewer again.
    std::string tags = "@", args;
    irc::Tags wantTags;
    Args wantArgs;
    for (int i = 0; i < 50; ++i) {
        // Values use the \s escape so each one passes through unescaping; the first tag has no
        // leading ';'. Tag i is k<i> with value "v <i>".
        tags += (i ? ";k" : "k") + std::to_string(i) + "=v\\s" + std::to_string(i);
        wantTags["k" + std::to_string(i)] = "v " + std::to_string(i);
        args += " a" + std::to_string(i);
        wantArgs.push_back("a" + std::to_string(i));
    }
    irc::EventParser parser;
    Event e;
    // Three rounds, so the containers shrink from fifty entries to two or one and then grow back
    // each time.
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(parser.parse(tags + " :n!u@h CMD" + args, e));
        EXPECT_EQ(e.Tags, wantTags);
        EXPECT_EQ(e.Arguments, wantArgs);
        ASSERT_FALSE(parser.parse("@k7=x;new=y CMD one :two words", e));
        EXPECT_EQ(e.Tags, (irc::Tags{{"k7", "x"}, {"new", "y"}}));
        EXPECT_EQ(e.Arguments, (Args{"one", "two words"}));
        // The previous line's source "n!u@h" must be cleared when a line has none.
        EXPECT_EQ(e.Source, "");
        EXPECT_EQ(e.Nick, "");
        ASSERT_FALSE(parser.parse("PING :x", e));
        // A line without tags leaves Tags as an empty optional, not an empty map.
        EXPECT_FALSE(e.Tags.has_value());
        EXPECT_EQ(e.Arguments, (Args{"x"}));
    }
}

// Forty middle parameters plus the trailing one make 41 arguments, all kept; Raw drops the CRLF
// appended below.
TEST(ParseToEvent, NoLimitOnArguments) {
    std::string line = "CMD";
    Args expected;
    for (int i = 0; i < 40; ++i) {
        line += " p" + std::to_string(i);
        expected.push_back("p" + std::to_string(i));
    }
    line += " :last one";
    expected.push_back("last one");
    const auto r = parseToEvent(line + "\r\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Arguments, expected);
    EXPECT_EQ(r->Message(), "last one");
    EXPECT_EQ(r->Raw, line);
}

TEST(ParseToEvent, MessageOfEventWithoutArguments) {
    // QUIT with a source and no arguments; Message() on it and on a default Event gives an empty
    // string.
    const auto r = parseToEvent(":srv QUIT");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Arguments.empty());
    EXPECT_EQ(r->Message(), "");
    EXPECT_EQ(irc::Event{}.Message(), "");
}

TEST(ParseToEvent, ResultDoesNotReferToTheInput) {
    std::string line = "@k=v :n!u@h PRIVMSG #c :text here\r\n";
    auto r = parseToEvent(line);
    ASSERT_TRUE(r.ok());
    line.assign(line.size(), 'Z');  // the event must own copies of every piece
    EXPECT_EQ(r->Raw, "@k=v :n!u@h PRIVMSG #c :text here");
    EXPECT_EQ(r->Nick, "n");
    EXPECT_EQ(r->Host, "h");
    EXPECT_EQ(r->Arguments, (Args{"#c", "text here"}));
    EXPECT_EQ(r->Tags, (irc::Tags{{"k", "v"}}));
}

TEST(ParseToEvent, InputIsNotReadPastItsEnd) {
    // A view into a larger buffer: bytes after the view must not change the result.
    const std::string buffer = "CMD a :b\r\nEXTRA STUFF";
    // The view is "CMD a :b"; the CRLF and text after it lie outside and must not be stripped or
    // parsed.
    const auto r = parseToEvent(std::string_view(buffer).substr(0, 8));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Raw, "CMD a :b");
    EXPECT_EQ(r->Arguments, (Args{"a", "b"}));
    const std::string tags = "@abc X";
    const auto t = parseToEvent(std::string_view(tags).substr(0, 5));  // "@abc " ends at the space
    ASSERT_TRUE(t.ok());
    // The 'X' past the view must not become the command, so the line is tags only.
    EXPECT_EQ(t->Code, "");
    EXPECT_TRUE(t->Arguments.empty());
}

struct UpperCase {
    const char* name;
    std::string in;
    std::string want;
};

// upperCommand upper-cases ASCII letters and leaves digits and punctuation alone; for non-ASCII
// UTF-8 letters the table also expects upper-case forms, which need not keep the byte length
// ("long s" gives a single "S"). Bytes that are not valid UTF-8, a truncated sequence included,
// are copied unchanged while the ASCII around them is still upper-cased.
TEST(ParseToEvent, CommandUpperCasing) {
    const UpperCase cases[] = {
        {"ascii", "privmsg", "PRIVMSG"},
        {"digits and punctuation unchanged", "a1_b-c[", "A1_B-C["},
        {"latin-1", "caf\xc3\xa9\xc3\xbf", "CAF\xc3\x89\xc5\xb8"},
        {"division sign unchanged", "a\xc3\xb7", "A\xc3\xb7"},
        {"sharp s unchanged", "\xc3\x9f", "\xc3\x9f"},
        {"micro sign", "\xc2\xb5", "\xce\x9c"},
        {"latin extended-a", "\xc4\x81\xc5\x82\xc5\xba\xc4\xb1", "\xc4\x80\xc5\x81\xc5\xb9I"},
        {"long s", "\xc5\xbf", "S"},
        {"greek", "\xce\xb1\xce\xb2\xcf\x82\xce\xac\xcf\x8e", "\xce\x91\xce\x92\xce\xa3\xce\x86\xce\x8f"},
        {"cyrillic", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\xd1\x91", "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2\xd0\x81"},
        {"cyrillic extended", "\xd1\xa1\xd3\x82\xd3\x8f", "\xd1\xa0\xd3\x81\xd3\x80"},
        {"latin extended additional", "\xe1\xba\xa1", "\xe1\xba\xa0"},
        {"fullwidth", "\xef\xbd\x81", "\xef\xbc\xa1"},
        {"upper-case input unchanged", "\xc3\x89\xce\x91\xd0\x9f", "\xc3\x89\xce\x91\xd0\x9f"},
        {"cjk unchanged", "\xe6\x97\xa5", "\xe6\x97\xa5"},
        {"invalid bytes kept", "a\xff" "b\xc3", "A\xff" "B\xc3"},
        {"truncated sequence then ascii", "\xe6\x97x", "\xe6\x97X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(irc::upperCommand(c.in), c.want);
        const auto r = parseToEvent(c.in + " arg");
        ASSERT_TRUE(r.ok());
        // parseToEvent must give the command the same form upperCommand does.
        EXPECT_EQ(r->Code, c.want);
    }
}

struct UnescapeCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(UnescapeTagValue, Table) {
    const UnescapeCase cases[] = {
        {"empty", "", ""},
        {"plain", "abc def", "abc def"},
        {"semicolon", "\\:", ";"},
        {"space", "\\s", " "},
        {"backslash", "\\\\", "\\"},
        {"cr", "\\r", "\r"},
        {"lf", "\\n", "\n"},
        {"mixed", "a\\sb\\:c\\\\d\\re\\nf", "a b;c\\d\re\nf"},
        {"produced backslash starts nothing", "\\\\s", "\\s"},
        {"produced backslash before colon", "\\\\:", "\\:"},
        {"unknown escape kept", "\\x", "\\x"},
        {"unknown escape of semicolon kept", "\\;", "\\;"},
        {"escapes are case-sensitive", "\\S\\N", "\\S\\N"},
        {"unknown escape consumes its byte", "\\x\\s", "\\x "},
        {"backslash before backslash-s", "\\\\\\s", "\\ "},
        {"lone trailing backslash", "a\\", "a\\"},
        {"only a backslash", "\\", "\\"},
        {"pair then lone backslash", "\\\\\\", "\\\\"},
        {"escaped nul byte kept", S("\\\0z", 3), S("\\\0z", 3)},
        {"utf-8 after backslash kept", "\\\xc3\xa9", "\\\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unescapeTagValue(c.in), c.want);
    }
}

// The inverse of unescapeTagValue's five escapes, used to build round-trip inputs; every other
// byte, NUL and 0xff included, is copied unchanged. Escaping the backslash itself is what lets
// every value come back intact.
std::string escapeTagValue(const std::string& v) {
    std::string out;
    for (char ch : v) {
        switch (ch) {
            case ';': out += "\\:"; break;
            case ' ': out += "\\s"; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += ch;
        }
    }
    return out;
}

// 3000 random values of up to 16 bytes, drawn from separators, escape letters, NUL and 0xff so
// escapes and their look-alikes meet often; the fixed seed makes failures reproducible.
TEST(UnescapeTagValue, RoundTripsRandomValuesAndNeverGrows) {
    std::mt19937 rng(20240611);
    const char alphabet[] = {';', ' ', '\\', '\r', '\n', 's', ':', 'r', 'n', 'a', '=', '\0', '\xff'};
    // The brace-initialised char array has no terminator added, so sizeof alphabet is exactly its
    // 13 entries and pick covers every index.
    std::uniform_int_distribution<int> len(0, 16), pick(0, sizeof alphabet - 1);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string v;
        for (int n = len(rng); n > 0; --n) v.push_back(alphabet[pick(rng)]);
        SCOPED_TRACE(testing::PrintToString(v));
        const std::string esc = escapeTagValue(v);
        EXPECT_EQ(unescapeTagValue(esc), v);
        // Any byte string (escaped or not) must not grow.
        EXPECT_LE(unescapeTagValue(v).size(), v.size());
        // Through the whole parser as well.
        const auto r = parseToEvent("@k=" + esc + " CMD x");
        // The escaped value holds no space, ';', CR or LF, so "@k=" plus it is one tag and the
        // line always parses.
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->Tags.has_value());
        EXPECT_EQ(r->Tags->at("k"), v);
    }
}

TEST(ParseToEvent, RandomLinesKeepTheirInvariants) {
    // Properties that hold for every input, parsed or not.
    std::mt19937 rng(7);
    const char alphabet[] = {' ', ':', '@', '!', ';', '=', '\\', '\r', '\n', 'a', 'B', '1', '\0', '\xc3', '\xa9'};
    std::uniform_int_distribution<int> len(0, 24), pick(0, sizeof alphabet - 1);
    for (int iter = 0; iter < 5000; ++iter) {
        std::string line;
        for (int n = len(rng); n > 0; --n) line.push_back(alphabet[pick(rng)]);
        SCOPED_TRACE(testing::PrintToString(line));
        std::string_view want = line;
        // Mirrors the parser's stripping: one LF first, then one CR.
        if (!want.empty() && want.back() == '\n') want.remove_suffix(1);
        if (!want.empty() && want.back() == '\r') want.remove_suffix(1);
        const auto r = parseToEvent(line);
        if (want.size() < 5) {
            EXPECT_FALSE(r.ok());
            continue;
        }
        if (!r.ok()) {
            // Only a tag or source section without a space may fail.
            EXPECT_TRUE(want.front() == '@' || want.front() == ':');
            continue;
        }
        EXPECT_EQ(r->Raw, want);
        // A tag map exists exactly when the line begins with '@', even when the section is empty.
        EXPECT_EQ(r->Tags.has_value(), want.front() == '@');
        EXPECT_EQ(r->Message(), r->Arguments.empty() ? std::string() : r->Arguments.back());
        // Code and arguments together never exceed the stripped line, since separators and leading
        // colons are dropped and no piece gains bytes.
        std::size_t total = r->Code.size();
        for (const auto& a : r->Arguments) total += a.size();
        EXPECT_LE(total, want.size());
    }
}

TEST(ParseToEvent, Throughput) {
    // Not asserted (shared machines, sanitizer builds); printed for a look.
    const std::vector<std::string> lines = {
        ":nick!user@host.example.com PRIVMSG #channel :hello there, how are you doing today?",
        "@time=2024-01-01T00:00:00.000Z;msgid=abc\\s123 :irc.example.net 001 me :Welcome to the network me",
        "PING :irc.example.net",
        ":irc.example.net 353 me = #chan :alice bob carol dave eve",
    };
    constexpr int kRounds = 50000;
    // Summing argument counts keeps the parses from being optimised away and feeds the check
    // below: the four lines carry 2, 2, 1 and 4 arguments.
    std::size_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        for (const auto& l : lines) {
            auto r = parseToEvent(l);
            sink += r->Arguments.size();
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Lines per second: 50000 rounds of 4 lines, 200000 parses, divided by the elapsed seconds.
    const double perSec = kRounds * lines.size() / took.count();
    EXPECT_EQ(sink, static_cast<std::size_t>(kRounds) * (2 + 2 + 1 + 4));
    // Also recorded as a test property, so it appears in gtest's XML report.
    RecordProperty("lines_per_second", std::to_string(static_cast<long long>(perSec)));
    std::printf("parseToEvent: %.0f lines/s\n", perSec);
}

}  // namespace
