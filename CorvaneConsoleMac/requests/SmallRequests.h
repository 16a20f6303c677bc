#pragma once
// The small requests the dispatcher answers itself, before any gate.
#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;
class Server;

// "phone.info": the phone tells its name. Trimmed and cut to 60 characters; a real change is
// stored and shown in the menu's list of connected phones. Never answered.
void phoneInfo(Server& server, Conn& conn, const Message& msg);

}  // namespace corvane
