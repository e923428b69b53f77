public class Broken
{
    public static int Sum(int[] values)
    {
        int total = 0;
        foreach (var value in values
        {
            total += value;
        }
        return total
    }
}
