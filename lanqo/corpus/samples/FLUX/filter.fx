CREATE NODE Filter
  INPUT request;
  OUTPUT response;
Filter (request) => (response);
Listen () => (int socket);
Handler:[_, _, session] = ReadRequest -> Reply;
ReadRequest (int socket) => (int socket, bool close, session_t session);
Reply (int socket, bool close, session_t session) => ();
