DEFINE VARIABLE iCount AS INTEGER NO-UNDO.

FOR EACH Customer NO-LOCK WHERE Customer.Balance > 1000:
    iCount = iCount + 1.
    DISPLAY Customer.Name Customer.Balance.
END.

MESSAGE "Customers:" iCount VIEW-AS ALERT-BOX.
