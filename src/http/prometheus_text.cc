#include "http/prometheus_text.h"

#include <fmt/format.h>

#include <cmath>

namespace dravel {
namespace {

// Help text escapes backslash and line feed; label values also the quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back as the same number; whole numbers
    // below 2^53 come out without a fraction or exponent.
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return " counter\n";
    case MetricType::kHistogram:
      return " histogram\n";
    case MetricType::kGauge:
      break;
  }
  return " gauge\n";
}

}  // namespace

std::string renderPrometheusText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += typeName(f.type);
    for (const MetricSample& s : f.samples) {
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].first;
          out += "=\"";
          appendEscaped(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      appendValue(out, s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace dravel
