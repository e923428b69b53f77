//+------------------------------------------------------------------+
//| simple moving average helper                                     |
//+------------------------------------------------------------------+
#property strict
double AverageClose(int period)
  {
   double sum = 0;
   for(int i = 0; i < period; i++)
      sum += Close[i];
   return sum / period;
  }
int OpenBuy(double lots)
  {
   return OrderSend(Symbol(), OP_BUY, lots, Ask, 3, 0, 0, "buy", 0, 0, clrGreen);
  }
