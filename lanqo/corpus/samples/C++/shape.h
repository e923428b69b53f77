/*
 * Defines an abstract shape with a circle as one concrete kind, and declares a factory that hands
 * ownership to its caller.
 */
#ifndef SHAPE_H_
#define SHAPE_H_

#include <memory>
#include <string>

class Shape {
 public:
  // Lets a derived object be destroyed through a Shape pointer.
  virtual ~Shape() = default;
  virtual double Area() const = 0;
  virtual std::string Name() const { return "shape"; }
};

class Circle : public Shape {
 public:
  explicit Circle(double r) : r_(r) {}
  double Area() const override { return 3.14159265 * r_ * r_; }
  std::string Name() const override { return "circle"; }

 private:
  double r_;
};

std::unique_ptr<Shape> MakeShape(const std::string& spec);

#endif  // SHAPE_H_
