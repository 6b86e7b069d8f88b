// Single-thread costs of the search's units of work, which size its regions
// (base/team_size.h). Measured with one thread by bench/run.sh query-path
// and search-steps; they only need to be right to within a factor of two.
#pragma once

namespace tavrel {

constexpr double kScanPairValueNs = 0.1;      // one query x item x dimension in the scan
constexpr double kLoneScanPairValueNs = 0.2;  // the same for a lone query (no tile shares its reads)
// The same for a lone query over lists it has just fetched: the decrypting
// workers wrote its rows, which the scan reads from beyond its core's caches.
constexpr double kFetchedScanPairValueNs = 0.5;
constexpr double kOfferPairNs = 5.0;       // one scored pair offered to its query's holder
constexpr double kRankValueNs = 8.0;       // one query x list when ranking lists
constexpr double kProductValueNs = 0.05;   // one multiply-add of a distance product

}  // namespace tavrel
