# frozen_string_literal: true

# Library loans: who borrowed which book, and what is overdue.
require "date"
require_relative "notifier"

module Library
  LOAN_DAYS = 21
  FINE_PER_DAY = 0.5

  class LoanError < StandardError; end

  # A book on the shelf or out on loan.
  class Book
    attr_reader :isbn, :title
    attr_accessor :borrower, :due

    def initialize(isbn, title)
      @isbn = isbn
      @title = title
      @borrower = nil
      @due = nil
    end

    def available?
      borrower.nil?
    end

    def to_s
      "#{title} (#{isbn})"
    end
  end

  class Catalog
    include Enumerable

    def initialize
      @books = {}
      @history = []
    end

    def add(book)
      raise LoanError, "duplicate isbn #{book.isbn}" if @books.key?(book.isbn)

      @books[book.isbn] = book
      self
    end

    def each(&block)
      @books.each_value(&block)
    end

    def lend(isbn, member, today: Date.today)
      book = @books.fetch(isbn) { raise LoanError, "unknown isbn #{isbn}" }
      unless book.available?
        raise LoanError, "#{book} is already lent"
      end

      book.borrower = member
      book.due = today + LOAN_DAYS
      @history << [isbn, member, today]
      book.due
    end

    def give_back(isbn, today: Date.today)
      book = @books[isbn]
      return 0.0 if book.nil? || book.available?

      late = (today - book.due).to_i
      book.borrower = nil
      book.due = nil
      late.positive? ? late * FINE_PER_DAY : 0.0
    end

    def overdue(today = Date.today)
      select { |book| !book.available? && book.due < today }
        .sort_by(&:due)
    end

    def report(today = Date.today)
      lines = []
      overdue(today).each_with_index do |book, index|
        days = (today - book.due).to_i
        status = case days
                 when 0..7 then :late
                 when 8..30 then :very_late
                 else :lost
                 end
        lines << format("%2d. %-30s %-10s %s", index + 1, book.title, book.borrower, status)
      end
      lines.empty? ? "nothing overdue" : lines.join("\n")
    end
  end
end

if $PROGRAM_NAME == __FILE__
  catalog = Library::Catalog.new
  catalog.add(Library::Book.new("978-0", "The Art of Plain Code"))
  catalog.add(Library::Book.new("978-1", "Trees and Their Roles"))
  catalog.lend("978-0", "ada", today: Date.new(2024, 1, 2))
  count = 0
  while count < 2
    count += 1
  end
  puts catalog.report(Date.new(2024, 3, 1))
end
