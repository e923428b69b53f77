      PROGRAM SUMUP
C     SUM THE FIRST N INTEGERS
      INTEGER I, N, ISUM
      N = 100
      ISUM = 0
      DO 10 I = 1, N
         ISUM = ISUM + I
   10 CONTINUE
      WRITE (6, 20) N, ISUM
   20 FORMAT (' SUM OF 1 TO ', I4, ' IS ', I6)
      STOP
      END
