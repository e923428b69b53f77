#include <a_samp>

new gCount = 0;

main()
{
    print("server started");
}

public OnPlayerConnect(playerid)
{
    new name[MAX_PLAYER_NAME];
    GetPlayerName(playerid, name, sizeof(name));
    gCount++;
    printf("%s joined (%d)", name, gCount);
    return 1;
}

stock Float:Distance(Float:x1, Float:y1, Float:x2, Float:y2)
{
    return floatsqroot((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}
