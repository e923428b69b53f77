CREATE OR REPLACE PACKAGE BODY accounts_pkg AS
  PROCEDURE deposit(p_id IN NUMBER, p_amount IN NUMBER) IS
    v_balance accounts.balance%TYPE;
  BEGIN
    SELECT balance INTO v_balance FROM accounts WHERE id = p_id FOR UPDATE;
    UPDATE accounts SET balance = v_balance + p_amount WHERE id = p_id;
    COMMIT;
  EXCEPTION
    WHEN NO_DATA_FOUND THEN
      RAISE_APPLICATION_ERROR(-20001, 'no account ' || p_id);
  END deposit;

  FUNCTION balance_of(p_id IN NUMBER) RETURN NUMBER IS
    v NUMBER;
  BEGIN
    SELECT balance INTO v FROM accounts WHERE id = p_id;
    RETURN v;
  END;
END accounts_pkg;
/
