// SPDX-License-Identifier: GPL-3.0-or-later
#include "cliutil.h"

#include <cstdio>

namespace velmora::cli {

namespace {
// Bytes from 0x80 up do not count as control, so UTF-8 names pass through unchanged; as a signed
// char they would compare below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendHex(std::string &out, unsigned char c)
{
    // Room for four characters and the terminating null: 0x1b becomes \x1b.
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}
} // namespace

std::string printablePath(std::string_view path)
{
    bool plain = true;
    for (unsigned char c : path)
        if (isControl(c))
            plain = false;
    // Quotes and backslashes alone do not lead to quoting: a\b comes back as it is.
    if (plain)
        return std::string(path);
    std::string out = "\"";
    for (unsigned char c : path) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (isControl(c))
                appendHex(out, c);
            else
                out += char(c);
        }
    }
    out += '"';
    return out;
}

std::string printableCode(const FourCC &code)
{
    std::string out;
    for (unsigned char c : code) {
        // A backslash goes out as \x5c, so one in the result always begins an escape.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += char(c);
        else
            appendHex(out, c);
    }
    return out;
}

} // namespace velmora::cli
