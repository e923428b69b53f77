#include <vector>

class Stack {
 public:
  void Push(int value) { items_.push_back(value) }
  int Pop() {
    int top = items_.back();
    items_.pop_back();
    return top;

 private:
  std::vector<int> items_;
};
