// Order pricing with discounts, taxes and a simple audit trail.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading.Tasks;

namespace Shop.Pricing
{
    public enum CustomerTier { Regular, Silver, Gold }

    public record OrderLine(string Sku, int Quantity, decimal UnitPrice);

    public interface IAudit
    {
        void Record(string message);
    }

    /// <summary>Computes the price of an order.</summary>
    public sealed class PriceCalculator
    {
        private const decimal TaxRate = 0.2m;
        private readonly IAudit _audit;
        private readonly Dictionary<string, decimal> _coupons = new();

        public PriceCalculator(IAudit audit)
        {
            _audit = audit ?? throw new ArgumentNullException(nameof(audit));
        }

        public int CouponCount => _coupons.Count;

        public void AddCoupon(string code, decimal percent)
        {
            if (percent <= 0 || percent > 50)
            {
                throw new ArgumentOutOfRangeException(nameof(percent), "a coupon gives 1 to 50 percent");
            }
            _coupons[code.ToUpperInvariant()] = percent;
        }

        public decimal Total(IEnumerable<OrderLine> lines, CustomerTier tier, string? coupon = null)
        {
            decimal subtotal = 0m;
            foreach (var line in lines)
            {
                if (line.Quantity <= 0)
                {
                    _audit.Record($"skipped {line.Sku}: quantity {line.Quantity}");
                    continue;
                }
                subtotal += line.Quantity * line.UnitPrice;
            }

            decimal discount = tier switch
            {
                CustomerTier.Gold => 0.10m,
                CustomerTier.Silver => 0.05m,
                _ => 0m,
            };
            if (coupon is not null && _coupons.TryGetValue(coupon.ToUpperInvariant(), out var percent))
            {
                discount += percent / 100m;
            }

            var total = subtotal * (1 - Math.Min(discount, 0.5m)) * (1 + TaxRate);
            _audit.Record(string.Format("total {0:F2} for tier {1}", total, tier));
            return Math.Round(total, 2);
        }
    }

    internal class ConsoleAudit : IAudit
    {
        private int _count;

        public void Record(string message)
        {
            _count++;
            Console.WriteLine($"[{_count}] {message}");
        }
    }

    public static class Program
    {
        public static async Task<int> Main(string[] args)
        {
            var calculator = new PriceCalculator(new ConsoleAudit());
            calculator.AddCoupon("spring", 15);
            var lines = new List<OrderLine>
            {
                new("A-1", 2, 9.99m),
                new("B-7", 0, 4.50m),
                new("C-3", 1, 120m),
            };
            for (int i = 0; i < args.Length; i++)
            {
                switch (args[i])
                {
                    case "--gold":
                        Console.WriteLine(calculator.Total(lines, CustomerTier.Gold));
                        break;
                    default:
                        Console.WriteLine(calculator.Total(lines, CustomerTier.Regular, args[i]));
                        break;
                }
            }
            int tries = 0;
            while (tries < 3 && !lines.Any(l => l.Quantity > 5))
            {
                tries++;
                await Task.Delay(10);
            }
            try
            {
                calculator.AddCoupon("bad", 80);
            }
            catch (ArgumentOutOfRangeException error)
            {
                Console.Error.WriteLine(error.Message);
                return 1;
            }
            finally
            {
                Console.WriteLine("done");
            }
            return 0;
        }
    }
}
