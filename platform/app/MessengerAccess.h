// The kit's own access to a messenger's address.
#ifndef KIVEL_PLATFORM_APP_MESSENGER_ACCESS_H
#define KIVEL_PLATFORM_APP_MESSENGER_ACCESS_H

#include "Messenger.h"

namespace kivel::platform {

class MessengerAccess {
public:
    static team_id Team(const BMessenger& m) { return m.fTeam; }
    static port_id Port(const BMessenger& m) { return m.fPort; }
    static int32 Token(const BMessenger& m) { return m.fHandlerToken; }
    static uint64 Instance(const BMessenger& m) { return m.fInstance; }
    // `instance` is the target process's (ProcessInstance there), 0 when it is not known.
    static BMessenger Make(team_id team, port_id port, int32 token, uint64 instance)
    {
        BMessenger m;
        m.fTeam = team;
        m.fPort = port;
        m.fHandlerToken = token;
        m.fInstance = instance;
        return m;
    }
};

// A handler token that means "the looper's preferred handler".
constexpr int32 kPreferredHandlerToken = -2;

} // namespace kivel::platform

#endif
