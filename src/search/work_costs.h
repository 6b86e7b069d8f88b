// Single-thread costs of the search's units of work and of the layers above
// it (the filter, core, the binding), which size their regions
// (base/team_size.h). Each names the benchmark that measures it (one thread);
// they only need to be right to within a factor of two.
#pragma once

namespace tavrel {

// bench/run.sh query-path and search-steps:
constexpr double kScanPairValueNs = 0.1;      // one query x item x dimension in the scan
constexpr double kLoneScanPairValueNs = 0.2;  // the same for a lone query (no tile shares its reads)
// The same for a lone query over lists it has just fetched: the decrypting
// workers wrote its rows, which the scan reads from beyond its core's caches.
constexpr double kFetchedScanPairValueNs = 0.5;
constexpr double kOfferPairNs = 5.0;       // one scored pair offered to its query's holder
constexpr double kWriteRowNs = 150.0;      // one result slot written: its holder's order, id and metadata copied
constexpr double kRankValueNs = 8.0;       // one query x list when ranking lists
constexpr double kProductValueNs = 0.05;   // one multiply-add of a distance product

// Single-thread cost of ordering the picked lists, per probe and doubling
// of the probe count (bench/run.sh query-path).
constexpr double kSortValueNs = 4.0;
// Single-thread cost of reading one compact ASCII id into a string (the
// upsert binding; bench/run.sh upsert).
constexpr double kIdReadNs = 50.0;
// Single-thread cost of checking one id for repeats: its hash and its place
// in a part's table (core's unique_ids; bench/run.sh upsert).
constexpr double kIdCheckNs = 40.0;
// Single-thread time of post-filtering one candidate with about 100 bytes of
// metadata (stepping through it, building the members the filter reads,
// evaluating), measured by bench/run.sh filter-steps: it sizes the team.
constexpr double kFilterItemNs = 150;

}  // namespace tavrel
