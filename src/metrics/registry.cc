/*
 * Stores named metric families and gathers their samples on demand. The counter and gauge
 * overloads wrap their source in a callback and funnel into add; collect later runs the callbacks
 * in registration order. Sources are therefore read at each collect, not when they are registered.
 */
#include "metrics/registry.h"

#include <algorithm>

namespace dravel {

void MetricsRegistry::add(std::string name, std::string help, MetricType type, Collect collect) {
  Entry entry{std::move(name), std::move(help), type, std::move(collect)};
  auto same = [&entry](const Entry& e) { return e.name == entry.name; };
  std::lock_guard lock(mu_);
  // Overwriting in place keeps the name's first position: registering g, h and g again gathers g,
  // then h.
  if (auto it = std::find_if(entries_.begin(), entries_.end(), same); it != entries_.end()) {
    *it = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
}

void MetricsRegistry::addCounter(std::string name, std::string help, const Counter* counter) {
  add(std::move(name), std::move(help), MetricType::kCounter,
      [counter](std::vector<MetricSample>* out) {
        out->push_back({{}, static_cast<double>(counter->value())});
      });
}

void MetricsRegistry::addGauge(std::string name, std::string help, const Gauge* gauge) {
  addGauge(std::move(name), std::move(help), [gauge] { return gauge->value(); });
}

void MetricsRegistry::addGauge(std::string name, std::string help, const LevelGauge* gauge) {
  addGauge(std::move(name), std::move(help),
           [gauge] { return static_cast<double>(gauge->value()); });
}

void MetricsRegistry::addGauge(std::string name, std::string help, std::function<double()> read) {
  add(std::move(name), std::move(help), MetricType::kGauge,
      [read = std::move(read)](std::vector<MetricSample>* out) {
        out->push_back({{}, read()});
      });
}

std::vector<MetricFamily> MetricsRegistry::collect() const {
  std::vector<Entry> entries;
  {
    // Only the copy is made under the lock, so a slow callback does not hold up registration. A
    // family replaced meanwhile is still gathered from its copied entry, so what the old callback
    // reads must stay alive until then.
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::vector<MetricFamily> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    MetricFamily f{e.name, e.help, e.type, {}};
    e.collect(&f.samples);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace dravel
