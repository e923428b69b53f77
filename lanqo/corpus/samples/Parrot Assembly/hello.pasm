    set I1, 0
    set I2, 10
LOOP:
    inc I1
    print I1
    print "\n"
    lt I1, I2, LOOP
    print "done\n"
    end
