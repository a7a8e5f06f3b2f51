// How the status page prints durations and points in time: the default text
// forms operators know from the page (26h3m7s; "2019-09-27 14:05:09.1234567
// +0300 MSK m=+12.000000001").
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"

namespace dravel {

// Hours, minutes and seconds, each followed by its unit letter; leading zero
// units left out, every unit after the first present one written: 26h3m7s,
// 5m0s, 42s, 0s, -1m5s.
std::string durationText(std::chrono::seconds d);

// The moment in the local zone: date, time of day with the fraction of the
// second (trailing zeros dropped, no point when zero), offset as +hhmm and the
// zone's abbreviation; followed by " m=+S.nnnnnnnnn" when the moment carries a
// monotonic reading. The zero moment reads "0001-01-01 00:00:00 +0000 UTC".
std::string momentText(const Moment& m);

// `t` rounded to the nearest whole second, halfway values up.
WallTime roundToSecond(WallTime t);

}  // namespace dravel
