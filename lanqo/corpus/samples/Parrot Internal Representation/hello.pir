.sub 'main' :main
    .local int i
    .local string name
    name = 'world'
    i = 0
  loop:
    if i >= 3 goto done
    print 'Hello, '
    say name
    inc i
    goto loop
  done:
.end
