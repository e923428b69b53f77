/*
 * Counts the words on standard input regardless of case and prints them, highest count first.
 */
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

int main() {
  std::map<std::string, int> counts;
  std::string word;
  while (std::cin >> word) {
    std::transform(word.begin(), word.end(), word.begin(), ::tolower);
    ++counts[word];
  }
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  // std::sort is not stable, so words with equal counts have no guaranteed order.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [w, n] : sorted) {
    std::cout << n << ' ' << w << '\n';
  }
  return 0;
}
