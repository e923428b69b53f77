class Counter
  def initialize
    @count = 0
  end

  def add(n
    @count += n
  end
end

puts Counter.new.add(1)))
