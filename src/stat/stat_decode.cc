// Reading the statistics file. The text is decoded in one pass over the
// parser's events, without building a document first: the file grows by a day
// every day, and a document tree of it costs several times its size and most
// of the start-up time.
#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "stat/stat_file.h"

namespace dravel {
namespace {

using json = nlohmann::json;

// Replaces every byte that is not part of valid UTF-8 by U+FFFD, so a
// hand-edited file with a stray byte in a key still reads.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = validUtf8Length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

// Member names are matched exactly or else without regard to case. Our names
// are ASCII; besides the ASCII letters only the long s (U+017F) folds to one
// of their letters.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Which of `names` the key selects, or -1.
int matchMember(const std::string& key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (std::string_view n : names) {
    if (key == n) return i;
    ++i;
  }
  const std::string folded = foldKey(key);
  i = 0;
  for (std::string_view n : names) {
    if (folded == foldKey(n)) return i;
    ++i;
  }
  return -1;
}

enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kObject, kArray };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kInt:
    case Kind::kUint:
      return "a number";
    case Kind::kFloat:
      return "a fractional number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

// The parser's event handler. Each open object or array has a frame; a value
// event is judged by the frame it belongs to and that frame's current key.
class StatReader {
 public:
  explicit StatReader(decodedStatFile* out) : out_(out) {}

  const Error& error() const { return error_; }

