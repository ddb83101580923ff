/*
 * Reads a Permissions-Policy header as a dictionary through one cursor, pos, which the small
 * lambdas share and move forward. key reads a member name, item reads a token or quoted string,
 * and parameters skips ";key=value" pairs. The main loop walks the comma-separated members and
 * keeps the allowlist of the last member named feature. Any byte out of place returns none for the
 * whole header.
 */
#include "Platform/Web/PermissionsAllowlist.h"

#include <QByteArrayView>

std::optional<QList<QByteArray>> permissionsAllowlist(const QByteArray &header,
                                                      const QByteArray &feature) {
    qsizetype pos = 0;
    const qsizetype n = header.size();
    // at looks at the byte under pos without moving it, and is false past the end, so callers can
    // test a byte without a separate bounds check.
    const auto at = [&](char c) { return pos < n && header[pos] == c; };
    const auto skipSpaces = [&] {
        while (pos < n && (header[pos] == ' ' || header[pos] == '\t'))
            ++pos;
    };
    const auto isKeyChar = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || c == '*' ||
               (!first && ((c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'));
    };
    // key leaves pos on the first byte that cannot be in a key; when the first byte cannot start
    // one (a digit, a capital), it returns none and pos is unchanged.
    const auto key = [&]() -> std::optional<QByteArray> {
        const qsizetype start = pos;
        if (pos >= n || !isKeyChar(header[pos], true))
            return std::nullopt;
        while (pos < n && isKeyChar(header[pos], false))
            ++pos;
        return header.mid(start, pos - start);
    };
    // A token, a string (returned with its leading quote) or, in parameters, anything bare.
    const auto item = [&]() -> std::optional<QByteArray> {
        if (at('"')) {
            QByteArray value("\"");
            // A backslash takes the next byte as it stands, so "a\"b" gives a"b; a backslash as
            // the last byte fails.
            for (++pos; pos < n && header[pos] != '"'; ++pos) {
                if (header[pos] == '\\' && ++pos >= n)
                    return std::nullopt;
                value += header[pos];
            }
            // Steps past the closing quote; if the loop ran off the end there was none, and the
            // string fails.
            if (pos++ >= n)
                return std::nullopt;
            return value;
        }
        const qsizetype start = pos;
        while (pos < n && !QByteArrayView(" \t,;()=\"").contains(header[pos]))
            ++pos;
        if (pos == start)
            return std::nullopt;
        return header.mid(start, pos - start);
    };
    // Parameters are checked for form and then dropped: none of their values reaches the
    // allowlist.
    const auto parameters = [&]() -> bool {
        while (at(';')) {
            ++pos;
            skipSpaces();
            if (!key())
                return false;
            if (at('=')) {
                ++pos;
                if (!item())
                    return false;
            }
        }
        return true;
    };
    std::optional<QList<QByteArray>> found;
    skipSpaces();
    while (pos < n) {
        const auto name = key();
        if (!name)
            return std::nullopt;
        QList<QByteArray> members;
        bool listed = false;
        if (at('=')) {
            ++pos;
            listed = true;
            if (at('(')) {
                ++pos;
                for (;;) {
                    skipSpaces();
                    if (at(')')) {
                        ++pos;
                        break;
                    }
                    const auto member = item();
                    // Inner-list members must be parted by a space or end at ')', so (self,*)
                    // fails the whole header.
                    if (!member || !parameters() || !(at(' ') || at(')')))
                        return std::nullopt;
                    members.append(*member);
                }
            } else {
                const auto member = item();
                if (!member)
                    return std::nullopt;
                members.append(*member);
            }
        }
        if (!parameters())
            return std::nullopt;
        // The last of a name counts; a name alone (true) allows nothing by a list.
        if (*name == feature)
            found = listed ? members : QList<QByteArray>{};
        skipSpaces();
        if (pos >= n)
            break;
        if (!at(','))
            return std::nullopt;
        ++pos;
        skipSpaces();
        // A trailing comma with nothing after it also fails the whole header.
        if (pos >= n)
            return std::nullopt;
    }
    return found;
}
