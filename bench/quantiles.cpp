/*
 * Computes nearest-rank quantiles and formats them as text. Spread and Quantiles choose their
 * quantile lists and hand them to Join. Join calls Quantile once per entry, and each call sorts
 * its own copy of the samples.
 */
#include "quantiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace gwbench {

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // With 5 values and q 0.5, the rank is ceil(2.5) = 3, the third smallest. With q 0, the rank
    // is 0, which is clamped to the smallest.
    const double rank = std::ceil(q * (double)v.size());
    return v[std::min(v.size() - 1, rank < 1 ? 0 : (size_t)rank - 1)];
}

namespace {

// `names` and their quantiles of `v`, each with `format`, joined by `between`.
std::string Join(const std::vector<double>& v, const std::vector<std::pair<const char*, double>>& quantiles,
                 const char* format, const char* between) {
    std::string out;
    for (const auto& [name, q] : quantiles) {
        char b[48];
        std::snprintf(b, sizeof(b), format, Quantile(v, q));
        if (!out.empty()) out += between;
        out.append(name).append(b);
    }
    return out;
}

}  // namespace

std::string Spread(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "-";
    return Join(v, {{"", 0}, {"", 0.5}, {"", 1}}, format, "/");
}

std::string Quantiles(const std::vector<double>& v, const char* format) {
    return Join(v, {{"min ", 0}, {"median ", 0.5}, {"p99 ", 0.99}, {"max ", 1}}, format, ", ");
}

}  // namespace gwbench