  bool null() { return value(Kind::kNull); }
  bool boolean(bool) { return value(Kind::kBool); }
  bool number_integer(json::number_integer_t v) {
    int_ = v;
    return value(Kind::kInt);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    uint_ = v;
    return value(Kind::kUint);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return value(Kind::kFloat); }
  bool string(json::string_t& v) {
    string_ = &v;
    return value(Kind::kString);
  }
  bool binary(json::binary_t&) { return value(Kind::kArray); }
  bool start_object(std::size_t) { return value(Kind::kObject); }
  bool start_array(std::size_t) { return value(Kind::kArray); }
  bool key(json::string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text leads with its own tag; keep only what it says.
    std::string what = e.what();
    if (const auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    error_ = Error::msg("invalid JSON: " + what);
    return false;
  }

 private:
  enum class Level { kTop, kDates, kDay, kEntry, kSkip };
  struct Frame {
    Level level;
    std::string key;  // the member whose value comes next
  };

  bool fail(const std::string& where, Kind got, std::string_view want) {
    error_ = Error::msg(fmt::format("{}: {} where {} belongs", where, kindName(got), want));
    return false;
  }

  // Opens a frame for an object or array nobody reads.
  bool skip(Kind k) {
    if (k == Kind::kObject || k == Kind::kArray) frames_.push_back({Level::kSkip, {}});
    return true;
  }

  std::string dayWhere() const { return "Dates." + day_; }
  std::string entryWhere() const { return dayWhere() + "." + dir_; }

  bool value(Kind k) {
    if (frames_.empty()) {  // the document itself
      if (k == Kind::kNull) {
        out_->isNull = true;
        return true;
      }
      if (k != Kind::kObject) return fail("statistics", k, "an object");
      frames_.push_back({Level::kTop, {}});
      return true;
    }
    const std::string key = frames_.back().key;  // frames_ may grow below
    switch (frames_.back().level) {
      case Level::kSkip:
        return skip(k);
      case Level::kTop:
        return topMember(key, k);
      case Level::kDates:
        return dayValue(key, k);
      case Level::kDay:
        return entryValue(key, k);
      case Level::kEntry:
        return entryMember(key, k);
    }
    return true;
  }

  bool topMember(const std::string& key, Kind k) {
    switch (matchMember(key, {"Dates", "ConfigName"})) {
      case 0:
        if (k == Kind::kNull) {
          out_->Dates.reset();
          out_->zones.clear();
          return true;
        }
        if (k != Kind::kObject) return fail("Dates", k, "an object");
        if (!out_->Dates) out_->Dates.emplace();
        frames_.push_back({Level::kDates, {}});
        return true;
      case 1:
        // Never used, but it must still be text.
        if (k != Kind::kNull && k != Kind::kString) return fail("ConfigName", k, "a string");
        return true;
      default:
        return skip(k);
    }
  }

  bool dayValue(const std::string& day, Kind k) {
    day_ = day;
    // A repeated day replaces the earlier one, zones included.
    auto& zones = out_->zones;
    for (auto it = zones.lower_bound({day, std::string()});
         it != zones.end() && it->first.first == day;) {
      it = zones.erase(it);
    }
    auto& slot = (*out_->Dates)[day];
    if (k == Kind::kNull) {
      slot.reset();
      return true;
    }
    if (k != Kind::kObject) return fail(dayWhere(), k, "an object");
    slot.emplace();
    dayMap_ = &*slot;
    frames_.push_back({Level::kDay, {}});
    return true;
  }

  bool entryValue(const std::string& dir, Kind k) {
    dir_ = dir;
    out_->zones.erase({day_, dir});
    if (k == Kind::kNull) {
      (*dayMap_)[dir].reset();
      return true;
    }
    if (k != Kind::kObject) return fail(entryWhere(), k, "an object");
    entry_ = dirStatInfo();
    entryZone_.reset();
    frames_.push_back({Level::kEntry, {}});
    return true;
  }

  bool entryMember(const std::string& key, Kind k) {
    switch (matchMember(key, {"Count", "LastProcessingDate", "TotalSize"})) {
      case 0:
        return intMember(k, ".Count", &entry_.Count);
      case 1: {
        if (k == Kind::kNull) return true;
        if (k != Kind::kString) return fail(entryWhere() + ".LastProcessingDate", k, "a string");
        int offset = 0;
        if (Error e = parseRfc3339(*string_, &entry_.LastProcessingDate.wall, &offset); !e.ok()) {
          error_ = Error::msg(entryWhere() + ".LastProcessingDate: " + e.text());
          return false;
        }
        entry_.LastProcessingDate.mono.reset();
        entryZone_ = offset;
        return true;
      }
      case 2:
        return intMember(k, ".TotalSize", &entry_.TotalSize);
      default:
        return skip(k);
    }
  }

  bool intMember(Kind k, std::string_view name, std::int64_t* field) {
    switch (k) {
      case Kind::kNull:
        return true;
      case Kind::kInt:
        *field = int_;
        return true;
      case Kind::kUint:
        if (uint_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          *field = static_cast<std::int64_t>(uint_);
          return true;
        }
        error_ = Error::msg(fmt::format("{}{}: number {} out of range", entryWhere(), name, uint_));
        return false;
      default:
        return fail(entryWhere() + std::string(name), k, "a whole number");
    }
  }

  bool end() {
    if (frames_.back().level == Level::kEntry) {
      (*dayMap_)[dir_] = entry_;
      if (entryZone_) out_->zones[{day_, dir_}] = *entryZone_;
    }
    frames_.pop_back();
    return true;
  }

  decodedStatFile* const out_;
  Error error_;
  std::vector<Frame> frames_;
  // Values of the event being handled.
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  const std::string* string_ = nullptr;
  // The day and entry being read.
  std::string day_;
  std::string dir_;
  dirStatMap* dayMap_ = nullptr;
  dirStatInfo entry_;
  std::optional<int> entryZone_;
};

}  // namespace

Error decodeStatFile(std::string_view text, decodedStatFile* out) {
  decodedStatFile result;
  StatReader reader(&result);
  bool ok = false;
  try {
    ok = json::sax_parse(sanitizeUtf8(text), &reader);
  } catch (const json::exception& e) {
    return Error::msg(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return reader.error().ok() ? Error::msg("invalid JSON") : reader.error();
  *out = std::move(result);
  return Error();
}

}  // namespace dravel
