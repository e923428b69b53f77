#include "inkey.ch"
#define MAX_LINES 50

PROCEDURE Main()
   LOCAL nTotal := 0
   USE customers NEW
   DO WHILE !Eof()
      ? customers->name, customers->balance
      nTotal += customers->balance
      SKIP
   ENDDO
   ? "Total:", nTotal
   CLOSE ALL
   RETURN
