// Quantiles of a benchmark's samples, all from one definition: the nearest rank.
#pragma once
#include <vector>
#include <string>

namespace gwbench {

// The nearest rank: the smallest value with at least the share `q` (0 to 1) of the values at or
// below it; 0.5 the median (of an even count, the lower of the middle two), 1 the maximum; 0 for no
// values.
double Quantile(std::vector<double> v, double q);
// "min/median/max" of `v`, with `format` for each ("-" for no values).
std::string Spread(const std::vector<double>& v, const char* format = "%.2f");
// "min A, median B, p99 C, max D" of `v`, each with `format`.
std::string Quantiles(const std::vector<double>& v, const char* format = "%7.1f");

}  // namespace gwbench
