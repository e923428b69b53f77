require 'thread'

module Jobs
  class Queue
    attr_reader :size

    def initialize
      @items = []
      @lock = Mutex.new
      @size = 0
    end

    def push(job)
      @lock.synchronize do
        @items << job
        @size += 1
      end
      self
    end

    def each
      return enum_for(:each) unless block_given?
      @items.each { |job| yield job }
    end

    def to_s
      "#<Jobs::Queue size=#{@size}>"
    end
  end
end

q = Jobs::Queue.new
q.push(:build).push(:test)
q.each { |j| puts j }
