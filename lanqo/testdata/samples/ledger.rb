# frozen_string_literal: true

require 'bigdecimal'
require 'csv'

# Reads a CSV of transactions and prints a balance per account and month.
module Ledger
  Entry = Struct.new(:date, :account, :amount, :memo, keyword_init: true)

  class ParseError < StandardError; end

  def self.parse(io)
    CSV.new(io, headers: true).each_with_index.map do |row, i|
      date = Date.strptime(row.fetch('date'), '%Y-%m-%d')
      amount = BigDecimal(row.fetch('amount').delete(','))
      Entry.new(date: date, account: row.fetch('account').strip, amount: amount,
                memo: row['memo'].to_s)
    rescue KeyError, ArgumentError => e
      raise ParseError, "line #{i + 2}: #{e.message}"
    end
  end

  def self.balances(entries)
    entries.group_by { |e| [e.account, e.date.strftime('%Y-%m')] }
           .transform_values { |list| list.sum(BigDecimal('0'), &:amount) }
           .sort_by { |(account, month), _| [account, month] }
  end

  def self.report(entries, out = $stdout)
    out.puts format('%-24s %-8s %12s', 'account', 'month', 'balance')
    balances(entries).each do |(account, month), total|
      out.puts format('%-24s %-8s %12.2f', account, month, total)
    end
  end
end

if $PROGRAM_NAME == __FILE__
  begin
    entries = ARGV.empty? ? Ledger.parse($stdin) : ARGV.flat_map { |f| File.open(f) { |io| Ledger.parse(io) } }
    Ledger.report(entries)
  rescue Ledger::ParseError => e
    warn "ledger: #{e.message}"
    exit 1
  end
end
