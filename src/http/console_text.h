// How the console writes values: file names that may hold any bytes, times
// for people and for programs, ids in links. Escaping for the place a value
// stands in (HTML text, attribute, URL) is the template engine's; these make
// the value itself printable first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace dravel {

// `bytes` as valid UTF-8 text: well-formed characters kept, every byte of a
// malformed sequence and every control character written as \xHH (and a
// backslash as \\), so a name that is not UTF-8 still reads unambiguously.
std::string shownText(std::string_view bytes);

// `s` percent-encoded for one URL path segment or query value: every byte
// but ASCII letters, digits and -._~ is written %HH.
std::string urlComponent(std::string_view s);

// A moment as people read it on the console, in the local zone:
// "2027-01-03 11:15:02"; "" for the zero moment.
std::string consoleTime(WallTime t);
// The same for programs: RFC 3339 in UTC, "2027-01-03T08:15:02Z"; "" for
// the zero moment.
std::string rfc3339(WallTime t);

// A time the operator typed, read in the local zone: "2027-01-03",
// "2027-01-03 11:15", "2027-01-03T11:15" or with seconds ("...:02").
// Empty when it is none of these.
std::optional<WallTime> parseConsoleTime(std::string_view text);

// A file's id in links: 16 lower-case hex digits; and back (empty when
// `text` is not 1 to 16 hex digits).
std::string fileIdText(std::uint64_t id);
std::optional<std::uint64_t> parseFileId(std::string_view text);

}  // namespace dravel
