/*
 * Finds or makes the counters of a label set through a sorted index of pointers. Lookups search
 * the published index without a lock; an addition takes the mutex, searches again, then publishes
 * an extended copy. Replaced indexes and the series live as long as the set, so returned
 * references stay valid until then.
 */
#include "metrics/rule_series.h"

#include <algorithm>
#include <tuple>

namespace dravel {
namespace {

// Groups compare as text, so position "10" sorts before "2".
auto key(const RuleSeries* s) {
  return std::make_tuple(std::string_view(s->group), s->rule, std::string_view(s->mode));
}

}  // namespace

RuleSeriesSet::RuleSeriesSet() {
  // An empty index is published at once, so that lookups can dereference the pointer without a
  // null test.
  indexes_.push_back(std::make_unique<const Index>());
  index_.store(indexes_.back().get(), std::memory_order_release);
}

RuleSeriesSet::~RuleSeriesSet() = default;

RuleSeries* RuleSeriesSet::find(const Index& index, std::string_view group, std::int64_t rule,
                                std::string_view mode) {
  const auto wanted = std::make_tuple(group, rule, mode);
  auto it = std::lower_bound(index.begin(), index.end(), wanted,
                             [](const RuleSeries* s, auto& w) { return key(s) < w; });
  // lower_bound stops at the first series not below the wanted key, which may be another one: with
  // only rule 20 stored, a search for rule 10 lands on it.
  if (it == index.end() || (*it)->group != group || (*it)->rule != rule || (*it)->mode != mode) {
    return nullptr;
  }
  return *it;
}

RuleSeries& RuleSeriesSet::get(std::string_view group, std::int64_t rule, std::string_view mode) {
  if (RuleSeries* s = find(*index_.load(std::memory_order_acquire), group, rule, mode)) return *s;
  std::lock_guard lock(mu_);
  const Index& current = *index_.load(std::memory_order_relaxed);
  // Another thread may have added this label set between the first search and the lock; without a
  // second look it would get two series and its counts would be split.
  if (RuleSeries* s = find(current, group, rule, mode)) return *s;
  RuleSeries* added = &series_.emplace_back(group, rule, mode);
  auto next = std::make_unique<Index>(current);
  next->insert(
      std::upper_bound(next->begin(), next->end(), added,
                       [](const RuleSeries* a, const RuleSeries* b) { return key(a) < key(b); }),
      added);
  // The release store comes after the insertion and pairs with the acquire loads in get() and
  // all(), so a reader that sees the pointer sees a complete index.
  index_.store(next.get(), std::memory_order_release);
  indexes_.push_back(std::move(next));
  return *added;
}

std::vector<const RuleSeries*> RuleSeriesSet::all() const {
  const Index& index = *index_.load(std::memory_order_acquire);
  return {index.begin(), index.end()};
}

}  // namespace dravel
