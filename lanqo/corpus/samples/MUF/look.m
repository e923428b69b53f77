: show-name ( d -- )
  name me @ swap notify
;
: main ( s -- )
  pop
  me @ location contents
  begin
    dup ok?
  while
    dup show-name
    next
  repeat
  pop
;
