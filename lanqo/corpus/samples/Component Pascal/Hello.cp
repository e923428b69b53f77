MODULE ObxHello;

	IMPORT StdLog;

	PROCEDURE Do*;
		VAR i: INTEGER;
	BEGIN
		FOR i := 1 TO 3 DO
			StdLog.String("Hello, world"); StdLog.Int(i); StdLog.Ln
		END
	END Do;

END ObxHello.
