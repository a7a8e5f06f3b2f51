#include "platform/subprocess.h"

namespace dravel {

std::string lastLines(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  std::size_t lines = 0;
  while (start > 0) {
    if (text[start - 1] == '\n') {
      if (++lines == n) break;
    }
    --start;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace dravel
