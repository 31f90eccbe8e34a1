#pragma once

// Sending a chat message to a peer client from a client list.

class CClientRef;
class wxWindow;

// Asks for the text ("Send message to user"); a text that is not empty goes
// to the chat panel, to the client's destination under its user name.
void AskAndSendChatMessage(wxWindow* parent, const CClientRef& client);
