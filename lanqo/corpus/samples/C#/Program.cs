using System;
using System.Collections.Generic;
using System.Linq;

namespace Demo
{
    public record Order(int Id, decimal Total);

    public static class Program
    {
        public static void Main(string[] args)
        {
            var orders = new List<Order> { new(1, 9.5m), new(2, 120m), new(3, 40m) };
            var large = orders.Where(o => o.Total > 20).OrderByDescending(o => o.Total);
            foreach (var o in large)
            {
                Console.WriteLine($"{o.Id}: {o.Total:C}");
            }
            Console.WriteLine(orders.Sum(o => o.Total));
        }
    }
}
