// Scheduling of maintenance jobs for a fleet of machines.
package org.example.fleet;

import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.ConcurrentHashMap;

/** Plans when each machine is next serviced. */
public final class MaintenancePlanner {
  private static final Duration DEFAULT_INTERVAL = Duration.ofDays(30);
  private static final int MAX_PER_DAY = 8;

  private final Map<String, Machine> machines = new ConcurrentHashMap<>();
  private int plannedToday;

  public enum Priority {
    LOW,
    NORMAL,
    URGENT
  }

  public interface Notifier {
    void notify(String machineId, String message);
  }

  public record Machine(String id, Instant lastService, int faults) {
    public Machine {
      if (id == null || id.isBlank()) {
        throw new IllegalArgumentException("machine id must not be empty");
      }
    }

    Priority priority() {
      if (faults > 3) {
        return Priority.URGENT;
      }
      return faults > 0 ? Priority.NORMAL : Priority.LOW;
    }
  }

  public void register(Machine machine) {
    machines.put(machine.id(), machine);
  }

  public Optional<Instant> nextService(String id) {
    Machine machine = machines.get(id);
    if (machine == null) {
      return Optional.empty();
    }
    Duration interval = DEFAULT_INTERVAL;
    switch (machine.priority()) {
      case URGENT:
        interval = Duration.ZERO;
        break;
      case NORMAL:
        interval = interval.dividedBy(2);
        break;
      default:
        break;
    }
    return Optional.of(machine.lastService().plus(interval));
  }

  public List<Machine> planDay(Instant now, Notifier notifier) {
    List<Machine> due = new ArrayList<>();
    for (Machine machine : machines.values()) {
      Optional<Instant> next = nextService(machine.id());
      if (next.isPresent() && !next.get().isAfter(now)) {
        due.add(machine);
      }
    }
    due.sort(Comparator.comparing(Machine::priority).reversed());
    List<Machine> planned = new ArrayList<>();
    int i = 0;
    while (i < due.size() && plannedToday < MAX_PER_DAY) {
      Machine machine = due.get(i++);
      planned.add(machine);
      plannedToday += 1;
      try {
        notifier.notify(machine.id(), "service planned for " + now);
      } catch (RuntimeException e) {
        System.err.println("notification failed: " + e.getMessage());
      } finally {
        machines.put(machine.id(), new Machine(machine.id(), now, 0));
      }
    }
    return planned;
  }

  public static void main(String[] args) {
    MaintenancePlanner planner = new MaintenancePlanner();
    Instant start = Instant.parse("2024-01-01T08:00:00Z");
    for (int n = 0; n < 12; n++) {
      planner.register(new Machine("m-" + n, start.minus(Duration.ofDays(n * 5L)), n % 5));
    }
    List<Machine> planned = planner.planDay(start, (id, message) -> System.out.println(id + ": " + message));
    System.out.printf("%d machines planned, %.1f%% of the fleet%n", planned.size(),
        100.0 * planned.size() / planner.machines.size());
  }
}
