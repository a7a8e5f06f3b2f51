// The text of one log line: value quoting, timestamps, and the plain and
// coloured terminal forms. Pure functions; the logger makes everything but
// the time before it takes its mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "logging/logger.h"

namespace dravel {

// "fatal", "error", "warning", "info" or "debug".
std::string_view levelWord(Level level);

// True when v must be written in double quotes: it holds anything besides
// ASCII letters, digits and - . / _ ^ + @. The empty value stays bare.
bool needsQuoting(std::string_view v);

// Appends v bare or quoted, with the escapes of the line format.
void appendLogValue(std::string& out, std::string_view v);

// v as one line of a command's output: as written when nothing in it but a
// backslash or a double quote would be escaped (a Windows path stays as it is
// typed) and it does not begin with a double quote; else quoted with the
// escapes of the line format. A newline or a terminal control in a name can
// then neither forge a line nor reach the terminal, and a value that begins
// with a double quote is always the quoted form.
std::string printableValue(std::string_view v);

// The local time of t in a strftime layout, or RFC 3339 to the second with
// the zone offset (Z for zero) when layout is empty.
std::string formatLogTime(WallTime t, std::string_view layout);

// time=... level=... msg=... then the fields sorted by key (byte order),
// ended by a line feed. msg is left out when empty.
std::string formatPlainLine(std::string_view timeText, Level level, std::string_view msg,
                            std::vector<Field> fields);

// The same line in two steps, so that all but the time can be made ahead:
// the part after the time from fields already sorted by sortFields, then the
// whole line.
void sortFields(std::vector<Field>& fields);
// The tail has room for kTimeRoom more bytes, which the time takes.
inline constexpr std::size_t kTimeRoom = 48;
std::string formatPlainTail(Level level, std::string_view msg, const std::vector<Field>& sorted);
std::string joinPlainLine(std::string_view timeText, std::string_view tail);

// The coloured short form for a terminal: level tag, whole seconds since
// process start, padded message, coloured keys.
std::string formatTerminalLine(std::int64_t secondsSinceStart, Level level, std::string_view msg,
                               std::vector<Field> fields);

}  // namespace dravel
