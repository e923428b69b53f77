MODULE Hello;

FROM InOut IMPORT WriteString, WriteLn, WriteInt;

VAR
  i, sum: INTEGER;

BEGIN
  sum := 0;
  FOR i := 1 TO 10 DO
    sum := sum + i
  END;
  WriteString("Sum: ");
  WriteInt(sum, 4);
  WriteLn
END Hello.
