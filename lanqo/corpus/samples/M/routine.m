ROUTINE ; sample M (MUMPS) routine
 ; count entries in a global
 NEW I,N
 SET N=0
 SET I=""
 FOR  SET I=$ORDER(^PATIENT(I)) QUIT:I=""  DO
 . SET N=N+1
 . WRITE "Patient: ",I,!
 WRITE "Total: ",N,!
 QUIT
ADD(A,B) ; add two numbers
 QUIT A+B
