/*
 * Maps charset labels to encodings that read every ASCII byte as ASCII, and collects every charset
 * label a document body declares so a caller can check each against that list.
 * asciiCompatibleEncoding trims a label and compares it without case to each label in the
 * encodings table, and asciiCompatibleLabels flattens the same table in the same order.
 * declaredCharsets first reads an XML declaration at the body's start, then walks every "<meta"
 * tag with nextAttribute, passing charset values through resolvedReferences and content values
 * through resolvedReferences, lower-casing and contentCharsets. The helpers keep no state of their
 * own; each appends to the caller's list in the order it finds labels.
 */
#include "Platform/Web/DocumentCharset.h"

#include <initializer_list>
#include <utility>

namespace {

// One encoding name and the labels that map to it; lookups walk the table from the top, so the
// first matching label decides the name returned.
struct Encoding {
    const char *name;
    std::initializer_list<const char *> labels;
};

// The web's labels of single-byte and of stateless multi-byte encodings whose lead bytes never
// take an ASCII byte that could end markup. Left out: labels the engine does not read as the
// encoding they name (it reads them as its default, or fails on the colon in a type).
constexpr Encoding encodings[] = {
    {"UTF-8",
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "l2",
      "latin2"}},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "l3",
      "latin3"}},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "l4",
      "latin4"}},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5"}},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6"}},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "sun_eu_greek"}},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "visual"}},
    {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "l1", "latin1", "us-ascii",
      "windows-1252", "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"}},
    {"gb18030", {"gb18030"}},
    {"Big5", {"big5", "cn-big5", "csbig5", "x-x-big5"}},
    {"Big5-HKSCS", {"big5-hkscs"}}, // the engine keeps it apart from Big5
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"Shift_JIS",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {"EUC-KR",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {"x-user-defined", {"x-user-defined"}},
};

// The five bytes counted as ASCII whitespace; vertical tab is not one of them, so a "\v" stays
// part of a label or an attribute name.
bool isAsciiWhitespace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// What the engine takes for blanks around an XML declaration's '=' and a content's charset:
// control characters too (and bytes past ASCII in a declaration).
bool isBlankOrControl(char c) {
    // The uchar cast keeps bytes from 0x80 up, which are negative as char, out of this test, so
    // only NUL through space count here.
    return uchar(c) <= 0x20;
}

// The length check comes first so sliced never runs past the end: "<me" at the body's very end
// reads as no match rather than failing.
bool startsWithNoCase(QByteArrayView text, qsizetype at, QByteArrayView word) {
    return text.size() - at >= word.size() &&
           text.sliced(at, word.size()).compare(word, Qt::CaseInsensitive) == 0;
}

// An attribute value as the engine's tokenizer reads it: character references are resolved,
// so that none can spell a charset that the bytes do not. Named references that stand for
// ASCII are the only ones that could; the others stay as written, and read as no label.
QByteArray resolvedReferences(QByteArrayView value) {
    // Each name carries its own ';' and is matched case-sensitively by prefix in table order,
    // which is why both "quot;" and "QUOT;" are listed and why "&quot" without a semicolon stays
    // as written.
    static const std::pair<const char *, char> named[] = {
        {"Tab;", '\t'},   {"NewLine;", '\n'}, {"quot;", '"'},   {"QUOT;", '"'},   {"apos;", '\''},
        {"amp;", '&'},    {"AMP;", '&'},      {"equals;", '='}, {"semi;", ';'},   {"colon;", ':'},
        {"lowbar;", '_'}, {"UnderBar;", '_'}, {"period;", '.'}, {"sol;", '/'},    {"lt;", '<'},
        {"LT;", '<'},     {"gt;", '>'},       {"GT;", '>'},     {"excl;", '!'},   {"num;", '#'},
        {"comma;", ','},  {"plus;", '+'},     {"quest;", '?'},  {"commat;", '@'},
    };
    QByteArray resolved;
    // Every branch below moves at forward, either past one copied byte or past a whole reference.
    for (qsizetype at = 0; at < value.size();) {
        if (value[at] != '&') {
            resolved += value[at++];
            continue;
        }
        // A numeric reference is "&#" then decimal digits, or "&#x" or "&#X" then hex digits;
        // ORing 0x20 folds 'X' to 'x' for the test.
        if (at + 1 < value.size() && value[at + 1] == '#') {
            const bool hex = at + 2 < value.size() && (value[at + 2] | 0x20) == 'x';
            qsizetype end = at + (hex ? 3 : 2);
            uint code = 0;
            const qsizetype digits = end;
            for (; end < value.size(); ++end) {
                // In hex mode ORing 0x20 lower-cases 'A' to 'F' and leaves '0' to '9' unchanged,
                // since digits already have that bit set.
                const char c = char(value[end] | (hex ? 0x20 : 0));
                const int digit = c >= '0' && c <= '9'          ? c - '0'
                                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                : -1;
                if (digit < 0)
                    break;
                // Once code passes 0x10FFFF it stops growing, so a long digit run cannot wrap the
                // uint back into ASCII: "&#4294967393;" stays above the limit instead of wrapping
                // to 97, 'a'.
                code = code > 0x10FFFF ? code : code * (hex ? 16 : 10) + uint(digit);
            }
            // No digits after "&#" or "&#x": only the '&' is copied here, and the bytes after it
            // are read again as plain text on the next turns.
            if (end == digits) {
                resolved += value[at++];
                continue;
            }
            // Anything but ASCII (and NUL, which reads as a replacement) is in no label.
            resolved += code > 0 && code < 0x80 ? char(code) : '\x80';
            // The semicolon is optional after a numeric reference and is consumed only when it is
            // there.
            at = end < value.size() && value[end] == ';' ? end + 1 : end;
            continue;
        }
        // Only the names in the table are resolved; an '&' that starts none of them is copied as
        // an ordinary byte.
        bool found = false;
        for (const auto &[name, character] : named) {
            if (value.sliced(at + 1).startsWith(QByteArrayView(name))) {
                resolved += character;
                // Skips the '&' and the whole name with its ';', so "&colon;x" leaves at on the
                // 'x'.
                at += 1 + qsizetype(qstrlen(name));
                found = true;
                break;
            }
        }
        if (!found)
            resolved += value[at++];
    }
    return resolved;
}

