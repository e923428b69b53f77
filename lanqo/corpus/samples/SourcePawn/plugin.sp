#include <sourcemod>

public Plugin myinfo = {
    name = "Greeter",
    author = "demo",
    description = "Greets players",
    version = "1.0",
    url = ""
};

public void OnPluginStart()
{
    RegConsoleCmd("sm_hello", Command_Hello);
}

public Action Command_Hello(int client, int args)
{
    char name[MAX_NAME_LENGTH];
    GetClientName(client, name, sizeof(name));
    PrintToChat(client, "Hello, %s!", name);
    return Plugin_Handled;
}
