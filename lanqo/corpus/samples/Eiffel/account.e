class
    ACCOUNT

create
    make

feature -- Initialization
    make
        do
            balance := 0
        end

feature -- Access
    balance: INTEGER

feature -- Element change
    deposit (amount: INTEGER)
        require
            positive: amount > 0
        do
            balance := balance + amount
        ensure
            increased: balance = old balance + amount
        end

invariant
    non_negative: balance >= 0
end
