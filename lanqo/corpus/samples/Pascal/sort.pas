program BubbleSort;

uses SysUtils;

const
  N = 8;

type
  TArray = array[1..N] of Integer;

var
  A: TArray;
  I: Integer;

procedure Sort(var X: TArray);
var
  I, J, T: Integer;
begin
  for I := 1 to N - 1 do
    for J := 1 to N - I do
      if X[J] > X[J + 1] then
      begin
        T := X[J];
        X[J] := X[J + 1];
        X[J + 1] := T;
      end;
end;

begin
  Randomize;
  for I := 1 to N do
    A[I] := Random(100);
  Sort(A);
  for I := 1 to N do
    Write(A[I], ' ');
  WriteLn;
end.
