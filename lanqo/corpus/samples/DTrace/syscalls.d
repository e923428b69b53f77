#!/usr/sbin/dtrace -s
#pragma D option quiet

syscall:::entry
/pid == $target/
{
    @calls[probefunc] = count();
    self->ts = timestamp;
}

syscall:::return
/self->ts/
{
    @time[probefunc] = sum(timestamp - self->ts);
    self->ts = 0;
}

END
{
    printa("%-20s %@d\n", @calls);
}
