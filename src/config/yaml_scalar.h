// How plain YAML 1.1 scalars read as values: null, truth values, integers
// (decimal, 0x, leading-0 octal, 0b, sign, underscores) and numbers with a
// fraction or a signed exponent, which integer settings truncate toward zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravel {

enum class ScalarKind { kNull, kBool, kInt, kFloat, kTimestamp, kMerge, kStr };

// The type a plain scalar resolves to.
ScalarKind resolvePlainScalar(std::string_view s);

// Short tag of a kind for messages: "!!int", "!!str", ...
std::string_view shortTag(ScalarKind kind);

// y/yes/true/on and n/no/false/off in the three usual letter cases.
std::optional<bool> parseYamlBool(std::string_view s);

enum class NumberParse { kOk, kNotNumber, kOutOfRange };

// Reads an integer, or a number with a fraction or signed exponent truncated
// toward zero, into a signed integer of `bits` bits (at most 64).
NumberParse parseYamlInteger(std::string_view s, int bits, std::int64_t* out);

}  // namespace dravel
