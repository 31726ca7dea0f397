// The end-to-end benchmark's figures: medians with their spread over rounds, and the table.
#pragma once

#include <string>
#include <vector>

namespace replybot::bench {

struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> v);

std::string fmt(double v, int decimals);
// "median (min..max)"
std::string show(const Spread& s, int decimals);

struct Row {
  std::string metric, bot, floor, compare, aim, met;
};
// Aligned columns under a header line.
std::string table(const std::vector<Row>& rows);

}  // namespace replybot::bench