// Every charset a meta element's content names ("text/html; charset=..."), quoted or not.
void contentCharsets(QByteArrayView content, QList<QByteArray> &found) {
    // The search is case-sensitive, so the caller lower-cases the content first; each hit moves at
    // past the word, so a "charset" with no '=' after it is passed over and the search goes on
    // from there.
    for (qsizetype at = 0; (at = content.indexOf("charset", at)) >= 0;) {
        at += 7;
        while (at < content.size() && isBlankOrControl(content[at]))
            ++at;
        if (at >= content.size() || content[at] != '=')
            continue;
        ++at;
        while (at < content.size() && isBlankOrControl(content[at]))
            ++at;
        // An '=' at the very end leaves no value, and nothing after it could name another charset.
        if (at >= content.size())
            return;
        qsizetype end = at;
        // A quoted value runs to the matching quote, or to the end when it is never closed:
        // "text/html; charset='koi8-r" gives "koi8-r".
        if (content[at] == '"' || content[at] == '\'') {
            const qsizetype close = content.indexOf(content[at], at + 1);
            end = close < 0 ? content.size() : close;
            ++at;
        } else {
            // An unquoted value stops at a blank or control, a quote or ';', so "text/html;
            // charset=utf-8; x" gives "utf-8".
            while (end < content.size() && !isBlankOrControl(content[end]) && content[end] != '"' &&
                   content[end] != '\'' && content[end] != ';')
                ++end;
        }
        found.append(content.sliced(at, end - at).toByteArray());
        // The next search starts at the value's end, so a value such as "charset" cannot be read
        // as a second match of itself.
        at = end;
    }
}

