// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdio>

namespace velmora {

namespace {
// Turns raw bytes, paths and error numbers into text for a terminal line or a JSON document. One
// scanner, utf8SequenceLength, finds where each character ends; validation, path quoting and JSON
// quoting advance by its result and take 0 as one bad byte. jsonPathMembers combines them and adds
// a base64 copy when the JSON string cannot carry the exact bytes.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendHex(std::string &out, unsigned char c)
{
    // Holds the backslash, the x, two digits and the closing zero; an unsigned char never needs a
    // third digit.
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}
} // namespace

std::string printableCode(const FourCC &code)
{
    std::string out;
    for (unsigned char c : code) {
        // The backslash is escaped as well, as \x5c, so a backslash in the result always starts an
        // escape.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += char(c);
        else
            appendHex(out, c);
    }
    return out;
}

namespace {
// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text)
{
    // Byte 0 is read without a check, so callers pass only non-empty text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(0);
    if (c < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // allowed range of the second byte
    // 0xc0 and 0xc1 could only start overlong forms, so they fall through to the final 0 together
    // with stray continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0)
            low = 0xa0; // no overlong forms
        else if (c == 0xed)
            high = 0x9f; // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        // A second byte below 0x90 would encode a value under U+10000, which fits in three bytes.
        if (c == 0xf0)
            low = 0x90;
        else if (c == 0xf4)
            high = 0x8f; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first so that byte(1) is not read past the end: the lone pair e2 82
    // wants length 3, has 2, and gives 0.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}
} // namespace

bool isValidUtf8(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t n = utf8SequenceLength(text);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

namespace {
// C1 control characters, U+0080 to U+009F: two bytes in UTF-8, the first 0xc2.
bool isC1Control(std::string_view sequence)
{
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9f;
}
} // namespace

std::string printablePath(std::string_view path)
{
    bool plain = true;
    // The first pass only decides whether quoting is needed. Quotes and backslashes do not trigger
    // it; they are escaped only once something else has.
    for (std::string_view rest = path; plain && !rest.empty();) {
        const std::size_t n = utf8SequenceLength(rest);
        plain = n != 0 && !(n == 1 && isControl(static_cast<unsigned char>(rest[0]))) && !isC1Control(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (plain)
        return std::string(path);
    std::string out = "\"";
    for (std::string_view rest = path; !rest.empty();) {
        const std::size_t n = utf8SequenceLength(rest);
        if (n == 0 || isC1Control(rest.substr(0, n))) {
            // A byte no printable character stands for.
            for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i)
                appendHex(out, static_cast<unsigned char>(rest[i]));
            rest.remove_prefix(std::max<std::size_t>(n, 1));
            continue;
        }
        if (n > 1) {
            out.append(rest.substr(0, n));
            rest.remove_prefix(n);
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(rest[0]);
        rest.remove_prefix(1);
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

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t n = utf8SequenceLength(text);
        if (n == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD REPLACEMENT CHARACTER
            // Skipping a single byte lets the scan pick up again at the next one: ff 41 becomes
            // U+FFFD followed by A.
            text.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            const unsigned char c = static_cast<unsigned char>(text[0]);
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (isControl(c)) {
                    char buf[7];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
            }
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    out += '"';
    return out;
}

std::string base64(std::string_view bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4d616e, giving 19, 22,
        // 5, 46 and so "TWFu".
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += digits[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // The missing low bytes count as zero and '=' fills the group up to four characters: "M"
        // gives 19 and 16, so "TQ==".
        const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += rest == 2 ? digits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string jsonPathMembers(std::string_view key, std::string_view path)
{
    std::string out = jsonString(key) + ":" + jsonString(path);
    // jsonString has replaced the bad bytes by now, so two different paths could read the same
    // without this second member.
    if (!isValidUtf8(path))
        out += "," + jsonString(std::string(key) + "Base64") + ":" + jsonString(base64(path));
    return out;
}

std::string errorReason(int error)
{
    if (error < 0)
        return "not a regular file";
    // Must come before strerror, whose general wording for this number does not mention a lock.
    if (error == EWOULDBLOCK)
        return "locked by another program";
    return std::strerror(error);
}

} // namespace velmora
