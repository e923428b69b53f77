//+------------------------------------------------------------------+
#property copyright "demo"
#include <Trade\Trade.mqh>
CTrade trade;
input double Lots = 0.1;
bool OpenBuy()
  {
   MqlTick tick;
   if(!SymbolInfoTick(_Symbol, tick))
      return false;
   return trade.Buy(Lots, _Symbol, tick.ask, 0, 0, "buy");
  }
void OnTick()
  {
   if(PositionsTotal() == 0)
      OpenBuy();
  }
