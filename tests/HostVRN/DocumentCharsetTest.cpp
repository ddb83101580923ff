/*
 * Tests the charset rules that decide whether a response policy may be written into a page.
 * asciiCompatibleEncoding maps one label to the engine's encoding name, or to an empty array when
 * refused. declaredCharsets gathers every charset value a body could declare. withPolicies
 * combines the byte order mark, the Content-Type charset and the page's declarations into a yes or
 * no. Each table row runs under SCOPED_TRACE, so a failure names its case.
 */
#include "Platform/Web/DocumentCharset.h"

#include "Platform/Web/ResponsePolicy.h"

#include <gtest/gtest.h>

namespace {

TEST(DocumentCharset, OnlyLabelsOfAsciiCompatibleStatelessEncodingsAreKnown) {
    // The second row shows how a label is matched: ASCII blanks (tab, line feed, form feed,
    // carriage return, space) are trimmed and case is ignored, so " \t\nUTF8\f\r" still gives
    // "UTF-8".
    const struct {
        QByteArray label;
        const char *encoding; // empty: refused
    } cases[] = {
        {"utf-8", "UTF-8"},
        {" \t\nUTF8\f\r", "UTF-8"},
        {"ISO-8859-1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"Shift_JIS", "Shift_JIS"},
        {"gb18030", "gb18030"},
        {"koi8-u", "KOI8-U"},
        {"x-user-defined", "x-user-defined"},
        // UTF-16 and UTF-32 by any name.
        {"utf-16", ""},
        {"UTF-16LE", ""},
        {"x-utf-16le", ""},
        {"utf16_littleendian", ""},
        {"ibm-1200", ""},
        {"cp1201", ""},
        {"unicodefffe", ""},
        {"utf-32", ""},
        // EBCDIC, stateful, compressing and the encodings read as nothing.
        {"ibm037", ""},
        {"ebcdic-cp-us", ""},
        {"iso-2022-jp", ""},
        {"iso-2022-jp-2", ""},
        {"jis_encoding", ""},
        {"hz-gb-2312", ""},
        {"scsu", ""},
        {"bocu-1", ""},
        {"utf-7", ""},
        {"replacement", ""},
        // Labels the engine does not read as what they name.
        {"iso-8859-16", ""},
        {"koi8-ru", ""},
        {"iso_8859-1:1987", ""},
        // Not labels: quotes belong to what carries a label, a vertical tab is no blank.
        {"", ""},
        {"\"utf-8\"", ""},
        {"utf-8\v", ""},
        {"utf-8;", ""},
        {QByteArray("utf-8\0", 6), ""},
        {"utf 8", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        // A refused label must return an empty QByteArray, which compares equal to QByteArray("")
        // built from an empty encoding.
        EXPECT_EQ(asciiCompatibleEncoding(c.label), QByteArray(c.encoding));
    }
}

// What the engine may take a charset from, found also where its reader would not look:
// nothing a page writes can name a charset that is not judged.
TEST(DocumentCharset, FindsEveryCharsetThePageDeclares) {
    // Rows list values in the order they appear in the body. Quotes are removed and character
    // references decoded. A meta charset attribute keeps its case and blanks, while charsets from
    // a content attribute or an XML declaration come back lowercased.
    const struct {
        const char *name;
        QByteArray body;
        QList<QByteArray> declared;
    } cases[] = {
        {"a charset", "<meta charset=\"ibm037\">", {"ibm037"}},
        {"unquoted", "<meta charset=utf-8><p>", {"utf-8"}},
        {"upper case, single quotes", "<META CHARSET='Shift_JIS'/>", {"Shift_JIS"}},
        {"a slash before it", "<meta/charset=ibm037>", {"ibm037"}},
        {"blanks around", "<meta\ncharset = \" utf-8 \" >", {" utf-8 "}},
        {"a pragma",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ibm037\">",
         {"ibm037"}},
        {"a quoted charset in a content",
         "<meta content='text/html;CHARSET = \"IBM037\"'>",
         {"ibm037"}},
        {"every charset of a content, any meta",
         "<meta name=x content=\"charset=a;charset=b\">",
         {"a", "b"}},
        {"references",
         "<meta charset=\"ibm&#x30;37\"><meta content=\"ch&#97;rset&equals;x\">",
         {"ibm037", "x"}},
        {"every meta", "<meta charset=utf-8><meta charset=ibm037>", {"utf-8", "ibm037"}},
        {"in a comment", "<!-- <meta charset=ibm037> -->", {"ibm037"}},
        {"after a comment opened in a script",
         "<script><!--</script><meta charset=ibm037>-->",
         {"ibm037"}},
        {"in another tag's attribute",
         "<title><a title='</title><meta charset=ibm037>'>",
         {"ibm037"}},
        {"far in", QByteArray(5000, 'x') + "<meta charset=ibm037>", {"ibm037"}},
        {"unfinished", "<meta charset=\"ibm037", {"ibm037"}},
        {"an XML declaration", "<?xml version=\"1.0\" encoding=\"ibm037\"?><p>", {"ibm037"}},
        {"an XML declaration's blanks", "<?xml version='1.0' encoding = 'UTF-8' ?>", {"utf-8"}},
        {"an XML declaration not at the start", " <?xml version=\"1.0\" encoding=\"ibm037\"?>", {}},
        {"no meta", "<metal charset=ibm037><p data-charset=ibm037>", {}},
        {"a meta without a charset", "<meta><meta name=charset value=x>", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(declaredCharsets(c.body), c.declared);
    }
}

// Where a policy is written into a page: only where the engine reads the body as ASCII, by
// the byte order mark, else the type's charset, else what the page declares.
TEST(DocumentCharset, APolicyIsWrittenOnlyWhereTheEngineReadsAscii) {
    // Any policy content serves here; the rows vary only the Content-Type and the body.
    ResponsePolicy policy;
    policy.contentSecurity = {"script-src 'none'"};
    const struct {
        const char *name;
        QByteArray contentType;
        QByteArray body;
        bool written;
    } cases[] = {
        {"utf-8", "text/html;charset=utf-8", "<p>", true},
        {"quoted", "text/html; charset=\"UTF8\"", "<p>", true},
        {"none named", "text/html", "<p>", true},
        {"a charset on the list", "text/html", "<meta charset=\"windows-1252\">", true},
        {"UTF-16 by another name", "text/html;charset=x-utf-16le", "<p>", false},
        {"EBCDIC", "text/html;charset=ebcdic-cp-us", "<p>", false},
        {"unknown", "text/html;charset=no-such-thing", "<p>", false},
        {"empty", "text/html;charset=", "<p>", false},
        {"the page's EBCDIC", "text/html", "<meta charset=\"ibm037\"><p>", false},
        {"the page's UTF-16", "text/html", "<meta charset=\"utf-16\"><p>", false},
        {"the page's unknown", "text/html", "<meta charset=\"x\"><p>", false},
        {"the type's charset comes before the page's", "text/html;charset=utf-8",
         "<meta charset=\"ibm037\"><p>", true},
        {"the page's XML declaration", "text/html", "<?xml encoding=\"ibm037\"?><p>", false},
        {"UTF-16 markup without a mark", "text/html", QByteArray("<\0?\0x\0m\0l\0", 10), false},
        {"a UTF-8 mark comes first", "text/html;charset=ibm037", "\xEF\xBB\xBF<p>", true},
        {"a UTF-16 mark", "text/html;charset=utf-8", "\xFF\xFE<\0p\0>\0", false},
        {"a UTF-16 big-endian mark", "text/html", "\xFE\xFF\0<\0p\0>", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only has_value() is checked: a refused charset makes withPolicies return no value at
        // all, rather than the body unchanged.
        EXPECT_EQ(withPolicies(c.body, c.contentType, policy).has_value(), c.written);
    }
}

} // namespace