// One attribute of a tag from `at`, as markup is read before an encoding is known; false at
// the tag's end. Names come lower-cased, values as written.
bool nextAttribute(QByteArrayView body, qsizetype &at, QByteArray &name, QByteArray &value) {
    // Both are cleared first, so a false return leaves them empty and a valueless attribute
    // returns with an empty value.
    name.clear();
    value.clear();
    // Stray '/' between attributes is skipped like whitespace, so "<meta/charset=x>" still yields
    // charset.
    while (at < body.size() && (isAsciiWhitespace(body[at]) || body[at] == '/'))
        ++at;
    if (at >= body.size() || body[at] == '>')
        return false;
    for (; at < body.size(); ++at) {
        const char c = body[at];
        // An '=' joins the name only as its first character: "=x=y" gives name "=x" and value "y".
        if (c == '=' && !name.isEmpty())
            break;
        // Whitespace after a name: it has a value only when '=' follows; otherwise at is left on
        // the next attribute's first byte.
        if (isAsciiWhitespace(c)) {
            while (at < body.size() && isAsciiWhitespace(body[at]))
                ++at;
            if (at >= body.size() || body[at] != '=')
                return true;
            break;
        }
        // A '/' or '>' ends a valueless name and at stays on it, so the next call skips the '/' or
        // stops at the '>'.
        if (c == '/' || c == '>')
            return true;
        name += char(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    }
    // The loop leaves at on the '=' it broke at, or at the body's end when the name ran out, which
    // the size check below then catches.
    ++at; // past the '='
    while (at < body.size() && isAsciiWhitespace(body[at]))
        ++at;
    if (at >= body.size())
        return true;
    // A quoted value runs to its matching quote or, unclosed, to the body's end; at then moves one
    // past the quote.
    if (body[at] == '"' || body[at] == '\'') {
        const char quote = body[at];
        const qsizetype close = body.indexOf(quote, at + 1);
        const qsizetype end = close < 0 ? body.size() : close;
        value = body.sliced(at + 1, end - at - 1).toByteArray();
        at = end + 1;
        return true;
    }
    // An unquoted value stops only at whitespace or '>', so quotes and '/' inside it stay part of
    // the value.
    while (at < body.size() && !isAsciiWhitespace(body[at]) && body[at] != '>')
        value += body[at++];
    return true;
}

// The encoding named in an XML declaration, as the engine finds it (only at the very start).
void xmlDeclarationCharsets(QByteArrayView body, QList<QByteArray> &found) {
    // Matched case-sensitively and only at offset zero: a leading blank or byte order mark means
    // no declaration is read.
    if (!body.startsWith("<?xml"))
        return;
    // The first '>' ends the declaration; with none the whole body is searched.
    const qsizetype close = body.indexOf('>');
    // Lowering once here lets "ENCODING" match and makes every label found here come back
    // lower-case.
    const QByteArray declaration = (close < 0 ? body : body.first(close)).toByteArray().toLower();
    for (qsizetype at = 0; (at = declaration.indexOf("encoding", at)) >= 0;) {
        at += 8;
        // Around the declaration's '=' any byte from 0x80 up is skipped too, besides controls and
        // space.
        const auto skipBlanks = [&] {
            while (at < declaration.size() &&
                   (isBlankOrControl(declaration[at]) || uchar(declaration[at]) >= 0x80))
                ++at;
        };
        skipBlanks();
        if (at >= declaration.size() || declaration[at] != '=')
            continue;
        ++at;
        skipBlanks();
        if (at >= declaration.size())
            return;
        const char quote = declaration[at];
        // An unquoted value starts at its first byte whatever it is and stops at a blank, control
        // or '?': encoding=utf-8?> gives "utf-8".
        qsizetype end = at + 1;
        if (quote == '"' || quote == '\'') {
            const qsizetype closing = declaration.indexOf(quote, at + 1);
            end = closing < 0 ? declaration.size() : closing;
            ++at;
        } else {
            while (end < declaration.size() && !isBlankOrControl(declaration[end]) &&
                   declaration[end] != '?')
                ++end;
        }
        found.append(declaration.sliced(at, end - at));
        at = end;
    }
}

} // namespace

// Trims ASCII whitespace at both ends, then compares without case against each label in table
// order: " Latin1\n" trims to "Latin1", matches "latin1" and returns "windows-1252"; an unknown
// label returns an empty array.
QByteArray asciiCompatibleEncoding(QByteArrayView label) {
    qsizetype start = 0, end = label.size();
    while (start < end && isAsciiWhitespace(label[start]))
        ++start;
    while (end > start && isAsciiWhitespace(label[end - 1]))
        --end;
    const QByteArrayView trimmed = label.sliced(start, end - start);
    for (const Encoding &encoding : encodings)
        for (const char *known : encoding.labels)
            if (trimmed.compare(QByteArrayView(known), Qt::CaseInsensitive) == 0)
                return encoding.name;
    return {};
}

// Labels come out in the same order the lookup walks them.
QList<QByteArray> asciiCompatibleLabels() {
    QList<QByteArray> labels;
    for (const Encoding &encoding : encodings)
        for (const char *known : encoding.labels)
            labels.append(known);
    return labels;
}

// Labels of an XML declaration come first in the list, then every meta label in the order its tag
// stands in the body.
QList<QByteArray> declaredCharsets(QByteArrayView body) {
    QList<QByteArray> found;
    xmlDeclarationCharsets(body, found);
    // Every meta tag, also in what a comment, a script or another tag's attribute may hide.
    for (qsizetype at = 0; (at = body.indexOf('<', at)) >= 0;) {
        // at now points just after the '<', and every '<' in the body is tried, whatever it stands
        // in.
        ++at;
        // "meta" must be followed by whitespace or '/', so "<metadata" and "<meta>" are passed
        // over; the bound check keeps body[at + 4] inside the body.
        if (!startsWithNoCase(body, at, "meta") || at + 4 >= body.size() ||
            !(isAsciiWhitespace(body[at + 4]) || body[at + 4] == '/'))
            continue;
        qsizetype attributes = at + 4;
        QByteArray name, value;
        // Every charset and content attribute of the tag counts, repeated ones too, each in turn.
        while (nextAttribute(body, attributes, name, value)) {
            if (name == "charset")
                found.append(resolvedReferences(value));
            else if (name == "content")
                contentCharsets(resolvedReferences(value).toLower(), found);
        }
    }
    return found;
}
