/*
 * Keeps process-wide figures on remote listings and fetches and registers the families that show
 * them. The note functions and the registered readers reach the same object, made on first use, so
 * figures noted before registration are shown too. Listing counts sit in a map under a mutex,
 * while the fetch figures are atomics updated without it.
 */
#include "metrics/remote_metrics.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace dravel {
namespace {

struct RemoteFigures {
  std::mutex mu;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> listings;  // ok, error
  Counter fetchedBytes;
  Counter fetched;
  Gauge lastFetchSeconds;
};

RemoteFigures& figures() {
  static RemoteFigures* const f = new RemoteFigures;  // never destroyed: see serviceMetrics()
  return *f;
}

}  // namespace

void noteRemoteListing(const std::string& server, bool ok) {
  RemoteFigures& f = figures();
  const std::lock_guard lock(f.mu);
  // A server's first listing makes its pair with both counts at zero, so a first failure leaves
  // {0, 1} and the server has an "ok" sample from then on as well.
  auto& counts = f.listings[server];
  ++(ok ? counts.first : counts.second);
}

void noteRemoteFetch(std::uint64_t bytes, double seconds) {
  RemoteFigures& f = figures();
  // These are three separate atomic updates: a scrape between them can show a file's bytes before
  // the file is counted.
  f.fetchedBytes.add(bytes);
  f.fetched.add();
  f.lastFetchSeconds.set(seconds);
}

void registerRemoteMetrics(MetricsRegistry& r) {
  RemoteFigures& f = figures();
  r.add("dravel_remote_listings_total",
        "Listings of remote source directories, by server and result.", MetricType::kCounter,
        [&f](std::vector<MetricSample>* out) {
          // Held for the whole walk, since a listing on another thread may insert a server
          // meanwhile.
          const std::lock_guard lock(f.mu);
          for (const auto& [server, counts] : f.listings) {
            out->push_back(
                {{{"server", server}, {"result", "ok"}}, static_cast<double>(counts.first)});
            out->push_back(
                {{{"server", server}, {"result", "error"}}, static_cast<double>(counts.second)});
          }
        });
  r.addCounter("dravel_remote_fetched_bytes_total",
               "Bytes of remote files fetched whole into the staging directory.", &f.fetchedBytes);
  r.addCounter("dravel_remote_fetched_files_total",
               "Remote files fetched whole into the staging directory.", &f.fetched);
  r.addGauge("dravel_remote_fetch_seconds", "How long the last remote file took to fetch.",
             &f.lastFetchSeconds);
}

}  // namespace dravel
