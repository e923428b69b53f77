package org.example.jobs;

import java.time.Clock;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.PriorityQueue;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Runs jobs at or after their due time on one worker thread. Jobs that throw
 * are logged and dropped; the scheduler keeps going.
 */
public final class Scheduler implements AutoCloseable {
    private static final Duration MAX_SLEEP = Duration.ofSeconds(30);

    private record Entry(Instant due, long sequence, Runnable job) implements Comparable<Entry> {
        @Override
        public int compareTo(Entry other) {
            int byDue = due.compareTo(other.due);
            return byDue != 0 ? byDue : Long.compare(sequence, other.sequence);
        }
    }

    private final Clock clock;
    private final ReentrantLock lock = new ReentrantLock();
    private final Condition changed = lock.newCondition();
    private final PriorityQueue<Entry> queue = new PriorityQueue<>();
    private final Thread worker;
    private long nextSequence;
    private boolean closed;

    public Scheduler(Clock clock) {
        this.clock = Objects.requireNonNull(clock, "clock");
        this.worker = new Thread(this::loop, "scheduler");
        this.worker.setDaemon(true);
        this.worker.start();
    }

    /** Schedules {@code job} to run after {@code delay}; returns false once closed. */
    public boolean schedule(Duration delay, Runnable job) {
        if (delay.isNegative()) {
            throw new IllegalArgumentException("negative delay: " + delay);
        }
        lock.lock();
        try {
            if (closed) {
                return false;
            }
            queue.add(new Entry(clock.instant().plus(delay), nextSequence++, job));
            changed.signalAll();
            return true;
        } finally {
            lock.unlock();
        }
    }

    public int pending() {
        lock.lock();
        try {
            return queue.size();
        } finally {
            lock.unlock();
        }
    }

    private void loop() {
        while (true) {
            List<Runnable> due = new ArrayList<>();
            lock.lock();
            try {
                while (!closed && (queue.isEmpty() || queue.peek().due().isAfter(clock.instant()))) {
                    Duration wait = queue.isEmpty()
                            ? MAX_SLEEP
                            : Duration.between(clock.instant(), queue.peek().due());
                    if (wait.compareTo(MAX_SLEEP) > 0) {
                        wait = MAX_SLEEP;
                    }
                    changed.awaitNanos(Math.max(1L, wait.toNanos()));
                }
                if (closed) {
                    return;
                }
                Instant now = clock.instant();
                while (!queue.isEmpty() && !queue.peek().due().isAfter(now)) {
                    due.add(queue.poll().job());
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            } finally {
                lock.unlock();
            }
            for (Runnable job : due) {
                try {
                    job.run();
                } catch (RuntimeException e) {
                    System.err.printf("scheduler: job failed: %s%n", e);
                }
            }
        }
    }

    @Override
    public void close() throws InterruptedException {
        lock.lock();
        try {
            closed = true;
            changed.signalAll();
        } finally {
            lock.unlock();
        }
        worker.join(5_000);
    }
}
