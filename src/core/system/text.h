// SPDX-License-Identifier: GPL-3.0-or-later
// Texts for people and for programs: paths and codes on one line, JSON.
#pragma once

#include "avi/fourcc.h"

#include <string>
#include <string_view>

namespace velmora {

// A path as one line of output: as it is, unless it holds control
// characters (C0, DEL or C1) or bytes that are not UTF-8, which would break
// the one-line-per-file form or speak to a terminal; then it is written as a
// double-quoted string with C-style escapes: \n, \t, \r, \" and \\, and
// \xHH for each byte that no printable character stands for (a C1
// character's two bytes, a stray byte).
[[nodiscard]] std::string printablePath(std::string_view path);

// A four-byte code for people: printable ASCII as is, other bytes as \xNN.
[[nodiscard]] std::string printableCode(const FourCC &code);

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// `text` as a JSON string literal, quotes included. Valid UTF-8 is kept as
// it is, with quotes, backslashes and control characters escaped; each byte
// that is not part of well-formed UTF-8 becomes U+FFFD, so the literal is
// always valid JSON (and the exact bytes must travel beside it; see
// jsonPathMembers).
[[nodiscard]] std::string jsonString(std::string_view text);

// The system's reason for a failed call, as cp gives it ("Permission
// denied"); a lock held elsewhere (EWOULDBLOCK) as "locked by another
// program", and a negative number (a path that names no regular file) as
// "not a regular file".
[[nodiscard]] std::string errorReason(int error);

// Standard base64 (RFC 4648, with padding).
[[nodiscard]] std::string base64(std::string_view bytes);

// The members that name a path in a JSON object: "path" always, as
// jsonString gives it; when the path is not valid UTF-8 also "pathBase64",
// its exact bytes in base64, the one form to use for opening the file.
[[nodiscard]] std::string jsonPathMembers(std::string_view key, std::string_view path);

} // namespace velmora
