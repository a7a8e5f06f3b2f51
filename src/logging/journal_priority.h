// The priority prefix the journal reads at the start of a line ("<3>" for
// an error), so `journalctl -p err` finds the records of standard error.
#pragma once

#include <string_view>

namespace dravel {

// The prefix for a log line by its `level=` field: debug <7>, info <6>,
// warning <4>, error <3>, fatal <2>, panic <0>; "" for a line without one.
std::string_view journalPriority(std::string_view line);

}  // namespace dravel
