// The statistics file's text: our own encoder (the byte form is fixed: member
// order, key order, escapes, no white space, no final line feed) and the
// decoder that reads it back, tolerant the way the file's readers expect
// (keys matched exactly or else without regard to case, unknown members
// ignored, null anywhere), strict about types.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "stat/stat.h"

namespace dravel {

// Zone offsets (seconds east of UTC) of times read from a file, keyed by day
// and directory.
using statZoneMap = std::map<std::pair<std::string, std::string>, int>;

// The length of the valid UTF-8 sequence at the front of `s` (not empty), or
// 0 when its first byte does not start one (overlong forms, surrogates and
// code points above U+10FFFF are not valid).
std::size_t validUtf8Length(std::string_view s);

// Appends `s` as a JSON string: quotes; \" \\ \n \r \t; other control
// characters and < > & as \u00xx; U+2028 and U+2029 escaped; each byte that is
// not part of valid UTF-8 as \ufffd; everything else raw.
void appendJsonString(std::string& out, std::string_view s);

// Appends `t` as RFC 3339 in the zone `offsetSeconds` east of UTC, with up to
// nine fractional digits (trailing zeros dropped) and Z for a zero offset. The
// zero point in time reads 0001-01-01T00:00:00Z. Fails when the year in that
// zone lies outside 0..9999 (nothing is appended then).
Error appendRfc3339(std::string& out, WallTime t, int offsetSeconds);

// Reads RFC 3339 with or without a fraction ("." or "," then 1 or more
// digits, beyond nine ignored). Instants the clock cannot hold, other than
// the zero point in time, are errors.
Error parseRfc3339(std::string_view s, WallTime* t, int* offsetSeconds);

// The local zone's offset from UTC at `t`, in seconds east.
int localOffsetSeconds(WallTime t);

// The whole file: {"Dates":...,"ConfigName":...}. Times of entries listed in
// `zones` are written in their zone, all others in the local zone.
Error encodeStatFile(const std::optional<dateStatMap>& dates, const statZoneMap& zones,
                     const std::string& configName, std::string* out);

// What a file held. `isNull`: the file was the literal null.
struct decodedStatFile {
  bool isNull = false;
  std::optional<dateStatMap> Dates;
  statZoneMap zones;
};

// Decodes the file's text (stat_decode.cc). Any member of the wrong type fails
// the whole text.
Error decodeStatFile(std::string_view text, decodedStatFile* out);

}  // namespace dravel
