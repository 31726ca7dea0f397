/*
 * Condenses a series of measurements into a median with its extremes and lays out rows of
 * ready-made strings as plain text. A Spread from spread becomes a cell's text through show, and
 * table pads such cells into columns. The functions share no state, and an empty series gives a
 * Spread of zeros.
 */
#include "e2e_table.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace replybot::bench {

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count has two middle values, so 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string show(const Spread& s, int decimals) {
  return fmt(s.median, decimals) + " (" + fmt(s.min, decimals) + ".." + fmt(s.max, decimals) + ")";
}

std::string table(const std::vector<Row>& rows) {
  std::vector<Row> all = rows;
  all.insert(all.begin(), Row{"metric", "bot", "floor", "bot vs floor", "aim", "met"});
  const auto cells = [](const Row& r) {
    return std::array<const std::string*, 6>{&r.metric,  &r.bot, &r.floor,
                                             &r.compare, &r.aim, &r.met};
  };
  std::array<std::size_t, 6> width{};
  for (const auto& r : all) {
    const auto c = cells(r);
    for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i]->size());
  }
  std::string out;
  for (const auto& r : all) {
    const auto c = cells(r);
    for (std::size_t i = 0; i < c.size(); ++i) {
      out += *c[i];
      // Width 6 and the cell "bot" give 6 - 3 + 2 = 5 spaces.
      if (i + 1 < c.size()) out += std::string(width[i] - c[i]->size() + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  }
  return out;
}

}  // namespace replybot::bench
