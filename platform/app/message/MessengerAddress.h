// What a messenger is made of: the address a message to it goes to, and what its flattened form
// holds. BMessenger lets this alone read and make its address.
#ifndef KIVEL_PLATFORM_APP_MESSENGER_ADDRESS_H
#define KIVEL_PLATFORM_APP_MESSENGER_ADDRESS_H

#include "Messenger.h"

namespace kivel::platform {

// A handler token that means "the looper's preferred handler".
constexpr int32 kPreferredHandlerToken = -2;

struct MessengerAddress {
    team_id team = -1;
    port_id port = -1;
    int32 token = -1;
    uint64 instance = 0; // the target process's (ProcessInstance there), 0 when it is not known

    static MessengerAddress Of(const BMessenger& messenger)
    {
        return {messenger.fTeam, messenger.fPort, messenger.fHandlerToken, messenger.fInstance};
    }
    BMessenger Messenger() const
    {
        BMessenger messenger;
        messenger.fTeam = team;
        messenger.fPort = port;
        messenger.fHandlerToken = token;
        messenger.fInstance = instance;
        return messenger;
    }
};

} // namespace kivel::platform

#endif
